/*
 * Decrypts the encrypted parts of a PKCS #12 file. decryptEncryptedContent reads the
 * AlgorithmIdentifier and sends PBES2 to pbes2Decrypt and any other OID to pbeDecrypt; each parses
 * its parameters with the DER reader, derives a key from password and salt, and hands the
 * ciphertext to the CNG wrappers or to the RC2 code here. Derived keys live in WipedBytes so they
 * are zeroed however the function returns, and padding removal is a separate step for the caller.
 */
#include "crypto/pkcs12/P12Decryption.h"

#include <cstdint>

#include "crypto/pkcs12/P12CngWrappers.h"
#include "crypto/pkcs12/P12KeyDerivation.h"
#include "crypto/pkcs12/P12Oids.h"
#include "crypto/pkcs12/Rc2.h"
#include "platform/cng/Memory.h"

namespace {

// RC2 and triple DES share this 8-byte block, which is also the IV length derived for PKCS #12
// PBE.
constexpr size_t kDesBlock = 8;

// Key material is wiped as soon as the decryption is done.
struct WipedBytes {
  std::vector<unsigned char> bytes;
  explicit WipedBytes(std::vector<unsigned char> value) : bytes(std::move(value)) {}
  ~WipedBytes() { platform::cng::secureZero(bytes.data(), bytes.size()); }
  // Copying is deleted, so each key buffer exists once and is wiped once.
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
};

bool readIterationCount(const DerElement& element, uint64_t& iterations) {
  // The cap bounds the work a file can demand through its iteration count.
  return derReadUInt(element, iterations) && iterations <= kP12MaxIterations;
}

bool rc2CbcDecrypt(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                   const unsigned char* ciphertext, size_t length, std::vector<unsigned char>& plaintext) {
  if (key.empty() || iv.size() != kDesBlock || length == 0 || length % kDesBlock != 0) return false;
  uint16_t expanded[64];
  rc2ExpandKey(key.data(), key.size(), expanded);
  std::vector<unsigned char> out(length);
  const unsigned char* previous = iv.data();
  // CBC: each plaintext block is the decrypted block XOR the previous ciphertext block, or the IV
  // for the first.
  for (size_t offset = 0; offset < length; offset += kDesBlock) {
    rc2DecryptBlock(expanded, ciphertext + offset, out.data() + offset);
    for (size_t k = 0; k < kDesBlock; ++k) out[offset + k] ^= previous[k];
    // previous points into the caller's ciphertext, which therefore must stay unchanged through
    // the loop.
    previous = ciphertext + offset;
  }
  platform::cng::secureZero(expanded, sizeof(expanded));
  plaintext = std::move(out);
  return true;
}

struct PbeScheme {
  size_t keyLength;
  bool rc2;
};

bool pbeSchemeOf(const DerElement& algorithm, PbeScheme& scheme) {
  // Key lengths in bytes: 24 for three-key and 16 for two-key triple DES, 5 for 40-bit RC2.
  if (der::isOid(algorithm, p12oid::kPbeSha3KeyTripleDes)) scheme = {24, false};
  else if (der::isOid(algorithm, p12oid::kPbeSha2KeyTripleDes)) scheme = {16, false};
  else if (der::isOid(algorithm, p12oid::kPbeSha40BitRc2)) scheme = {5, true};
  else return false;
  return true;
}

// The PRF named by PBKDF2's optional algorithm child; HMAC-SHA-1 when absent or unknown.
const char16_t* pbkdf2Prf(const std::vector<DerElement>& kdfParameters) {
  size_t prfIndex = 2;
  // PBKDF2 parameters are salt, iteration count, an optional key length and an optional PRF; an
  // INTEGER in third place is the key length and moves the PRF to fourth.
  if (kdfParameters.size() > 2 && kdfParameters[2].tag == der::kInteger) prfIndex = 3;  // optional key length
  if (kdfParameters.size() <= prfIndex || kdfParameters[prfIndex].tag != der::kSequence) return u"SHA1";
  const auto prf = derChildren(kdfParameters[prfIndex]);
  if (prf.empty()) return u"SHA1";
  if (der::isOid(prf[0], p12oid::kHmacWithSha256)) return u"SHA256";
  if (der::isOid(prf[0], p12oid::kHmacWithSha384)) return u"SHA384";
  if (der::isOid(prf[0], p12oid::kHmacWithSha512)) return u"SHA512";
  return u"SHA1";
}

struct Pbes2Cipher {
  const char16_t* name;
  size_t keyLength;
};

bool pbes2CipherOf(const DerElement& algorithm, Pbes2Cipher& cipher) {
  if (der::isOid(algorithm, p12oid::kAes128Cbc)) cipher = {u"AES", 16};
  else if (der::isOid(algorithm, p12oid::kAes192Cbc)) cipher = {u"AES", 24};
  else if (der::isOid(algorithm, p12oid::kAes256Cbc)) cipher = {u"AES", 32};
  else if (der::isOid(algorithm, p12oid::kDesEde3Cbc)) cipher = {u"3DES", 24};
  else return false;
  return true;
}

}  // namespace

bool pbeDecrypt(const DerElement& algorithm, const DerElement& parameters, const unsigned char* bmpPassword,
                size_t bmpPasswordLength, const unsigned char* ciphertext, size_t ciphertextLength,
                std::vector<unsigned char>& plaintext) {
  const auto children = derChildren(parameters);
  uint64_t iterations = 0;
  // The salt must be an OCTET STRING and the count an INTEGER of at most 8 bytes under the cap;
  // these are checked before the scheme OID.
  if (children.size() < 2 || children[0].tag != der::kOctetString || !readIterationCount(children[1], iterations)) {
    return false;
  }
  PbeScheme scheme;
  if (!pbeSchemeOf(algorithm, scheme)) return false;
  const DerElement& salt = children[0];
  const auto count = static_cast<uint32_t>(iterations);
  WipedBytes key(pkcs12Kdf(u"SHA1", kP12KeyMaterial, bmpPassword, bmpPasswordLength, salt.content,
                           salt.contentLength, count, scheme.keyLength));
  const std::vector<unsigned char> iv =
      pkcs12Kdf(u"SHA1", kP12Iv, bmpPassword, bmpPasswordLength, salt.content, salt.contentLength, count, kDesBlock);
  // rc2CbcDecrypt checks key and IV sizes itself; the triple DES path relies on the check below.
  if (scheme.rc2) return rc2CbcDecrypt(key.bytes, iv, ciphertext, ciphertextLength, plaintext);
  if (key.bytes.empty() || iv.empty()) return false;
  // Two-key triple DES goes in as its 16-byte key; the cipher repeats the first key itself.
  return cbcDecrypt(u"3DES", key.bytes.data(), key.bytes.size(), iv.data(), iv.size(), ciphertext, ciphertextLength,
                    plaintext);
}

bool pbes2Decrypt(const DerElement& parameters, const unsigned char* password, size_t passwordLength,
                  const unsigned char* ciphertext, size_t ciphertextLength, std::vector<unsigned char>& plaintext) {
  const auto parts = derChildren(parameters);
  if (parts.size() < 2 || parts[0].tag != der::kSequence || parts[1].tag != der::kSequence) return false;

  const auto kdf = derChildren(parts[0]);
  if (kdf.size() < 2 || !der::isOid(kdf[0], p12oid::kPbkdf2)) return false;
  const auto kdfParameters = derChildren(kdf[1]);
  uint64_t iterations = 0;
  if (kdfParameters.size() < 2 || kdfParameters[0].tag != der::kOctetString ||
      !readIterationCount(kdfParameters[1], iterations)) {
    return false;
  }
  const char16_t* prf = pbkdf2Prf(kdfParameters);

  const auto scheme = derChildren(parts[1]);
  Pbes2Cipher cipher;
  // The encryption scheme's second child is the IV; cbcDecrypt refuses it unless it is exactly one
  // block.
  if (scheme.size() < 2 || !pbes2CipherOf(scheme[0], cipher) || scheme[1].tag != der::kOctetString) return false;

  const DerElement& salt = kdfParameters[0];
  // The key length comes from the cipher OID, not from PBKDF2's optional key-length field.
  WipedBytes key(pbkdf2(prf, password, passwordLength, salt.content, salt.contentLength, iterations,
                        cipher.keyLength));
  if (key.bytes.empty()) return false;
  return cbcDecrypt(cipher.name, key.bytes.data(), key.bytes.size(), scheme[1].content, scheme[1].contentLength,
                    ciphertext, ciphertextLength, plaintext);
}

bool decryptEncryptedContent(const DerElement& algorithmIdentifier, const unsigned char* bmpPassword,
                             size_t bmpPasswordLength, const unsigned char* password, size_t passwordLength,
                             const unsigned char* ciphertext, size_t ciphertextLength,
                             std::vector<unsigned char>& plaintext) {
  const auto children = derChildren(algorithmIdentifier);
  if (children.size() < 2) return false;
  if (der::isOid(children[0], p12oid::kPbes2)) {
    // Any other OID goes to pbeDecrypt, which refuses it unless it names one of the three PBE
    // schemes.
    return pbes2Decrypt(children[1], password, passwordLength, ciphertext, ciphertextLength, plaintext);
  }
  return pbeDecrypt(children[0], children[1], bmpPassword, bmpPasswordLength, ciphertext, ciphertextLength,
                    plaintext);
}

void removeP12Padding(std::vector<unsigned char>& plaintext) {
  if (plaintext.empty()) return;
  const unsigned char p = plaintext.back();
  // The pad byte must be 1 to 16 and no longer than the data: a plaintext ending 04 04 04 04 loses
  // those four bytes, one ending 03 04 04 04 stays whole.
  if (p < 1 || p > 16 || p > plaintext.size()) return;
  for (size_t i = plaintext.size() - p; i < plaintext.size(); ++i) {
    if (plaintext[i] != p) return;
  }
  plaintext.resize(plaintext.size() - p);
}
