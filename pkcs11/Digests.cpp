// SHA-1 and SHA-2 digests on the host. A digest reaches neither the token nor the core library:
// each entry takes the module's gate once, the module lock once for the session lookup and the
// session's lock, and the session owns the digest's state (pkcs11/SessionDigest.h).
#include "common/Logging.h"
#include "pkcs11/EntryGuard.h"
#include "pkcs11/SessionDigest.h"
#include "pkcs11/SessionOperation.h"

using namespace p11;

namespace {

CK_RV addToDigest(Session& session, const unsigned char* data, size_t length, const char* failureText) {
  if (session.digest.add(data, length)) return CKR_OK;
  logError(failureText);
  return CKR_FUNCTION_FAILED;
}

// The digest waits in the session's pending result for the fetch that follows a size query.
CK_RV finishDigest(Session& session) {
  if (session.digest.finish(session.result)) return CKR_OK;
  logError("Final hash data in diget failed");
  return CKR_FUNCTION_FAILED;
}

}  // namespace

extern "C" {

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return hostSessionEntry("C_DigestInit", hSession, [&](Session& session, bool loggedIn) -> CK_RV {
    const CK_STATE state = session.state(loggedIn);
    if (state == CKS_RO_PUBLIC_SESSION) {
      logDebug("Digest init session state invalid : " + std::to_string(state));
      return CKR_SESSION_HANDLE_INVALID;
    }
    if (session.operation != Operation::None && session.operation != Operation::Digest) return CKR_OPERATION_ACTIVE;
    if (pMechanism == nullptr) {
      logError("C_DigestInit mechanism pointer in NULL");
      return CKR_ARGUMENTS_BAD;
    }
    if (!SessionDigest::offers(pMechanism->mechanism)) {
      logError("C_DigestInit mechanism not supported");
      return CKR_MECHANISM_INVALID;
    }
    // A digest already running is replaced. With no operation or a digest running, the session
    // holds no core state: clearing it needs no core call.
    endOperation(nullptr, session);
    if (!session.digest.start(pMechanism->mechanism)) {
      logError("Init hash in diges init failed");
      return CKR_FUNCTION_FAILED;
    }
    session.mechanism = pMechanism->mechanism;
    session.operation = Operation::Digest;
    return CKR_OK;
  });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
  return hostSessionEntry("C_Digest", hSession, [&](Session& session, bool) -> CK_RV {
    if (session.operation != Operation::Digest) return CKR_OPERATION_NOT_INITIALIZED;
    if (pData == nullptr || ulDataLen == 0 || pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (session.result.empty()) {
      CK_RV added = addToDigest(session, pData, ulDataLen, "Update hash data in diget failed");
      if (added != CKR_OK) return added;
      CK_RV finished = finishDigest(session);
      if (finished != CKR_OK) return finished;
    }
    const CK_RV handed = handOutResult(nullptr, session, pDigest, pulDigestLen);
    if (handed == CKR_OK) logDebug("C_Digest Success");
    return handed;
  });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return hostSessionEntry("C_DigestUpdate", hSession, [&](Session& session, bool) -> CK_RV {
    if (session.operation != Operation::Digest) return CKR_OPERATION_NOT_INITIALIZED;
    if (pPart == nullptr || ulPartLen == 0) return CKR_ARGUMENTS_BAD;
    return addToDigest(session, pPart, ulPartLen, "Update hash data in digest update failed");
  });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return hostSessionEntry("C_DigestFinal", hSession, [&](Session& session, bool) -> CK_RV {
    if (session.operation != Operation::Digest) return CKR_OPERATION_NOT_INITIALIZED;
    if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (session.result.empty()) {
      CK_RV finished = finishDigest(session);
      if (finished != CKR_OK) return finished;
    }
    const CK_RV handed = handOutResult(nullptr, session, pDigest, pulDigestLen);
    if (handed == CKR_OK) logDebug("C_DigestFinal Success");
    return handed;
  });
}

}  // extern "C"
