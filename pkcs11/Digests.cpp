// SHA-1 and SHA-2 digests on the host through the core library's hash states. A digest reaches no
// token: each entry takes the module's gate once, the module lock once for the session lookup, and
// the session's lock, and the core's hash calls are made without leaving the gate.
#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/EntryGuard.h"
#include "pkcs11/HostHash.h"
#include "pkcs11/SessionOperation.h"

using namespace p11;

namespace {

// velqor_initHash's code of a digest mechanism, 0 for any other.
int hashCodeOf(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_SHA_1: return 2;
    case CKM_SHA256: return 3;
    case CKM_SHA384: return 4;
    case CKM_SHA512: return 5;
    default: return 0;
  }
}

CK_RV addToDigest(Session& session, const unsigned char* data, size_t length, const char* failureText,
                  void* instance) {
  // A state already ended (by a failed final) is not handed to the core again.
  const int result = session.hashState ? updateHash(session.hashState, data, length, instance) : -1;
  if (result != 0) {
    logError(failureText + std::to_string(result));
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

// Called only while the session's result is empty (it waits there for the fetch).
CK_RV finishDigest(Session& session, void* instance) {
  const int result = session.hashState ? finishHashInto(session.hashState, session.result, instance) : -1;
  if (result != 0) {
    logError("Final hash data in diget failed : " + std::to_string(result));
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return hostSessionEntry("C_DigestInit", hSession, [&](CoreInstance& core, Session& session, bool loggedIn) -> CK_RV {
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
    const int hashCode = hashCodeOf(pMechanism->mechanism);
    if (hashCode == 0) {
      logError("C_DigestInit mechanism not supported");
      return CKR_MECHANISM_INVALID;
    }
    void* fresh = nullptr;
    const int result = startHash(session.deviceId, hashCode, fresh, core.handle());
    if (result != 0) {
      logError("Init hash in diges init failed : " + std::to_string(result));
      return CKR_FUNCTION_FAILED;
    }
    // A digest already running is replaced, its state handed back.
    endOperation(core.handle(), session);
    session.hashState = fresh;
    session.mechanism = pMechanism->mechanism;
    session.operation = Operation::Digest;
    return CKR_OK;
  });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
  return hostSessionEntry("C_Digest", hSession, [&](CoreInstance& core, Session& session, bool) -> CK_RV {
    if (session.operation != Operation::Digest) return CKR_OPERATION_NOT_INITIALIZED;
    if (pData == nullptr || ulDataLen == 0 || pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (session.result.empty()) {
      CK_RV added = addToDigest(session, pData, ulDataLen, "Update hash data in diget failed : ", core.handle());
      if (added != CKR_OK) return added;
      CK_RV finished = finishDigest(session, core.handle());
      if (finished != CKR_OK) return finished;
    }
    const CK_RV handed = handOutResult(core.handle(), session, pDigest, pulDigestLen);
    if (handed == CKR_OK) logDebug("C_Digest Success");
    return handed;
  });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return hostSessionEntry("C_DigestUpdate", hSession, [&](CoreInstance& core, Session& session, bool) -> CK_RV {
    if (session.operation != Operation::Digest) return CKR_OPERATION_NOT_INITIALIZED;
    if (pPart == nullptr || ulPartLen == 0) return CKR_ARGUMENTS_BAD;
    return addToDigest(session, pPart, ulPartLen, "Update hash data in digest update failed : ", core.handle());
  });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return hostSessionEntry("C_DigestFinal", hSession, [&](CoreInstance& core, Session& session, bool) -> CK_RV {
    if (session.operation != Operation::Digest) return CKR_OPERATION_NOT_INITIALIZED;
    if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (session.result.empty()) {
      CK_RV finished = finishDigest(session, core.handle());
      if (finished != CKR_OK) return finished;
    }
    const CK_RV handed = handOutResult(core.handle(), session, pDigest, pulDigestLen);
    if (handed == CKR_OK) logDebug("C_DigestFinal Success");
    return handed;
  });
}

}  // extern "C"
