/*
 * Public-key RSA encryption and PKCS #1 v1.5 signature checks, built on OpenSSL EVP calls reached
 * through platform::cng helpers. Every entry point first turns the caller's key bytes into DER
 * with CryptoUtils::certificateInputToDer. It then hands them to importPublicKey, which tries
 * three encodings in turn, and builds an EVP_PKEY_CTX only when the key is RSA. Each public method
 * opens an ErrorQueueScope before anything else, so the OpenSSL errors left by failed decoding
 * attempts are gone when it returns. Encryption either lets OpenSSL pad the input or left-pads raw
 * input to the modulus length, then encrypts into a private buffer and copies the result out.
 */
#include "crypto/CryptoRSA.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "common/Logging.h"
#include "crypto/CryptoUtils.h"
#include "platform/cng/Hash.h"
#include "platform/cng/LibraryContext.h"

namespace {

using platform::cng::HashAlgorithm;
using platform::cng::KeyHandle;
using platform::cng::KeyUsage;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Failed import attempts and refused operations leave entries on OpenSSL's per-thread error
// queue; they are this class's business, not its caller's, so they are dropped on the way out.
class ErrorQueueScope {
 public:
  // ERR_set_mark records the current top of the queue, and the destructor pops only what was
  // pushed after it, so entries the caller already had stay in place.
  ErrorQueueScope() { ERR_set_mark(); }
  ~ErrorQueueScope() { ERR_pop_to_mark(); }
  // Not copyable, so each mark is set once and popped once.
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// Room the platform's encryption call is promised beyond the input.
constexpr size_t kOutputSlack = 512;

// Takes ownership of the decoded key. RSA and EC keys go into a handle tagged with their usage,
// and any other key type is freed here before null is returned, so callers never free the key
// themselves. A null key passes through as null.
KeyHandle wrapKey(EVP_PKEY* key) {
  if (key == nullptr) return nullptr;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return platform::cng::makeKeyHandle(key, KeyUsage::Rsa);
    case EVP_PKEY_EC:
      // Imported as the first form would import it; the RSA operations then refuse it.
      return platform::cng::makeKeyHandle(key, KeyUsage::Ecdsa);
    default:
      EVP_PKEY_free(key);
      return nullptr;
  }
}

// Each decoder gets a fresh cursor at byte 0 because it is handed the cursor's address, and the
// next attempt must start from the beginning again.
EVP_PKEY* decodeSubjectPublicKeyInfo(const std::vector<unsigned char>& der) {
  const unsigned char* cursor = der.data();
  return platform::cng::decodePublicKeyInfo(&cursor, long(der.size()));
}

EVP_PKEY* decodeRsaPublicKey(const std::vector<unsigned char>& der) {
  const unsigned char* cursor = der.data();
  return platform::cng::decodeRsaPublicKey(&cursor, long(der.size()));
}

// The certificate can be freed right away: X509_get_pubkey returns a reference-counted key of its
// own, which ownKey passes on.
EVP_PKEY* decodeCertificateKey(const std::vector<unsigned char>& der) {
  const unsigned char* cursor = der.data();
  X509* certificate = platform::cng::decodeCertificate(&cursor, long(der.size()));
  if (certificate == nullptr) return nullptr;
  EVP_PKEY* key = platform::cng::ownKey(X509_get_pubkey(certificate));
  X509_free(certificate);
  return key;
}

// The key input as an RSA public key, or null.
KeyHandle loadKey(CryptoRSA& rsa, const unsigned char* keyInput, uint32_t keyInputLength,
                  bool* derEmpty = nullptr) {
  // derEmpty separates input that produced no bytes at all from bytes that no decoder accepted.
  // Only rsaVerifySignHash uses it, to log the two cases differently.
  std::vector<unsigned char> der = CryptoUtils().certificateInputToDer(keyInput, keyInputLength);
  if (derEmpty) *derEmpty = der.empty();
  if (der.empty()) return nullptr;
  return rsa.importPublicKey(der);
}

PkeyCtxPtr makeContext(const KeyHandle& key) {
  // A null handle or a non-RSA one, such as an EC key from wrapKey, gives a null context, and
  // every caller treats that as failure.
  if (!key || !key->isRsa()) return PkeyCtxPtr(nullptr, EVP_PKEY_CTX_free);
  return PkeyCtxPtr(platform::cng::newKeyContext(key->evp()), EVP_PKEY_CTX_free);
}

bool setEncryptionPadding(EVP_PKEY_CTX* ctx, int32_t paddingMode) {
  // Must run after EVP_PKEY_encrypt_init, which rsaEncrypt calls first. The OAEP mode sets SHA-1
  // both as the label digest and as the MGF1 digest.
  switch (paddingMode) {
    case CryptoRSA::kPaddingNone:
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1;
    case CryptoRSA::kPaddingPkcs1:
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    case CryptoRSA::kPaddingOaepSha1:
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(ctx, platform::cng::digestOf(HashAlgorithm::Sha1)) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, platform::cng::digestOf(HashAlgorithm::Sha1)) == 1;
    default:
      // Silently encrypting without padding would hand out raw RSA the caller did not ask for.
      return false;
  }
}

// Raw RSA takes the input as a big-endian number: a shorter input is its value left-padded.
std::vector<unsigned char> rawInputBlock(const unsigned char* input, uint32_t inputLength,
                                         size_t modulusLength) {
  // Example: a 256-byte modulus with a 3-byte input gives 253 zero bytes followed by the 3 input
  // bytes. An input longer than the modulus gives an empty block, which the caller refuses.
  if (inputLength > modulusLength) return {};
  std::vector<unsigned char> block(modulusLength, 0);
  std::copy(input, input + inputLength, block.end() - inputLength);
  return block;
}

std::optional<HashAlgorithm> hashForLength(uint32_t length) {
  // Only the length decides the digest, so any 32-byte hash is taken as SHA-256. Every length
  // other than 16, 20, 32, 48 or 64 gives nullopt.
  switch (length) {
    case 16: return HashAlgorithm::Md5;
    case 20: return HashAlgorithm::Sha1;
    case 32: return HashAlgorithm::Sha256;
    case 48: return HashAlgorithm::Sha384;
    case 64: return HashAlgorithm::Sha512;
    default: return std::nullopt;
  }
}

bool verifyPkcs1(const KeyHandle& key, HashAlgorithm algorithm, const unsigned char* signature,
                 uint32_t signatureLength, const unsigned char* hash, size_t hashLength) {
  // Stops at the first false. A missing context or a null signature fails before any OpenSSL call
  // is made. The signature digest makes OpenSSL expect the PKCS #1 DigestInfo of that algorithm
  // around the hash. Any verify result other than 1, whether a mismatch or an error, counts as
  // failure.
  PkeyCtxPtr ctx = makeContext(key);
  return ctx && signature != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), platform::cng::digestOf(algorithm)) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature, signatureLength, hash, hashLength) == 1;
}

}  // namespace

KeyHandle CryptoRSA::importPublicKey(std::vector<unsigned char>& keyDer) {
  // Empty input returns null before any decoder runs. The first decoder that yields an RSA or EC
  // key wins, so DER that parses as a SubjectPublicKeyInfo is never tried as a certificate.
  if (keyDer.empty()) return nullptr;
  ErrorQueueScope errors;
  if (KeyHandle key = wrapKey(decodeSubjectPublicKeyInfo(keyDer))) return key;
  if (KeyHandle key = wrapKey(decodeRsaPublicKey(keyDer))) return key;
  return wrapKey(decodeCertificateKey(keyDer));
}

int CryptoRSA::rsaEncrypt(int32_t /*encryptionType*/, int32_t paddingMode,
                          const unsigned char* input, uint32_t inputLength, unsigned char* output,
                          uint32_t* outputLength, const unsigned char* keyInput,
                          uint32_t keyInputLength) {
  logDebug("[CNG] CryptoRSA::rsaEncrypt entered");
  ErrorQueueScope errors;
  // A null input is accepted only with length zero, in which case the block below is empty.
  if ((input == nullptr && inputLength > 0) || output == nullptr || outputLength == nullptr)
    return kEncryptFailed;
  KeyHandle key = loadKey(*this, keyInput, keyInputLength);
  // key may be null here; makeContext then returns null and the check below returns before key is
  // dereferenced.
  PkeyCtxPtr ctx = makeContext(key);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !setEncryptionPadding(ctx.get(), paddingMode))
    return kEncryptFailed;
  // Reached only with a non-null RSA key, because a null context has already returned. For RSA,
  // EVP_PKEY_get_size gives the modulus length in bytes.
  const size_t modulusLength = size_t(EVP_PKEY_get_size(key->evp()));
  // Passes whenever the modulus fits in the input length plus kOutputSlack. Example: a 512-byte
  // modulus passes even for empty input, but a 1024-byte modulus with a 100-byte input (1024 >
  // 612) is refused.
  if (modulusLength > inputLength + kOutputSlack) return kEncryptFailed;

  // In the padded modes the input goes in as it is and OpenSSL adds the padding. Raw mode replaces
  // it with a block of the full modulus length.
  std::vector<unsigned char> block(input, input + inputLength);
  if (paddingMode == kPaddingNone) {
    block = rawInputBlock(input, inputLength, modulusLength);
    if (block.empty()) return kEncryptFailed;
  }
  // The caller's buffer is only promised to hold the modulus length: encrypt into our own.
  std::vector<unsigned char> cipher(modulusLength);
  // written goes in as the buffer's capacity, and EVP_PKEY_encrypt replaces it with the number of
  // bytes actually produced.
  size_t written = cipher.size();
  if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &written, block.data(), block.size()) != 1)
    return kEncryptFailed;
  std::copy(cipher.begin(), cipher.begin() + written, output);
  *outputLength = uint32_t(written);
  return kOk;
}

int CryptoRSA::rsaVerifySign(const unsigned char* signature, uint32_t signatureLength,
                             const unsigned char* data, uint32_t dataLength,
                             const unsigned char* keyInput, uint32_t keyInputLength) {
  logDebug("[CNG] CryptoRSA::rsaVerifySign entered");
  ErrorQueueScope errors;
  // The same rule as in rsaEncrypt: null data is accepted only with length zero.
  if (data == nullptr && dataLength > 0) return kVerifyFailed;
  KeyHandle key = loadKey(*this, keyInput, keyInputLength);
  if (!key) return kVerifyFailed;
  std::vector<uint8_t> digest = platform::cng::hash(HashAlgorithm::Sha256, data, dataLength);
  // An empty digest means hashing failed, and the signature is never checked.
  if (digest.empty()) return kVerifyFailed;
  return verifyPkcs1(key, HashAlgorithm::Sha256, signature, signatureLength, digest.data(),
                     digest.size())
             ? kOk
             : kVerifyFailed;
}

int CryptoRSA::rsaVerifySignHash(const unsigned char* signature, uint32_t signatureLength,
                                 const unsigned char* hash, uint32_t hashLength,
                                 const unsigned char* keyInput, uint32_t keyInputLength) {
  logDebug("[CNG] CryptoRSA::rsaVerifySignHash entered");
  ErrorQueueScope errors;
  bool derEmpty = false;
  KeyHandle key = loadKey(*this, keyInput, keyInputLength, &derEmpty);
  // The empty-DER case is tested before the key so the log names the stage that failed.
  if (derEmpty) {
    logDebug("loadPublicKey FAILED cannot verify signature");
    return kVerifyFailed;
  }
  if (!key) {
    logDebug("importPublicKey FAILED cannot verify signature");
    return kVerifyFailed;
  }
  std::optional<HashAlgorithm> algorithm = hashForLength(hashLength);
  if (!algorithm) {
    logError("[rsaVerifySignHash] Unsupported hash length: " + std::to_string(hashLength));
    return kVerifyFailed;
  }
  // A null hash fails like a bad signature, but only after its length has already chosen a
  // supported algorithm.
  if (hash != nullptr &&
      verifyPkcs1(key, *algorithm, signature, signatureLength, hash, hashLength)) {
    logDebug("[rsaVerifySignHash] BCryptVerifySignature SUCCESS - signature VALID");
    return kOk;
  }
  logError("[rsaVerifySignHash] BCryptVerifySignature FAILED");
  return kVerifyFailed;
}
