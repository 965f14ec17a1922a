/*
 * Releases the core library's handler instance when its holder goes, unless it was abandoned.
 */
#include "pkcs11/CoreInstance.h"

#include "handler/VelqorDSCLibrary.h"
#include "platform/core_call.h"

using platform::inCore;

namespace p11 {

CoreInstance::~CoreInstance() {
  if (handle_) inCore(velqor_releaseInstance, handle_);
}

}  // namespace p11
