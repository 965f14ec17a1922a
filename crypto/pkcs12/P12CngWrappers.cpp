/*
 * Adapts the CNG layer to the PKCS #12 reader. Algorithm names arrive as UTF-16 strings, are
 * narrowed to ASCII and mapped to the layer's enums; each entry point then checks its pointers
 * before calling the layer. cbcDecrypt builds a CBC key object per call and checks IV and
 * ciphertext lengths against that key's block size.
 */
#include "crypto/pkcs12/P12CngWrappers.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/cng/Hash.h"
#include "platform/cng/SymmetricKey.h"

namespace {

using platform::cng::BlockAlgorithm;
using platform::cng::HashAlgorithm;

std::string asciiName(const char16_t* name) {
  std::string result;
  if (name == nullptr) return result;
  for (const char16_t* p = name; *p != 0; ++p) {
    // Any non-ASCII character empties the whole name, which cipherByName maps to no cipher.
    if (*p > 0x7F) return std::string();
    result.push_back(static_cast<char>(*p));
  }
  return result;
}

std::optional<HashAlgorithm> hashByName(const char16_t* name) {
  const std::string ascii = asciiName(name);
  // MD5 has no place in PKCS #12 handling, even though the layer offers it.
  if (ascii == "MD5") return std::nullopt;
  return platform::cng::hashAlgorithmFromName(ascii);
}

std::optional<BlockAlgorithm> cipherByName(const char16_t* name) {
  const std::string ascii = asciiName(name);
  if (ascii == "3DES") return BlockAlgorithm::TripleDes;
  if (ascii == "AES") return BlockAlgorithm::Aes;
  return std::nullopt;
}

}  // namespace

std::vector<unsigned char> hashBytes(const char16_t* algorithm, const unsigned char* data, size_t length) {
  const auto hash = hashByName(algorithm);
  // A null pointer is accepted only with a zero length, so an empty message can still be hashed.
  if (!hash || (data == nullptr && length != 0)) return {};
  return platform::cng::hash(*hash, data, length);
}

std::vector<unsigned char> hmacBytes(const char16_t* algorithm, const unsigned char* key, size_t keyLength,
                                     const unsigned char* data, size_t dataLength) {
  const auto hash = hashByName(algorithm);
  if (!hash || (key == nullptr && keyLength != 0) || (data == nullptr && dataLength != 0)) return {};
  return platform::cng::hmac(*hash, key, keyLength, data, dataLength);
}

bool cbcDecrypt(const char16_t* cipher, const unsigned char* key, size_t keyLength, const unsigned char* iv,
                size_t ivLength, const unsigned char* ciphertext, size_t ciphertextLength,
                std::vector<unsigned char>& plaintext) {
  const auto algorithm = cipherByName(cipher);
  if (!algorithm || key == nullptr || iv == nullptr) return false;
  auto symmetricKey =
      platform::cng::SymmetricKey::create(*algorithm, platform::cng::ChainingMode::Cbc, key, keyLength);
  if (!symmetricKey) return false;
  // The block length comes from the key object, 8 bytes for 3DES and 16 for AES, so a 16-byte IV
  // with 3DES is refused.
  const size_t block = symmetricKey->blockLength();
  if (ivLength != block || ciphertextLength % block != 0) return false;
  // A null ciphertext passes only with zero length; that case skips decryption and returns true
  // with an empty plaintext.
  if (ciphertextLength != 0 && ciphertext == nullptr) return false;

  std::vector<unsigned char> chain(iv, iv + ivLength);  // the key object advances its IV in place
  std::vector<unsigned char> out(ciphertextLength);
  size_t written = 0;
  if (ciphertextLength != 0 &&
      !symmetricKey->decrypt(ciphertext, ciphertextLength, out.data(), out.size(), &written, chain.data(), false)) {
    return false;
  }
  // Trimmed to what the provider reports writing; the caller's plaintext is replaced only on
  // success.
  out.resize(written);
  plaintext = std::move(out);
  return true;
}
