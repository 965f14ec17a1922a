// RSA decryption (PKCS #1 v1.5) by the token with a key pair's private key and the login's PIN.
#include <climits>
#include <memory>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/CipherOperation.h"
#include "pkcs11/EntryGuard.h"
#include "pkcs11/SessionOperation.h"
#include "platform/core_call.h"

using namespace p11;
using platform::inCore;

namespace {

// The plain text the core hands over belongs to us (new[]); it is wiped before it goes back, and
// the copy taken moves into the session's pending result, which wipes it in turn.
int decryptOnToken(Session& session, const unsigned char* cipher, size_t length, Bytes& plain, void* instance) {
  if (length > static_cast<size_t>(INT_MAX)) return -1;
  std::string pin = pinOf(session.deviceId);
  secure::WipeOnExit wipePin{&pin};
  unsigned char* output = nullptr;
  int outputLength = 0;
  const int result =
      inCore(velqor_decrypt, session.deviceId.c_str(), session.operationKey.credentialId, pin.c_str(), cipher,
             static_cast<int>(length), &output, &outputLength, session.operationKey.ownCredential, instance);
  std::unique_ptr<unsigned char[]> owned(output);
  // Wiped before it is freed on every return, a failed call's leftovers included.
  secure::WipeRangeOnExit wipeOwned(owned.get(), outputLength > 0 ? static_cast<size_t>(outputLength) : 0);
  if (result != 0) return result;
  if (outputLength < 0 || (outputLength > 0 && !owned)) return -1;
  plain.assign(owned.get(), owned.get() + outputLength);
  return 0;
}

}  // namespace

extern "C" {

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return sessionEntry("C_DecryptInit", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    const CK_STATE state = session.state(isLoggedIn(session));
    if (state == CKS_RO_PUBLIC_SESSION) {
      logDebug("Decrypt session state invalid : " + std::to_string(state));
      return CKR_SESSION_HANDLE_INVALID;
    }
    static const CipherStart kDecrypt{"Invalid input handle in decrypt : ", false, Operation::Decrypt,
                                      Operation::DecryptAfterDigest};
    return startCipher(session, pMechanism, hKey, kDecrypt, core.handle());
  });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                CK_ULONG_PTR pulDataLen) {
  return sessionEntry("C_Decrypt", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (session.operation != Operation::Decrypt) return CKR_OPERATION_NOT_INITIALIZED;
    if (pEncryptedData == nullptr || ulEncryptedDataLen == 0 || pulDataLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (session.result.empty()) {
      Bytes plain;
      const int result = decryptOnToken(session, pEncryptedData, ulEncryptedDataLen, plain, core.handle());
      if (result != 0) {
        // The operation stays: the caller may try again, after a login for instance.
        logError("Dacrypt data failed : " + std::to_string(result));
        return CKR_FUNCTION_FAILED;
      }
      session.result = std::move(plain);
    }
    return handOutResult(core.handle(), session, pData, pulDataLen);
  });
}

}  // extern "C"
