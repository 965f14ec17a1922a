#include "pkcs11/CoreInstance.h"

#include "handler/VelqorDSCLibrary.h"

namespace p11 {

CoreInstance::~CoreInstance() {
  if (handle_) velqor_releaseInstance(handle_);
}

}  // namespace p11
