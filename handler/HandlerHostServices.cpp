// The handler's host-side services: hashing handles, certificate fields, PFX files, RSA with a
// public key and 3DES with a caller's key. Each tests its caller's buffers and lengths before the
// cryptographic service sees them, since no capacity travels with most of them.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/LogInsideGate.h"
#include "common/Logging.h"
#include "crypto/CryptoAES.h"
#include "crypto/CryptoRSA.h"
#include "crypto/CryptoUtils.h"
#include "crypto/HashContext.h"
#include "crypto/PfxParser.h"
#include "handler/PKSC11Handler.h"

namespace {

// The hash and certificate checks return -1. The RSA and 3DES calls report a refused argument with
// the same positive code as their own failure.
constexpr int kRefused = -1;
constexpr int kRsaEncryptFailed = 14;
constexpr int kRsaVerifyFailed = 17;
constexpr int kTripleDesFailed = 12;
constexpr int kUnsupportedAlgorithm = 5;

// Callers size their ciphertext buffer for the largest supported key (4096 bits).
constexpr int kLargestModulus = 512;
constexpr int kTripleDesKeyLength = 24;
constexpr int kTripleDesIvLength = 8;

// CryptoHash codes of the mechanisms 1 (MD5) to 5 (SHA-512); 0 for none.
int hashAlgorithmOf(int mechanism) {
  // Any mechanism outside 1..5 maps to 0, which initHash treats as unsupported before any state
  // exists.
  switch (mechanism) {
    case 1: return 9;
    case 2: return 1;
    case 3: return 3;
    case 4: return 4;
    case 5: return 5;
    default: return 0;
  }
}

// Null data, or a length of 0 or less, fails. Callers that allow empty input test for that
// themselves, as verifySignature does.
bool validBytes(const unsigned char* data, int length) { return data != nullptr && length > 0; }

// The size of the key's modulus in bytes, or 0 when the input is no RSA public key.
int rsaModulusBytes(const unsigned char* keyInput, int keyLength) {
  // The key is converted to DER and then imported. Either step failing gives 0, which passes
  // encrypt's size check and leaves the rejection to rsaEncrypt.
  std::vector<unsigned char> der = CryptoUtils().certificateInputToDer(keyInput, static_cast<uint32_t>(keyLength));
  if (der.empty()) return 0;
  platform::cng::KeyHandle key = CryptoRSA().importPublicKey(der);
  if (!key || !key->isRsa()) return 0;
  // For an RSA key this is the modulus length in bytes: 256 for a 2048-bit key, 512 for a 4096-bit
  // one.
  return EVP_PKEY_get_size(key->evp());
}

}  // namespace

// ---- Hashing handles ----

// Hash states are opened, added to and ended without the library's gate (handler/ExportsCrypto.cpp):
// their lines are written inside it.
int PKSC11Handler::initHash(const char* /*serial*/, int mechanism, void** hash) {
  // The mechanism is translated first, so an unknown one returns -1 and creates no state.
  const int algorithm = hashAlgorithmOf(mechanism);
  if (algorithm == 0) {
    logErrorInsideGate("initHash mechanism not supported");
    return kRefused;
  }
  HashContext* context = nullptr;
  const int result = cryptoHash_.initHash(algorithm, hash ? &context : nullptr);
  if (mechanism == 4) logErrorInsideGate("PKSC11Handler::initHash - VELQOR SHA384 PKCS11 HANDLER");
  // The new state reaches the caller's pointer only after the service succeeds. On failure *hash
  // keeps its old value.
  if (result != 0) return result;
  *hash = context;
  return 0;
}

int PKSC11Handler::updateHash(void* hash, const unsigned char* data, int dataLength) {
  // A zero-length update is refused, since validBytes needs a positive length.
  if (hash == nullptr || !validBytes(data, dataLength)) {
    logErrorInsideGate("Invalid input for update hash");
    return kRefused;
  }
  const int result =
      cryptoHash_.updateHash(static_cast<HashContext*>(hash), data, static_cast<uint32_t>(dataLength));
  if (result != 0) logErrorInsideGate("Update hash data failed : " + std::to_string(result));
  return result;
}

int PKSC11Handler::finalHash(void* hash, unsigned char* digest, int* digestLength) {
  // The caller's buffer must hold at least the state's digestLength. A state with a 32-byte digest
  // refuses *digestLength 20 but accepts 64. On success *digestLength drops to the bytes written.
  auto* context = static_cast<HashContext*>(hash);
  // A refused call leaves the state alive, so that a corrected call can still finish it.
  if (context == nullptr || digest == nullptr || digestLength == nullptr || *digestLength <= 0 ||
      static_cast<uint32_t>(*digestLength) < context->digestLength) {
    logErrorInsideGate("Invalid input for finalise hash");
    return kRefused;
  }
  uint32_t length = 0;
  // The caller's length is passed as the capacity, so the service knows how much room the buffer
  // has.
  const int result = cryptoHash_.finalHash(context, digest, static_cast<uint32_t>(*digestLength), &length);
  if (result != 0) {
    logErrorInsideGate("Hash generation failed in final hash : " + std::to_string(result));
    return result;
  }
  *digestLength = static_cast<int>(length);
  return 0;
}

// ---- Certificates and PFX files ----

int PKSC11Handler::getCertificateDetails(const unsigned char* der, int length, CertificateDetails& details) {
  // A refused certificate gives -1 here, and an empty vector from the three field getters below.
  if (!validBytes(der, length)) {
    logError("getCertificateDetails: Invalid certificate data");
    return kRefused;
  }
  return CryptoUtils().getCertificateDetails(der, static_cast<uint32_t>(length), details);
}

std::vector<unsigned char> PKSC11Handler::getCertificateSubject(const unsigned char* der, int length) {
  if (!validBytes(der, length)) {
    logError("getCertificateSubject: Invalid certificate data");
    return {};
  }
  return CryptoUtils().getCertificateSubject(der, static_cast<uint32_t>(length));
}

std::vector<unsigned char> PKSC11Handler::getCertificateIssuer(const unsigned char* der, int length) {
  if (!validBytes(der, length)) {
    logError("getCertificateIssuer: Invalid certificate data");
    return {};
  }
  return CryptoUtils().getCertificateIssuer(der, static_cast<uint32_t>(length));
}

std::vector<unsigned char> PKSC11Handler::getCertificateSerialDER(const unsigned char* der, int length) {
  if (!validBytes(der, length)) {
    logError("getCertificateSerialDER: Invalid certificate data");
    return {};
  }
  return CryptoUtils().getCertificateSerialDER(der, static_cast<uint32_t>(length));
}

std::vector<VelqorFileDer> PKSC11Handler::getFilesWithExtensionsAndConvertDER(
    const std::string& folder, const std::vector<std::string>& extensions) {
  // The folder and extensions are passed on unchecked.
  return CryptoUtils().getFilesWithExtensionsAndConvertDER(folder, extensions);
}

KeyDetails PKSC11Handler::parsePfxFile(const std::string& path, const std::string& password) {
  // An empty path or password gives default KeyDetails without the file being opened. A PFX file
  // with no password therefore cannot be read through this call.
  if (path.empty() || password.empty()) {
    logError("parsePfxFile: Empty pfx path or password");
    return KeyDetails{};
  }
  return PfxParser().parsePfxFile(path, password);
}

// ---- RSA with a public key ----

int PKSC11Handler::encrypt(EncryptionType type, PaddingMode padding, const unsigned char* data, int dataLength,
                           unsigned char* output, int* outputLength, const unsigned char* publicKey,
                           int publicKeyLength) {
  // The result starts at kRsaEncryptFailed, so refused arguments and an oversized modulus both
  // report 14, not -1.
  int result = kRsaEncryptFailed;
  // A zero-length plaintext is accepted. The key, output buffer and length pointer must be
  // present.
  if (dataLength < 0 || !validBytes(publicKey, publicKeyLength) || output == nullptr || outputLength == nullptr) {
    logDebug("encrypt: invalid arguments");
  } else if (rsaModulusBytes(publicKey, publicKeyLength) > kLargestModulus) {
    // The caller's buffer is only promised to hold the largest supported modulus.
    logDebug("encrypt: modulus above " + std::to_string(kLargestModulus) + " bytes");
  } else {
    uint32_t written = 0;
    // No output capacity reaches rsaEncrypt, which is why the modulus was checked first. A
    // 4096-bit key writes 512 bytes, while an 8192-bit key (1024 bytes) is refused. *outputLength
    // is set only on success.
    result = CryptoRSA().rsaEncrypt(type, padding, data, static_cast<uint32_t>(dataLength), output, &written,
                                    publicKey, static_cast<uint32_t>(publicKeyLength));
    if (result == 0) {
      *outputLength = static_cast<int>(written);
      return 0;
    }
  }
  logError("Encrypt data failed : " + std::to_string(result));
  return result;
}

int PKSC11Handler::verifySignature(const char* /*serial*/, const unsigned char* data, int dataLength,
                                   const unsigned char* publicKey, int publicKeyLength,
                                   const unsigned char* signature, int signatureLength) {
  int result = kRsaVerifyFailed;
  // Empty data may come with a null pointer. The key and signature must be non-empty, and anything
  // refused reports 17.
  if (dataLength >= 0 && (data != nullptr || dataLength == 0) && validBytes(publicKey, publicKeyLength) &&
      validBytes(signature, signatureLength)) {
    result = CryptoRSA().rsaVerifySign(signature, static_cast<uint32_t>(signatureLength), data,
                                       static_cast<uint32_t>(dataLength), publicKey,
                                       static_cast<uint32_t>(publicKeyLength));
  }
  if (result != 0) logError("Verify signature failed : " + std::to_string(result));
  return result;
}

int PKSC11Handler::verifySignatureHash(uint32_t algorithm, const char* /*serial*/, const unsigned char* hash,
                                       int hashLength, const unsigned char* publicKey, int publicKeyLength,
                                       const unsigned char* signature, int signatureLength) {
  // Only the range 1..4 is checked, and an out-of-range value is reported as 5. The algorithm
  // value is not handed to the verification below.
  if (algorithm < 1 || algorithm > 4) {
    logError("Invalid Algorithm : " + std::to_string(kUnsupportedAlgorithm));
    return kUnsupportedAlgorithm;
  }
  int result = kRsaVerifyFailed;
  if (validBytes(hash, hashLength) && validBytes(publicKey, publicKeyLength) &&
      validBytes(signature, signatureLength)) {
    result = CryptoRSA().rsaVerifySignHash(signature, static_cast<uint32_t>(signatureLength), hash,
                                           static_cast<uint32_t>(hashLength), publicKey,
                                           static_cast<uint32_t>(publicKeyLength));
    // Logged only when verification was actually attempted.
    logDebug("RSA Verify Hash");
  }
  if (result != 0) logError("Verify signature failed : " + std::to_string(result));
  return result;
}

// ---- 3DES with a caller's key ----

int PKSC11Handler::decryptSymetric(const char* /*serial*/, const unsigned char* cipher, int cipherLength,
                                   unsigned char* output, int* outputLength, const unsigned char* iv, int ivLength,
                                   const unsigned char* key, int keyLength) {
  // Only the sizes go to the log: the key and IV are secrets of the caller.
  logDebug("decryptSymetric input iv : " + std::to_string(ivLength) + " bytes");
  logDebug("decryptSymetric input key : " + std::to_string(keyLength) + " bytes");
  // Only a 24-byte-or-longer key and an exactly 8-byte IV are accepted. Anything refused reports
  // 12.
  int result = kTripleDesFailed;
  if (validBytes(cipher, cipherLength) && output != nullptr && outputLength != nullptr && iv != nullptr &&
      ivLength == kTripleDesIvLength && key != nullptr && keyLength >= kTripleDesKeyLength) {
    uint32_t written = 0;
    // The output buffer is taken to hold cipherLength bytes, and that figure is passed as its
    // capacity. *outputLength is written only on success.
    result = CryptoAES().decryp3des(cipher, static_cast<uint32_t>(cipherLength), output,
                                    static_cast<uint32_t>(cipherLength), &written, key, iv, ivLength);
    if (result == 0) {
      *outputLength = static_cast<int>(written);
      return 0;
    }
  }
  logError("Symmetric decryption failed : " + std::to_string(result));
  return result;
}
