// RSA encryption with PKCS #1 v1.5 padding under a key pair's public key, done on the host by the
// core library.
#include <climits>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/CipherOperation.h"
#include "pkcs11/EntryGuard.h"
#include "pkcs11/KeyEncoding.h"
#include "pkcs11/SessionOperation.h"
#include "platform/core_call.h"

using namespace p11;
using platform::inCore;

namespace {

// This is the room given to the core for the ciphertext, and a larger reported length is taken as
// failure. 1024 bytes holds an RSA-4096 ciphertext of 512 bytes.
constexpr int kCiphertextRoom = 1024;
// Exponent 65537 (01 00 01) is used with every modulus.
const Bytes kPublicExponent = {0x01, 0x00, 0x01};

// Maps the key pair's algorithm code to the core's encryption type; any code other than 1, 3 or 4
// is taken as RSA-2048.
EncryptionType encryptionTypeOf(uint32_t algorithm) {
  switch (algorithm) {
    case 1: return ENCRYPTION_RSA_1024;
    case 3: return ENCRYPTION_RSA_3072;
    case 4: return ENCRYPTION_RSA_4096;
    default: return ENCRYPTION_RSA_2048;
  }
}

int encryptWithKey(const VelqorKeyPair& key, const unsigned char* data, size_t length, Bytes& ciphertext,
                   void* instance) {
  // The stored length is clamped to the array's size, so the copy never reads past publicKey.
  const Bytes modulus(key.publicKey, key.publicKey + std::min<size_t>(key.publicKeyLength, sizeof key.publicKey));
  const Bytes keyInfo = buildRsaPublicKeyInfo(modulus, kPublicExponent);
  // This is zero-filled room for the core to write into; it is cut below to the length the core
  // reports.
  ciphertext.assign(kCiphertextRoom, 0);
  int written = 0;
  const int result =
      inCore(velqor_encrypt, encryptionTypeOf(key.algorithm), PADDING_PKCS1, data, static_cast<int>(length),
             ciphertext.data(), &written, keyInfo.data(), static_cast<int>(keyInfo.size()), instance);
  if (result != 0) return result;
  if (written <= 0 || written > kCiphertextRoom) return -1;
  ciphertext.resize(static_cast<size_t>(written));
  return 0;
}

}  // namespace

extern "C" {

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return sessionEntry("C_EncryptInit", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    static const CipherStart kEncrypt{"Invalid input handle in encrypt : ", true, Operation::Encrypt,
                                      Operation::EncryptAfterDigest};
    return startCipher(session, pMechanism, hKey, kEncrypt, core.handle());
  });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen) {
  return sessionEntry("C_Encrypt", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    if (session.operation != Operation::Encrypt) return CKR_OPERATION_NOT_INITIALIZED;
    if (pData == nullptr || ulDataLen == 0 || pulEncryptedDataLen == nullptr) return CKR_ARGUMENTS_BAD;
    // A result already held, from an earlier call that did not take it, is handed out without
    // encrypting again.
    if (session.result.empty()) {
      // The core takes an int length, so longer input ends the operation with CKR_DATA_LEN_RANGE.
      if (ulDataLen > static_cast<CK_ULONG>(INT_MAX)) {
        endOperation(core.handle(), session);
        return CKR_DATA_LEN_RANGE;
      }
      Bytes ciphertext;
      const int result = encryptWithKey(session.operationKey, pData, ulDataLen, ciphertext, core.handle());
      // Unlike decryption, a failed encryption ends the operation, so the caller must call
      // C_EncryptInit again.
      if (result != 0) {
        logError("Encrypt data failed : " + std::to_string(result));
        endOperation(core.handle(), session);
        return CKR_FUNCTION_FAILED;
      }
      session.result = std::move(ciphertext);
    }
    return handOutResult(core.handle(), session, pEncryptedData, pulEncryptedDataLen);
  });
}

}  // extern "C"
