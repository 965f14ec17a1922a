/*
 * Turns P-256 key bytes into platform key handles and builds key-pair creation, ECDSA signing and
 * verification on top of them. Input first goes through normalizeToDer (PEM, base64 or raw). The
 * import helpers then try PKCS #8, SEC1, SubjectPublicKeyInfo, certificate or raw-point forms in
 * turn and hand the 32-byte X, Y and d to importBlob. Its blob is an 8-byte header (magic and key
 * length, little-endian) followed by the fields in that order, and createNewKeyPair reads exported
 * blobs by the same offsets 8, 40 and 72. Signatures are DER outside and raw r || s inside.
 * Password signing goes through a PFX whose key is kept in one mutex-guarded, process-wide cache
 * entry.
 */
#include "crypto/CryptoECCKeys.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "common/Logging.h"
#include "common/Utils.h"
#include "crypto/CryptoHash.h"
#include "crypto/PfxImportCompat.h"
#include "platform/cng/EcKeyOperations.h"
#include "platform/cng/Hash.h"
#include "platform/cng/KeyBlobs.h"
#include "platform/crypt32/Asn1Objects.h"
#include "platform/crypt32/CertificateStore.h"
#include "platform/crypt32/Utf16.h"

using platform::cng::KeyHandle;

namespace {

constexpr size_t kCoordinate = 32;
constexpr size_t kPointLength = 1 + 2 * kCoordinate;
constexpr size_t kSec1Length = 121;
// Algorithm selector passed to CryptoHash::generateHash.
constexpr int32_t kSha256 = 3;
// What the platform's object codec reports for bytes it cannot decode.
constexpr uint32_t kBadEncodeError = 0x80093102;

// The fixed parts of the 121-byte SEC1 ECPrivateKey for P-256; d, X and Y go between them.
constexpr unsigned char kSec1Head[] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr unsigned char kSec1Middle[] = {0xA0, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE,
                                         0x3D, 0x03, 0x01, 0x07, 0xA1, 0x44, 0x03, 0x42, 0x00, 0x04};
static_assert(sizeof(kSec1Head) + kCoordinate + sizeof(kSec1Middle) + 2 * kCoordinate == kSec1Length,
              "SEC1 layout is 121 bytes");

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", value);
  return text;
}

// Checks only the prefix and the minimum length. Longer inputs are accepted, and the importers
// read just X at +1 and Y at +33.
bool isUncompressedPoint(const std::vector<unsigned char>& bits) {
  return bits.size() >= kPointLength && bits[0] == 0x04;
}

KeyHandle importPoint(const std::vector<unsigned char>& point, uint32_t magic) {
  return importEcPublicBlob(point.data() + 1, point.data() + 1 + kCoordinate, magic);
}

// Imports a decoded SEC1 key when it has a 32-byte d and its public point.
KeyHandle importSec1Fields(const platform::crypt32::EccPrivateKey& sec1, uint32_t magic) {
  // d must be exactly 32 bytes; a shorter d is refused rather than padded.
  if (sec1.privateKey.size() != kCoordinate || !isUncompressedPoint(sec1.publicKey)) {
    logDebug("[CNG] importEcPrivateKey: SEC1 inner field sizes unexpected");
    return nullptr;
  }
  return importEcPrivateBlob(sec1.publicKey.data() + 1, sec1.publicKey.data() + 1 + kCoordinate,
                             sec1.privateKey.data(), magic);
}

// A PrivateKeyInfo carries a SEC1 structure in its privateKey octets. The outer copy of those
// octets is wiped once decoded, and the decoded d once imported, whether or not the import works.
KeyHandle importViaPkcs8(const std::vector<unsigned char>& der, uint32_t magic) {
  auto outer = platform::crypt32::decodePrivateKeyInfo(der.data(), der.size());
  if (!outer) {
    logDebug("[CNG] importEcPrivateKey: PKCS8 outer decode failed err=0x" + hex32(kBadEncodeError));
    return nullptr;
  }
  logDebug("[CNG] importEcPrivateKey: PKCS8 outer decode OK, innerLen=" + std::to_string(outer->privateKey.size()));
  auto inner = platform::crypt32::decodeEccPrivateKey(outer->privateKey.data(), outer->privateKey.size());
  platform::cng::wipe(outer->privateKey);
  if (!inner) {
    logDebug("[CNG] importEcPrivateKey: SEC1 inner decode failed err=0x" + hex32(kBadEncodeError));
    return nullptr;
  }
  logDebug("[CNG] importEcPrivateKey: SEC1 inner decode OK, dLen=" + std::to_string(inner->privateKey.size()) +
           " pubLen=" + std::to_string(inner->publicKey.size()));
  KeyHandle key = importSec1Fields(*inner, magic);
  platform::cng::wipe(inner->privateKey);
  return key;
}

KeyHandle importViaSec1(const std::vector<unsigned char>& der, uint32_t magic) {
  auto sec1 = platform::crypt32::decodeEccPrivateKey(der.data(), der.size());
  if (!sec1) return nullptr;
  KeyHandle key = importSec1Fields(*sec1, magic);
  platform::cng::wipe(sec1->privateKey);
  return key;
}

// For platforms whose codec cannot decode SEC1: the exact 121-byte layout only.
KeyHandle importViaFixedLayout(const std::vector<unsigned char>& der, uint32_t magic) {
  static const unsigned char kTail[] = {0xA1, 0x44, 0x03, 0x42, 0x00, 0x04};
  // Byte positions in the 121-byte form: the 7-byte head, d at 7..38, the middle from 39 (hence
  // der[39] == 0xA0), and its last six bytes at 51..56. Only these framing bytes are compared; the
  // bytes between them are not.
  if (der.size() != kSec1Length || std::memcmp(der.data(), kSec1Head, sizeof(kSec1Head)) != 0 || der[39] != 0xA0 ||
      std::memcmp(der.data() + 51, kTail, sizeof(kTail)) != 0)
    return nullptr;
  // X at 57 and Y at 89, right after the middle, and d at 7, passed in importEcPrivateBlob's x, y,
  // d order.
  return importEcPrivateBlob(der.data() + 57, der.data() + 89, der.data() + 7, magic);
}

std::vector<unsigned char> sha256(const unsigned char* data, uint32_t length) {
  // 64 bytes leave room for the digest. The vector is cut to the reported length, 32 for SHA-256,
  // and comes back empty on failure, which the signing and verifying callers refuse.
  std::vector<unsigned char> digest(64);
  uint32_t digestLength = 0;
  CryptoHash hash;
  if (hash.generateHash(kSha256, data, length, digest.data(), static_cast<uint32_t>(digest.size()), &digestLength) !=
      0)
    return {};
  digest.resize(digestLength);
  return digest;
}

// Builds a blob of the caller's magic, key length 32 and the given fields, and imports it.
KeyHandle importBlob(uint32_t magic, std::initializer_list<const unsigned char*> fields, bool privateBlob) {
  // Layout: magic, then 32, each 4 bytes little-endian, then each field's 32 bytes in the order
  // given. For example, {x, y, d} gives 8 + 96 = 104 bytes.
  std::vector<unsigned char> blob;
  for (uint32_t word : {magic, static_cast<uint32_t>(kCoordinate)})
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(word >> (8 * i)));
  for (const unsigned char* field : fields) blob.insert(blob.end(), field, field + kCoordinate);
  KeyHandle key = privateBlob ? platform::cng::importEccPrivateBlob(blob.data(), blob.size())
                              : platform::cng::importEccPublicBlob(blob.data(), blob.size());
  // The blob may hold d, so it is wiped after the import attempt on both outcomes.
  platform::cng::wipe(blob);
  return key;
}

bool fileExists(const std::string& path) {
  struct stat info;
  // An empty path counts as absent without calling stat. Any path stat accepts counts as existing,
  // including a directory.
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

bool readFile(const std::string& path, std::vector<unsigned char>& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  // Reads the whole file. A file that opens but is empty still returns true, with out empty.
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

int32_t deliverSignature(const std::vector<unsigned char>& raw, unsigned char* signature, uint32_t* signatureLength) {
  std::vector<unsigned char> der = rawToDerSignature(raw.data(), static_cast<int32_t>(raw.size()));
  // An empty signature is a failure, never a success with nothing in it.
  if (der.empty()) return ecckeys::kSignFailed;
  std::memcpy(signature, der.data(), der.size());
  *signatureLength = static_cast<uint32_t>(der.size());
  return ecckeys::kOk;
}

int32_t signWithKeyMaterial(const std::vector<unsigned char>& digest, const unsigned char* key, int32_t keyLength,
                            unsigned char* signature, uint32_t* signatureLength) {
  std::vector<unsigned char> der = normalizeToDer(key, keyLength);
  KeyHandle privateKey = der.empty() ? nullptr : importEcPrivateKey(der, platform::cng::kEcdsaP256PrivateMagic);
  platform::cng::wipe(der);
  // The check comes after the wipe, so the key DER is wiped on every path. An empty digest means
  // hashing failed.
  if (!privateKey || digest.empty()) return ecckeys::kSignFailed;
  std::vector<unsigned char> raw = platform::cng::signDigestEcdsa(*privateKey, digest.data(), digest.size());
  if (raw.empty()) return ecckeys::kSignFailed;
  return deliverSignature(raw, signature, signatureLength);
}

// The signing key of the last credential file that signed. A token that needs signed requests
// gets one per command, and opening the file costs a key derivation of many thousand rounds; the
// entry is named by a digest of the file and its password, so neither is kept.
struct SigningKeyCache {
  std::mutex guard;
  std::vector<unsigned char> name;
  KeyHandle key;
};

// A function-local static, built once on first use; the mutex guards only name and key.
SigningKeyCache& signingKeyCache() {
  static SigningKeyCache cache;
  return cache;
}

// The hashed input is the PFX length as 8 little-endian bytes, then the PFX, then the password
// without its NUL. The length prefix fixes where the file ends and the password starts. The plain
// concatenation is cleared after hashing.
std::vector<unsigned char> credentialName(const std::vector<unsigned char>& pfx, const char* password) {
  std::vector<unsigned char> named;
  const uint64_t size = pfx.size();
  for (int i = 0; i < 8; ++i) named.push_back(static_cast<unsigned char>(size >> (8 * i)));
  named.insert(named.end(), pfx.begin(), pfx.end());
  if (password) named.insert(named.end(), password, password + std::strlen(password));
  std::vector<unsigned char> name = platform::cng::hash(platform::cng::HashAlgorithm::Sha256, named);
  OPENSSL_cleanse(named.data(), named.size());
  return name;
}

int32_t signWithKey(const KeyHandle& signingKey, const std::vector<unsigned char>& digest, unsigned char* signature,
                    uint32_t* signatureLength) {
  if (!signingKey || digest.empty()) return ecckeys::kSignFailed;
  std::vector<unsigned char> raw = platform::cng::signDigestEcdsa(*signingKey, digest.data(), digest.size());
  if (raw.empty()) return ecckeys::kSignFailed;
  return deliverSignature(raw, signature, signatureLength);
}

int32_t signWithPfx(const std::vector<unsigned char>& digest, const unsigned char* key, int32_t keyLength,
                    const char* password, unsigned char* signature, uint32_t* signatureLength) {
  // A positive keyLength bounds the path; otherwise key is read as NUL-terminated text, and the
  // path also stops at the first NUL within the bound.
  size_t maxLength = keyLength > 0 ? static_cast<size_t>(keyLength) : std::strlen(reinterpret_cast<const char*>(key));
  std::string path(reinterpret_cast<const char*>(key), strnlen(reinterpret_cast<const char*>(key), maxLength));
  std::vector<unsigned char> pfx;
  // When no such file exists, the key bytes themselves are taken as the PFX, in PEM, base64 or raw
  // form.
  if (fileExists(path)) {
    if (!readFile(path, pfx)) return ecckeys::kPfxFileUnreadable;
  } else {
    pfx = normalizeToDer(key, keyLength);
  }
  const std::vector<unsigned char> name = credentialName(pfx, password);
  {
    SigningKeyCache& cache = signingKeyCache();
    std::lock_guard<std::mutex> hold(cache.guard);
    // On a hit, the lock is held while signing with the cached key, and the PFX is never opened.
    // On a miss, the lock is dropped before the costly import.
    if (cache.key && cache.name == name) return signWithKey(cache.key, digest, signature, signatureLength);
  }
  std::u16string wide = platform::crypt32::utf8ToUtf16(password);
  platform::cng::KeyHandle importedKey;
  platform::cng::ProviderHandle provider;
  auto store = pfxImportCompat(pfx.data(), pfx.size(), wide.c_str(), password, &importedKey, &provider);
  if (!wide.empty()) OPENSSL_cleanse(&wide[0], wide.size() * sizeof(char16_t));
  if (!store) return ecckeys::kPfxImportFailed;
  // Unlike the agreement path, signing uses the store's first certificate and does not look for
  // one with a linked key.
  if (store->certificates().empty()) return ecckeys::kPfxImportFailed;
  platform::crypt32::CertificateHandle certificate = store->certificates().front();

  KeyHandle signingKey = importedKey;
  if (!signingKey) {
    platform::crypt32::AcquiredKey acquired;
    using namespace platform::crypt32;
    if (acquireCertificatePrivateKey(*certificate, kCryptAcquireOnlyNcryptKeyFlag | kCryptAcquireSilentFlag,
                                     acquired) ||
        acquireCertificatePrivateKey(*certificate, kCryptAcquirePreferNcryptKeyFlag | kCryptAcquireSilentFlag,
                                     acquired))
      signingKey = acquired.key;
  }
  // Only a usable key replaces the single cache entry. A failed acquisition leaves the previous
  // entry in place and falls through to signWithKey, which returns kSignFailed for a null key.
  if (signingKey) {
    SigningKeyCache& cache = signingKeyCache();
    std::lock_guard<std::mutex> hold(cache.guard);
    cache.name = name;
    cache.key = signingKey;
  }
  return signWithKey(signingKey, digest, signature, signatureLength);
}

// r || s from a DER signature; the SEQUENCE's own length and anything after s are not examined.
bool parseDerSignature(const unsigned char* signature, int32_t length, unsigned char* raw64) {
  if (signature == nullptr || length < 8 || signature[0] != 0x30) return false;
  DerCursor cursor;
  cursor.data = signature;
  cursor.length = static_cast<size_t>(length);
  // The first INTEGER follows the SEQUENCE header: at offset 2 for a short-form length, or after
  // the extra length octets for long form; for example, 0x81 gives 3.
  cursor.position = (signature[1] & 0x80) ? 2 + (signature[1] & 0x7F) : 2;
  // Zeroing first leaves no stale bytes in raw64 when a shorter integer is right-aligned into its
  // half.
  std::memset(raw64, 0, 64);
  return readDerInteger(cursor, raw64) && readDerInteger(cursor, raw64 + 32);
}

}  // namespace

std::vector<unsigned char> normalizeToDer(const unsigned char* input, int32_t length) {
  if (input == nullptr) return {};
  // A length of zero or less means NUL-terminated text, returned as its bytes without the
  // terminator. The PFX paths rely on this to carry file paths.
  if (length <= 0) {
    std::string text(reinterpret_cast<const char*>(input));
    return std::vector<unsigned char>(text.begin(), text.end());
  }
  size_t size = static_cast<size_t>(length);
  // PEM text gives the DER of its first block, or empty when that block cannot be decoded.
  if (size >= 12 && std::memcmp(input, "-----BEGIN", 10) == 0) {
    auto decoded = platform::crypt32::decodePemFirstBlock(reinterpret_cast<const char*>(input), size);
    return decoded ? *decoded : std::vector<unsigned char>{};
  }
  // Base64 of a DER SEQUENCE, which begins with 0x30, starts with 'M'. Text is decoded up to its
  // first NUL, and an empty decoding falls through to the raw bytes.
  if (size >= 5 && input[0] == 'M') {
    std::string text(reinterpret_cast<const char*>(input), strnlen(reinterpret_cast<const char*>(input), size));
    Utils utils;
    std::vector<unsigned char> decoded = utils.base64Decode(text.c_str());
    if (!decoded.empty()) return decoded;
  }
  return std::vector<unsigned char>(input, input + size);
}

KeyHandle importEcPublicBlob(const unsigned char* x, const unsigned char* y, uint32_t magic) {
  KeyHandle key = importBlob(magic, {x, y}, false);
  if (!key) logDebug("[CNG] importEcPublicKey: BCryptImportKeyPair failed 0x" + hex32(0xC000000D));
  return key;
}

KeyHandle importEcPrivateBlob(const unsigned char* x, const unsigned char* y, const unsigned char* d,
                              uint32_t magic) {
  KeyHandle key = importBlob(magic, {x, y, d}, true);
  if (!key) logDebug("[CNG] importEcPrivateKey: BCryptImportKeyPair failed 0x" + hex32(0xC000000D));
  return key;
}

KeyHandle importEcPublicKey(const std::vector<unsigned char>& der, uint32_t magic) {
  auto spki = platform::crypt32::decodeSubjectPublicKeyInfo(der.data(), der.size());
  if (spki) {
    logDebug("[CNG] importEcPublicKey: SPKI decode OK, pubBits.cbData=" + std::to_string(spki->publicKey.size()));
    if (isUncompressedPoint(spki->publicKey)) {
      if (KeyHandle key = importPoint(spki->publicKey, magic)) {
        logDebug("[CNG] importEcPublicKey: imported via SPKI");
        return key;
      }
    } else {
      unsigned first = spki->publicKey.empty() ? 0 : spki->publicKey[0];
      logDebug("[CNG] importEcPublicKey: SPKI pubBits format unexpected, first byte=0x" + hex32(first));
    }
  } else {
    logDebug("[CNG] importEcPublicKey: SPKI decode failed err=0x" + hex32(kBadEncodeError));
  }
  if (auto certificate = platform::crypt32::createCertificateContext(der.data(), der.size())) {
    std::vector<unsigned char> bits = certificate->subjectPublicKeyBits();
    if (isUncompressedPoint(bits)) {
      if (KeyHandle key = importPoint(bits, magic)) {
        logDebug("[CNG] importEcPublicKey: imported via X509 cert");
        return key;
      }
    }
  }
  // A raw point is accepted last, and only when the bytes start with 0x04 and hold at least 65
  // bytes.
  if (isUncompressedPoint(der)) {
    if (KeyHandle key = importPoint(der, magic)) {
      logDebug("[CNG] importEcPublicKey: imported via raw point");
      return key;
    }
  }
  logDebug("[CNG] importEcPublicKey: ALL attempts failed, derSize=" + std::to_string(der.size()));
  return nullptr;
}

// Tries the forms in a fixed order: PKCS #8, then SEC1, then the fixed 121-byte layout. The first
// handle obtained wins, and null comes back when all three fail.
KeyHandle importEcPrivateKey(const std::vector<unsigned char>& der, uint32_t magic) {
  if (KeyHandle key = importViaPkcs8(der, magic)) {
    logDebug("[CNG] importEcPrivateKey: imported via PKCS8");
    return key;
  }
  if (KeyHandle key = importViaSec1(der, magic)) {
    logDebug("[CNG] importEcPrivateKey: imported via SEC1");
    return key;
  }
  if (KeyHandle key = importViaFixedLayout(der, magic)) {
    logDebug("[CNG] importEcPrivateKey: imported via manual SEC1 parse (Win7 fallback)");
    return key;
  }
  logDebug("[CNG] importEcPrivateKey: ALL attempts failed, derSize=" + std::to_string(der.size()));
  return nullptr;
}

std::vector<unsigned char> encodeDerInteger(const unsigned char* value32) {
  size_t skip = 0;
  while (skip < 31 && value32[skip] == 0) ++skip;
  bool prefix = (value32[skip] & 0x80) != 0;
  std::vector<unsigned char> out{0x02, static_cast<unsigned char>(32 - skip + (prefix ? 1 : 0))};
  if (prefix) out.push_back(0x00);
  out.insert(out.end(), value32 + skip, value32 + 32);
  return out;
}

std::vector<unsigned char> rawToDerSignature(const unsigned char* raw, int32_t length) {
  if (raw == nullptr || length != 64) return {};
  std::vector<unsigned char> r = encodeDerInteger(raw);
  std::vector<unsigned char> s = encodeDerInteger(raw + 32);
  // Each INTEGER is at most 2 + 33 bytes, so the body is at most 70 bytes and fits the one-byte
  // short-form length.
  std::vector<unsigned char> out{0x30, static_cast<unsigned char>(r.size() + s.size())};
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

bool readDerInteger(DerCursor& cursor, unsigned char* out32) {
  if (cursor.data == nullptr || cursor.position >= cursor.length || cursor.data[cursor.position] != 0x02)
    return false;
  ++cursor.position;
  if (cursor.position >= cursor.length) return false;
  size_t length = cursor.data[cursor.position++];
  // A value longer than 33 bytes, or one running past the input, is refused. At 33 bytes the first
  // byte is skipped and the remaining 32 are taken.
  if (length > 33 || length > cursor.length - cursor.position) return false;
  if (length == 33) {
    ++cursor.position;
    length = 32;
  }
  std::memset(out32, 0, 32);
  // Shorter integers are right-aligned; for example, a 31-byte r lands in out32[1..31] behind a
  // zero byte.
  std::memcpy(out32 + (32 - length), cursor.data + cursor.position, length);
  cursor.position += length;
  return true;
}

namespace ecckeys {

int32_t createNewKeyPair(unsigned char* publicKey, uint32_t* publicKeyLength, unsigned char* privateKey,
                         uint32_t* privateKeyLength) {
  logDebug("[CNG] CryptoECC::createNewKeyPair entered");
  // Both lengths are zeroed up front, so the outputs are consistent even on the early failures.
  if (publicKeyLength) *publicKeyLength = 0;
  if (privateKeyLength) *privateKeyLength = 0;
  KeyHandle key = platform::cng::generateEcP256KeyPair(platform::cng::KeyUsage::Ecdsa);
  if (!key) return kKeyPairFailed;

  std::vector<unsigned char> privateBlob = platform::cng::exportEccPrivateBlob(*key);
  logDebug("[CNG] createNewKeyPair: privBlob size=" + std::to_string(privateBlob.size()));
  bool privateWritten = false;
  // 104 bytes is the 8-byte header plus X, Y and d; a shorter export writes no private key.
  if (privateBlob.size() < 104) {
    logDebug("[CNG] createNewKeyPair: priv blob too small, cbPriv=" + std::to_string(privateBlob.size()));
  } else if (privateKey != nullptr && privateKeyLength != nullptr) {
    // The 121-byte SEC1 key is the head, d from blob bytes 72..103, the middle, then X || Y from
    // blob bytes 8..71. The caller's buffer must hold 121 bytes.
    unsigned char* at = privateKey;
    at = std::copy(std::begin(kSec1Head), std::end(kSec1Head), at);
    at = std::copy(privateBlob.begin() + 72, privateBlob.begin() + 104, at);
    at = std::copy(std::begin(kSec1Middle), std::end(kSec1Middle), at);
    std::copy(privateBlob.begin() + 8, privateBlob.begin() + 72, at);
    *privateKeyLength = static_cast<uint32_t>(kSec1Length);
    privateWritten = true;
    logDebug("[CNG] createNewKeyPair: SEC1 written, privLen=" + std::to_string(kSec1Length));
  }
  platform::cng::wipe(privateBlob);

  bool publicWritten = false;
  std::vector<unsigned char> publicBlob = platform::cng::exportEccPublicBlob(*key);
  if (publicBlob.size() >= 72 && publicKey != nullptr && publicKeyLength != nullptr) {
    // The SPKI carries the EC public-key algorithm identifier with the P-256 curve identifier as
    // its parameter.
    std::vector<unsigned char> curve = platform::crypt32::encodeObjectIdentifier("1.2.840.10045.3.1.7");
    // The uncompressed point: 0x04, then X and Y (sized at once; growing a one-byte vector makes
    // GCC's optimiser warn about a copy it cannot see is in bounds).
    std::vector<unsigned char> point(65, 0x04);
    std::copy(publicBlob.begin() + 8, publicBlob.begin() + 72, point.begin() + 1);
    std::vector<unsigned char> spki = platform::crypt32::encodeSubjectPublicKeyInfo("1.2.840.10045.2.1", curve, point);
    if (!spki.empty()) {
      std::memcpy(publicKey, spki.data(), spki.size());
      *publicKeyLength = static_cast<uint32_t>(spki.size());
      publicWritten = true;
    }
  }
  // A key pair with a half missing is no key pair: report it rather than succeed empty-handed.
  if (!privateWritten || !publicWritten) {
    // A written private key is cleared again when the public half failed, and both lengths return
    // to zero.
    if (privateWritten) OPENSSL_cleanse(privateKey, kSec1Length);
    if (publicKeyLength) *publicKeyLength = 0;
    if (privateKeyLength) *privateKeyLength = 0;
    return kKeyPairFailed;
  }
  return kOk;
}

int32_t eccSign(const unsigned char* data, uint32_t dataLength, unsigned char* signature, uint32_t* signatureLength,
                const unsigned char* key, int32_t keyLength, const char* password) {
  logDebug("[CNG] CryptoECC::eccSign entered");
  if (signature == nullptr || signatureLength == nullptr || key == nullptr || (data == nullptr && dataLength > 0))
    return kSignFailed;
  std::vector<unsigned char> digest = sha256(data, dataLength);
  // An empty or null password makes key the key material. Otherwise key is a PFX path or PFX
  // bytes, opened with the password.
  if (password == nullptr || password[0] == '\0')
    return signWithKeyMaterial(digest, key, keyLength, signature, signatureLength);
  return signWithPfx(digest, key, keyLength, password, signature, signatureLength);
}

int32_t eccVerifySign(const unsigned char* signature, int32_t signatureLength, const unsigned char* data,
                      uint32_t dataLength, const unsigned char* publicKey, int32_t publicKeyLength) {
  logDebug("[CNG] CryptoECC::eccVerifySign entered");
  std::vector<unsigned char> der = normalizeToDer(publicKey, publicKeyLength);
  if (der.empty()) return kSignatureInvalid;
  KeyHandle key = importEcPublicKey(der, platform::cng::kEcdsaP256PublicMagic);
  if (!key || (data == nullptr && dataLength > 0)) return kSignatureInvalid;
  std::vector<unsigned char> digest = sha256(data, dataLength);
  unsigned char raw[64];
  // The DER signature is cut into the 64-byte r || s that the platform verifies; a malformed
  // signature counts as invalid, not as an error.
  if (digest.empty() || !parseDerSignature(signature, signatureLength, raw)) return kSignatureInvalid;
  bool valid = platform::cng::verifyDigestEcdsa(*key, digest.data(), digest.size(), raw, sizeof(raw));
  return valid ? kOk : kSignatureInvalid;
}

}  // namespace ecckeys
