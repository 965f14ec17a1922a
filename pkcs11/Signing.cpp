// Signing on the token and verification on the host. Hashing runs on the host through the core
// library; only the signature itself is made by the token.
#include <climits>
#include <cstring>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "common/Utils.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/EntryGuard.h"
#include "pkcs11/HostHash.h"
#include "pkcs11/KeyEncoding.h"
#include "pkcs11/Mechanisms.h"
#include "pkcs11/RsaPkcsInput.h"
#include "pkcs11/SessionOperation.h"
#include "pkcs11/TokenObjects.h"
#include "platform/core_call.h"

using namespace p11;
using platform::inCore;

namespace {

// The room offered to the core for a signature; a reported length outside 1 to 1024 is taken as
// failure.
constexpr int kSignatureRoom = 1024;

// Any algorithm that is not EC counts as RSA.
KeyFamily familyOf(const VelqorKeyPair& keyPair) {
  return isEcAlgorithm(keyPair.algorithm) ? KeyFamily::Ec : KeyFamily::Rsa;
}

// Callers use the result without a null test. chooseKey stores only a mechanism the table holds,
// and the sign and verify operations are set only after it succeeds.
const SignatureMechanism* sessionMechanism(const Session& session) {
  return findSignatureMechanism(session.mechanism);
}

// The checks C_SignInit and C_VerifyInit share after the operation test: mechanism, its
// parameter (when asked), the key pair and that its type fits the mechanism.
CK_RV chooseKey(Session& session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key, bool privateOnly,
                bool refuseParameter, const char* invalidHandleText, void* instance) {
  // The order is mechanism pointer, table row, parameter, key pair, family. Any refusal leaves the
  // session's current operation and its data untouched; the caller sets the new operation only on
  // CKR_OK.
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const SignatureMechanism* row = findSignatureMechanism(mechanism->mechanism);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  if (refuseParameter && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0))
    return CKR_MECHANISM_PARAM_INVALID;
  std::optional<VelqorKeyPair> keyPair = findKeyPair(session.deviceId, key, !privateOnly, instance);
  if (!keyPair) {
    logError(invalidHandleText + std::to_string(key));
    return CKR_OBJECT_HANDLE_INVALID;
  }
  // The token would sign with the key's own algorithm whatever the mechanism says.
  if (familyOf(*keyPair) != row->family) return CKR_KEY_TYPE_INCONSISTENT;
  // Clears what an earlier operation left, such as the Digest that C_VerifyInit may replace,
  // before the new key and mechanism are stored.
  endOperation(instance, session);
  session.mechanism = row->type;
  session.operationKey = *keyPair;
  return CKR_OK;
}

// The input of the token or of verification: the data itself for raw mechanisms, else its hash.
int inputOf(Session& session, const unsigned char* data, size_t length, Bytes& input, void* instance) {
  const SignatureMechanism* row = sessionMechanism(session);
  // A hashCode of zero marks a mechanism that takes the data as they are.
  if (row->hashCode == 0) {
    input.assign(data, data + length);
    return 0;
  }
  return hashData(session.deviceId, row->hashCode, data, length, input, instance);
}

// CKR_OK when the token would sign exactly `input`: only CKM_RSA_PKCS can be handed bytes that
// the core library and the token would sign as other bytes.
CK_RV signableInput(const Session& session, const unsigned char* input, size_t length) {
  // Every other mechanism passes unchecked; rsaPkcsSignedBlock decides what CKM_RSA_PKCS refuses.
  if (session.mechanism != CKM_RSA_PKCS) return CKR_OK;
  Bytes block;
  const CK_RV checked = rsaPkcsSignedBlock(input, length, block);
  // The refusal is logged with the length only, never the bytes.
  if (checked != CKR_OK) {
    logError("Sign input refused: " + std::to_string(length) +
             " bytes are neither a bare hash nor a whole DigestInfo the token signs as they are");
  }
  return checked;
}

// Signs `input` on the token; the result as the Cryptoki form (ECDSA as r||s).
int signOnToken(Session& session, const Bytes& input, Bytes& signature, void* instance) {
  std::string pin = pinOf(session.deviceId);
  // The PIN copy is wiped on every return.
  secure::WipeOnExit wipePin{&pin};
  logDebug("Sign: password empty=" + std::string(pin.empty() ? "1" : "0") + " hashLen=" +
           std::to_string(input.size()) + " session state=" + std::to_string(session.state(isLoggedIn(session))));
  logDebug(input.empty() ? std::string("Sign input hash : NULL or empty")
                         : "Sign input hash : " + Utils().bytesToHex(input.data(), static_cast<int>(input.size())));
  // The core takes int lengths, so a longer input fails before the call.
  if (input.size() > static_cast<size_t>(INT_MAX)) return -1;
  // The buffer starts at the full room and is cut to the length the core reports.
  signature.assign(kSignatureRoom, 0);
  int length = kSignatureRoom;
  // The second credential family's flag stays false: one signing command serves both families.
  const int result = inCore(velqor_signHash, session.deviceId.c_str(), session.operationKey.credentialId, pin.c_str(),
                            input.data(), static_cast<int>(input.size()), signature.data(), &length, false, instance);
  if (result != 0) return result;
  if (length <= 0 || length > kSignatureRoom) return -1;
  signature.resize(static_cast<size_t>(length));
  if (familyOf(session.operationKey) == KeyFamily::Ec) {
    // The field length comes from the key's algorithm code, not from decoding its public key with
    // OpenSSL on every signature: that decoding showed in the module's CPU time per signature.
    const size_t fieldBytes = (keyTypeInfo(session.operationKey.algorithm).bits + 7) / 8;
    signature = rawEcdsaSignature(signature, fieldBytes);
    // An empty conversion result counts as a failed signature.
    if (signature.empty()) return -1;
  }
  return 0;
}

// Verification of `input` (data or hash) against the session's key: RSA over a hash by the core
// library, raw RSA and ECDSA on the host. True when valid.
bool verifyInput(Session& session, const Bytes& input, const unsigned char* signature, size_t signatureLength,
                 void* instance) {
  // EC goes to the host's ECDSA check, CKM_RSA_PKCS to the two-way block check below, and every
  // other RSA mechanism to the core library.
  const Bytes keyInfo = publicKeyInfoOf(session.operationKey);
  const Bytes given(signature, signature + signatureLength);
  if (familyOf(session.operationKey) == KeyFamily::Ec) return verifyEcdsa(keyInfo, input, given);
  if (session.mechanism == CKM_RSA_PKCS) {
    // The signature holds for the block the token signs (a bare hash in the DigestInfo its length
    // names, anything else as it stands), or, from another signer, for the bytes as they are.
    const bool holds = rsaPkcs1BlockHolds(keyInfo, rsaPkcsExpectedBlock(input), given) ||
                       rsaPkcs1BlockHolds(keyInfo, input, given);
    if (!holds) logError("Verify signature failed : the signed block differs from the data");
    return holds;
  }
  // Both lengths are checked before they are narrowed to the core's int parameters.
  if (input.size() > static_cast<size_t>(INT_MAX) || signatureLength > static_cast<size_t>(INT_MAX)) return false;
  const int result = inCore(velqor_verifySignatureHash, session.operationKey.algorithm, session.deviceId.c_str(),
                            input.data(), static_cast<int>(input.size()), keyInfo.data(),
                            static_cast<int>(keyInfo.size()), given.data(), static_cast<int>(given.size()), instance);
  if (result != 0) logError("Verify signature failed : " + std::to_string(result));
  return result == 0;
}

// C_SignUpdate and C_VerifyUpdate: collect raw data, or hash it.
CK_RV addPart(Session& session, const unsigned char* part, size_t length, const char* who, void* instance) {
  const SignatureMechanism* row = sessionMechanism(session);
  // Raw mechanisms keep every part in session.data until the final call.
  if (row->hashCode == 0) {
    session.data.append(part, length);
    return CKR_OK;
  }
  // The session's hash state is passed by reference on each part. A failure at either step ends
  // the whole operation, so the caller must start again with an init call.
  int result = startHash(session.deviceId, row->hashCode, session.hashState, instance);
  if (result != 0) {
    logError(std::string(who) + ": initHash failed " + std::to_string(result));
    endOperation(instance, session);
    return CKR_FUNCTION_FAILED;
  }
  result = updateHash(session.hashState, part, length, instance);
  if (result != 0) {
    logError(std::string(who) + ": updateHash failed " + std::to_string(result));
    endOperation(instance, session);
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

// C_SignFinal and C_VerifyFinal: the collected data, or the final hash, into `session.data`.
bool finishParts(Session& session, const char* who, void* instance) {
  // For raw mechanisms the data already sit in session.data. For hashed mechanisms the final hash
  // replaces session.data; when false comes back, the operation has already ended.
  if (sessionMechanism(session)->hashCode == 0) return true;
  Bytes digest;
  const int result = finishHash(session.hashState, digest, instance);
  if (result != 0) {
    logError(std::string(who) + ": finalHash failed " + std::to_string(result));
    endOperation(instance, session);
    return false;
  }
  session.data = std::move(digest);
  return true;
}

}  // namespace

extern "C" {

// A read-only public session is refused with CKR_SESSION_HANDLE_INVALID. Signing starts only when
// no operation is active, and it refuses mechanism parameters.
CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return sessionEntry("C_SignInit", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    const CK_STATE state = session.state(isLoggedIn(session));
    if (state == CKS_RO_PUBLIC_SESSION) {
      logDebug("Sign init session state invalid : " + std::to_string(state));
      return CKR_SESSION_HANDLE_INVALID;
    }
    if (session.operation != Operation::None) return CKR_OPERATION_ACTIVE;
    CK_RV chosen = chooseKey(session, pMechanism, hKey, true, true, "Invalid input handle in sign : ", core.handle());
    if (chosen == CKR_OK) session.operation = Operation::Sign;
    return chosen;
  });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
  return sessionEntry("C_Sign", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (session.operation != Operation::Sign) return CKR_OPERATION_NOT_INITIALIZED;
    if (pData == nullptr || ulDataLen == 0 || pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
    // A result left by an earlier call (a length query or a buffer that was too small) is handed
    // out again without signing twice. Every failure below ends the operation.
    if (session.result.empty()) {
      logDebug("sign echanism : " + std::to_string(session.mechanism));
      // Only raw input keeps the caller's length; a hashed mechanism hands the token a hash.
      if (sessionMechanism(session)->hashCode == 0 && ulDataLen > static_cast<CK_ULONG>(INT_MAX)) {
        endOperation(core.handle(), session);
        return CKR_DATA_LEN_RANGE;
      }
      // Checked on the caller's bytes before any hashing or token call.
      const CK_RV signable = signableInput(session, pData, ulDataLen);
      if (signable != CKR_OK) {
        endOperation(core.handle(), session);
        return signable;
      }
      Bytes input;
      int result = inputOf(session, pData, ulDataLen, input, core.handle());
      if (result != 0) {
        logError("final hash failed " + std::to_string(result));
        endOperation(core.handle(), session);
        return CKR_FUNCTION_FAILED;
      }
      Bytes signature;
      result = signOnToken(session, input, signature, core.handle());
      if (result != 0) {
        logError("Sign hash failed : " + std::to_string(result));
        endOperation(core.handle(), session);
        return CKR_FUNCTION_FAILED;
      }
      // Kept in the session until handOutResult copies it out, so a length query costs one token
      // signature and not two.
      session.result = std::move(signature);
    }
    return handOutResult(core.handle(), session, pSignature, pulSignatureLen);
  });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return sessionEntry("C_SignUpdate", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (session.operation != Operation::Sign) return CKR_OPERATION_NOT_INITIALIZED;
    // A zero-length part is refused as bad arguments, not ignored.
    if (pPart == nullptr || ulPartLen == 0) return CKR_ARGUMENTS_BAD;
    return addPart(session, pPart, ulPartLen, "C_SignUpdate", core.handle());
  });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return sessionEntry("C_SignFinal", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (session.operation != Operation::Sign) return CKR_OPERATION_NOT_INITIALIZED;
    if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
    // As in C_Sign, a pending signature skips finishing and signing.
    if (session.result.empty()) {
      if (!finishParts(session, "C_SignFinal", core.handle())) return CKR_FUNCTION_FAILED;
      if (session.data.size() > static_cast<size_t>(INT_MAX)) {
        endOperation(core.handle(), session);
        return CKR_DATA_LEN_RANGE;
      }
      const CK_RV signable = signableInput(session, session.data.bytes().data(), session.data.size());
      if (signable != CKR_OK) {
        endOperation(core.handle(), session);
        return signable;
      }
      Bytes signature;
      const int result = signOnToken(session, session.data.bytes(), signature, core.handle());
      // The collected data or hash is wiped as soon as the token has answered, whether it
      // succeeded or not.
      session.data.clear();
      if (result != 0) {
        logError("C_SignFinal: signHash failed " + std::to_string(result));
        endOperation(core.handle(), session);
        return CKR_FUNCTION_FAILED;
      }
      session.result = std::move(signature);
    }
    return handOutResult(core.handle(), session, pSignature, pulSignatureLen);
  });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return sessionEntry("C_VerifyInit", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    // Verification may replace a running Digest, which chooseKey ends. Unlike C_SignInit there is
    // no session-state test, and mechanism parameters are accepted.
    if (session.operation != Operation::None && session.operation != Operation::Digest) return CKR_OPERATION_ACTIVE;
    CK_RV chosen =
        chooseKey(session, pMechanism, hKey, false, false, "Invalid input handle in verify : ", core.handle());
    if (chosen == CKR_OK) session.operation = Operation::Verify;
    return chosen;
  });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen) {
  return sessionEntry("C_Verify", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    // There is no output, so there is no length query. The operation ends whatever the outcome: a
    // hashing failure gives CKR_FUNCTION_FAILED and a mismatch gives CKR_SIGNATURE_INVALID.
    if (session.operation != Operation::Verify) return CKR_OPERATION_NOT_INITIALIZED;
    if (pData == nullptr || ulDataLen == 0 || pSignature == nullptr || ulSignatureLen == 0) return CKR_ARGUMENTS_BAD;
    Bytes input;
    const int result = inputOf(session, pData, ulDataLen, input, core.handle());
    bool valid = result == 0 && verifyInput(session, input, pSignature, ulSignatureLen, core.handle());
    // Ended before the verdict, so a failed check cannot be retried with another signature without
    // a new C_VerifyInit.
    endOperation(core.handle(), session);
    if (result != 0) return CKR_FUNCTION_FAILED;
    return valid ? CKR_OK : CKR_SIGNATURE_INVALID;
  });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return sessionEntry("C_VerifyUpdate", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (session.operation != Operation::Verify) return CKR_OPERATION_NOT_INITIALIZED;
    // Shares addPart with signing, so a failure here also ends the verify operation.
    if (pPart == nullptr || ulPartLen == 0) return CKR_ARGUMENTS_BAD;
    return addPart(session, pPart, ulPartLen, "C_VerifyUpdate", core.handle());
  });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return sessionEntry("C_VerifyFinal", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (session.operation != Operation::Verify) return CKR_OPERATION_NOT_INITIALIZED;
    if (pSignature == nullptr || ulSignatureLen == 0) return CKR_ARGUMENTS_BAD;
    // A failed finish has already ended the operation inside finishParts.
    if (!finishParts(session, "C_VerifyFinal", core.handle())) return CKR_FUNCTION_FAILED;
    const bool valid = verifyInput(session, session.data.bytes(), pSignature, ulSignatureLen, core.handle());
    // The collected data or hash goes on both outcomes; a retry needs C_VerifyInit again.
    endOperation(core.handle(), session);
    if (!valid) {
      logError("C_VerifyFinal: verify failed");
      return CKR_SIGNATURE_INVALID;
    }
    return CKR_OK;
  });
}

}  // extern "C"
