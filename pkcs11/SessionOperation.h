#pragma once
// Ending a session's operation. A hash state the operation leaves behind belongs to the core
// library until velqor_finalHash releases it, so an abandoned one goes back that way.
#include "pkcs11/CoreInstance.h"
#include "pkcs11/Session.h"

namespace p11 {

void releaseHashState(void* instance, Session& session);
// Operation none, result, data and hash state gone; the search's result stays.
void endOperation(void* instance, Session& session);

// The pending-result rule of the single-part outputs: hand out `session.result` (computed by the
// caller before), or its length; the operation ends only when the result was handed out.
CK_RV handOutResult(void* instance, Session& session, CK_BYTE_PTR output, CK_ULONG_PTR outputLength);

}  // namespace p11
