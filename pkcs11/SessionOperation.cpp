/*
 * Ends a session's operation, returning any hash state to the core library, and hands out a
 * computed single-part result under the Cryptoki length-query rules.
 */
#include "pkcs11/SessionOperation.h"

#include <cstring>

#include "handler/VelqorDSCLibrary.h"
namespace p11 {

void releaseHashState(void* instance, Session& session) {
  if (!session.hashState) return;
  // The digest written here is thrown away; the state leaves the session whatever the call
  // returns.
  unsigned char digest[64];
  int length = sizeof digest;
  // A host hash: called inside the module's gate (pkcs11/HostHash.h).
  velqor_finalHash(session.hashState, digest, &length, instance);
  session.hashState = nullptr;
}

void endOperation(void* instance, Session& session) {
  releaseHashState(instance, session);
  session.operation = Operation::None;
  session.result.clear();
  session.data.clear();
}

CK_RV handOutResult(void* instance, Session& session, CK_BYTE_PTR output, CK_ULONG_PTR outputLength) {
  const CK_ULONG needed = session.result.size();
  if (output == nullptr) {
    *outputLength = needed;
    return CKR_OK;
  }
  // A length query or a buffer that is too small keeps the result, so a retry returns the same
  // bytes.
  if (*outputLength < needed) {
    *outputLength = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (needed > 0) std::memcpy(output, session.result.data(), needed);
  *outputLength = needed;
  endOperation(instance, session);
  return CKR_OK;
}

}  // namespace p11
