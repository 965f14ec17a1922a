// ECDH P-256 key agreement of the session challenge, with the host key in memory or in a PFX.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common/Logging.h"
#include "crypto/CryptoECCKeys.h"
#include "crypto/EccP256.h"
#include "crypto/PfxImportCompat.h"
#include "platform/cng/EcKeyOperations.h"
#include "platform/cng/KeyBlobs.h"
#include "platform/crypt32/Asn1Objects.h"
#include "platform/crypt32/CertificateStore.h"
#include "platform/crypt32/Utf16.h"

using platform::cng::KeyHandle;

namespace {

// Length of the agreed secret and of each P-256 coordinate; a key blob whose key-length field
// differs is refused.
constexpr size_t kSecretLength = 32;
// Uncompressed point: the 0x04 prefix, then 32-byte X and 32-byte Y.
constexpr size_t kPointLength = 65;

// Writes the value as uppercase hex with no prefix or leading zeros, so 0x1F gives "1F". Sixteen
// characters leave room for eight digits and the terminator.
std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", value);
  return text;
}

// Copies every byte of bytes and stores the count; the caller's secret buffer must hold
// bytes.size() bytes.
void deliver(const std::vector<unsigned char>& bytes, unsigned char* secret, uint32_t* secretLength) {
  std::memcpy(secret, bytes.data(), bytes.size());
  *secretLength = static_cast<uint32_t>(bytes.size());
}

// The own P-256 path for when the platform will not hand out the raw secret: the private scalar
// is exported, used and cleared.
bool manualAgreement(std::vector<unsigned char>& privateBlob, const unsigned char* peerXy, unsigned char* secret,
                     uint32_t* secretLength, const char* successLine) {
  // With the blob layout of magic and key length (8 bytes), then X, Y and d, the private scalar d
  // starts at offset 72.
  unsigned char work[kSecretLength];
  bool ok = ecdhRawP256(privateBlob.data() + 72, peerXy, work);
  // The private blob holds d, so it is wiped before the result is even checked, on the failing
  // path as well.
  platform::cng::wipe(privateBlob);
  if (!ok) {
    logDebug("[CNG] deriveSecretKey: ecdhRawP256 failed");
    return false;
  }
  std::memcpy(secret, work, kSecretLength);
  *secretLength = static_cast<uint32_t>(kSecretLength);
  // The stack copy of the secret is cleared once it has been handed to the caller.
  OPENSSL_cleanse(work, sizeof(work));
  logDebug(successLine);
  return true;
}

// Reads the key-length word at bytes 4 to 7, little-endian. A blob shorter than the 8-byte header
// gives 0, which no caller accepts.
uint32_t blobKeyLength(const std::vector<unsigned char>& blob) {
  if (blob.size() < 8) return 0;
  return static_cast<uint32_t>(blob[4]) | static_cast<uint32_t>(blob[5]) << 8 | static_cast<uint32_t>(blob[6]) << 16 |
         static_cast<uint32_t>(blob[7]) << 24;
}

// The in-memory path. The peer's public key and the caller's private key bytes are both imported
// as ECDH keys, and the platform agreement is tried first. The own scalar arithmetic is used only
// when the platform gives no truncated secret.
int32_t deriveInMemory(const std::vector<unsigned char>& pubDer, const unsigned char* privateKey,
                       int32_t privateKeyLength, unsigned char* secret, uint32_t* secretLength) {
  // The peer import is tried before the private key is checked, but failures of the two are
  // reported together below.
  KeyHandle peer = importEcPublicKey(pubDer, platform::cng::kEcdhP256PublicMagic);
  std::vector<unsigned char> privDer = normalizeToDer(privateKey, privateKeyLength);
  logDebug("[CNG] deriveSecretKey: privDer.size=" + std::to_string(privDer.size()));
  if (privDer.empty()) {
    logDebug("[CNG] deriveSecretKey: FAIL empty priv DER after normalize");
    return ecckeys::kAgreementFailed;
  }
  KeyHandle own = importEcPrivateKey(privDer, platform::cng::kEcdhP256PrivateMagic);
  // The DER of the private key is wiped right after import, whether the import worked or not.
  platform::cng::wipe(privDer);
  if (!peer || !own) {
    logDebug(std::string("[CNG] deriveSecretKey: FAIL key import, hPub=") + (peer ? "ok" : "NULL") +
             " hPriv=" + (own ? "ok" : "NULL"));
    return ecckeys::kAgreementFailed;
  }
  auto agreement = platform::cng::secretAgreement(*own, *peer);
  if (!agreement) {
    logDebug("[CNG] deriveSecretKey: FAIL BCryptSecretAgreement 0x" + hex32(0xC000000D));
    return ecckeys::kAgreementFailed;
  }
  // The truncated derivation gives the raw shared X as the secret; deliver copies whatever length
  // the platform returns.
  if (auto derived = platform::cng::deriveKeyTruncate(*agreement)) {
    // The platform layer already gives the X coordinate big-endian: no reversal here.
    deliver(*derived, secret, secretLength);
    platform::cng::wipe(*derived);
    logDebug("[CNG] deriveSecretKey: SUCCESS (TRUNCATE) cbDerived=" + std::to_string(*secretLength));
    return ecckeys::kOk;
  }
  logDebug("[CNG] deriveSecretKey: TRUNCATE not supported, using manual P-256 ECDH");
  // The agreement handle is released before the keys are exported for the own computation.
  agreement.reset();
  std::vector<unsigned char> privateBlob = platform::cng::exportEccPrivateBlob(*own);
  std::vector<unsigned char> publicBlob = platform::cng::exportEccPublicBlob(*peer);
  if (privateBlob.empty() || publicBlob.empty()) {
    platform::cng::wipe(privateBlob);
    logDebug("[CNG] deriveSecretKey: export key failed");
    return ecckeys::kAgreementFailed;
  }
  // Both blobs must state 32-byte coordinates. After that, publicBlob+8 is the peer's X || Y,
  // which is what manualAgreement reads.
  if (blobKeyLength(privateBlob) != kSecretLength || blobKeyLength(publicBlob) != kSecretLength) {
    platform::cng::wipe(privateBlob);
    logDebug("[CNG] deriveSecretKey: unexpected key size");
    return ecckeys::kAgreementFailed;
  }
  bool ok = manualAgreement(privateBlob, publicBlob.data() + 8, secret, secretLength,
                            "[CNG] deriveSecretKey: SUCCESS (manual ECDH) cbDerived=32");
  return ok ? ecckeys::kOk : ecckeys::kAgreementFailed;
}

// 04 || X || Y of the peer: from a SubjectPublicKeyInfo or a certificate, else the first 0x04
// with 64 bytes after it (a raw point).
bool peerPoint(const std::vector<unsigned char>& pubDer, std::vector<unsigned char>& point) {
  // Tries three things in order: a decoded SubjectPublicKeyInfo whose key starts with 0x04, then a
  // certificate's subject key, then a scan of the raw bytes. Only the first 65 bytes of the
  // decoded key are kept.
  auto spki = platform::crypt32::decodeSubjectPublicKeyInfo(pubDer.data(), pubDer.size());
  if (spki && spki->publicKey.size() >= kPointLength && spki->publicKey[0] == 0x04) {
    point.assign(spki->publicKey.begin(), spki->publicKey.begin() + kPointLength);
    return true;
  }
  // A certificate's key is its subject public key, not the first 0x04 byte somewhere inside it.
  if (auto certificate = platform::crypt32::createCertificateContext(pubDer.data(), pubDer.size())) {
    std::vector<unsigned char> bits = certificate->subjectPublicKeyBits();
    if (bits.size() < kPointLength || bits[0] != 0x04) return false;
    point.assign(bits.begin(), bits.begin() + kPointLength);
    return true;
  }
  // The scan returns 65 bytes from the first 0x04 that still has 64 bytes after it. Input shorter
  // than 65 bytes is never scanned.
  for (size_t i = 0; pubDer.size() >= kPointLength && i + kPointLength <= pubDer.size(); ++i) {
    if (pubDer[i] == 0x04) {
      point.assign(pubDer.begin() + i, pubDer.begin() + i + kPointLength);
      return true;
    }
  }
  return false;
}

// Picks the first certificate in the store that carries either private-key property, meaning one
// linked to a key. Returns null when none does.
platform::crypt32::CertificateHandle findLeaf(const platform::crypt32::CertificateStore& store) {
  for (const auto& certificate : store.certificates())
    if (certificate->hasProperty(platform::crypt32::kCertKeyProvInfoPropId) ||
        certificate->hasProperty(platform::crypt32::kCertKeyContextPropId))
      return certificate;
  return nullptr;
}

// point must be the 65-byte uncompressed form, because its X || Y are copied from offset 1 to the
// end. own is used as given. The peer key is imported into the software key storage provider so
// that both keys come from the same key layer.
int32_t agreeWithPfxKey(const KeyHandle& own, const std::vector<unsigned char>& point, unsigned char* secret,
                        uint32_t* secretLength) {
  auto provider = platform::cng::openStorageProvider(platform::cng::kMicrosoftSoftwareKeyStorageProvider);
  if (!provider) {
    logDebug("[CNG] deriveSecretKey: NCryptOpenStorageProvider failed 0x" + hex32(0x80090029));
    return ecckeys::kAgreementFailed;
  }
  std::vector<unsigned char> blob;
  // The public blob header is the ECDH P-256 public magic, then key length 32, each as 4
  // little-endian bytes, followed by X || Y with the 0x04 prefix dropped: 72 bytes in all.
  for (uint32_t word : {platform::cng::kEcdhP256PublicMagic, static_cast<uint32_t>(kSecretLength)})
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(word >> (8 * i)));
  blob.insert(blob.end(), point.begin() + 1, point.end());
  KeyHandle peer = provider->importKey(platform::cng::kEccPublicBlobType, blob.data(), blob.size(), 0);
  if (!peer) {
    logDebug("[CNG] deriveSecretKey: NCryptImportKey peer pub failed 0x" + hex32(0x80090005));
    return ecckeys::kAgreementFailed;
  }
  auto agreement = platform::cng::secretAgreement(*own, *peer);
  if (!agreement) {
    logDebug("[CNG] deriveSecretKey: NCryptSecretAgreement failed 0x" + hex32(0x80090009));
    return ecckeys::kAgreementFailed;
  }
  // Same order as the in-memory path: the truncated platform secret first, and the exported scalar
  // only when truncation is unavailable.
  if (auto derived = platform::cng::deriveKeyTruncate(*agreement)) {
    deliver(*derived, secret, secretLength);
    platform::cng::wipe(*derived);
    logDebug("[CNG] deriveSecretKey: PFX SUCCESS (TRUNCATE) cbDerived=" + std::to_string(*secretLength));
    return ecckeys::kOk;
  }
  logDebug("[CNG] deriveSecretKey: TRUNCATE not supported, using manual P-256 ECDH");
  agreement.reset();
  std::vector<unsigned char> privateBlob = platform::cng::exportEccPrivateBlob(*own);
  if (privateBlob.empty()) {
    logDebug("[CNG] deriveSecretKey: NCryptExportKey ECCPRIVATE failed 0x" + hex32(0x80090029));
    return ecckeys::kAgreementFailed;
  }
  uint32_t keyLength = blobKeyLength(privateBlob);
  // 3 * 32 + 8 = 104 bytes are needed so that d at offset 72 lies fully inside the blob.
  if (keyLength != kSecretLength || privateBlob.size() < 3 * keyLength + 8) {
    platform::cng::wipe(privateBlob);
    logDebug("[CNG] deriveSecretKey: unexpected ECC key size " + std::to_string(keyLength));
    return ecckeys::kAgreementFailed;
  }
  bool ok = manualAgreement(privateBlob, point.data() + 1, secret, secretLength,
                            "[CNG] deriveSecretKey: PFX SUCCESS (manual ECDH) cbDerived=32");
  return ok ? ecckeys::kOk : ecckeys::kAgreementFailed;
}

// The private key of PFX bytes, opened with the password: 0 or 24.
int32_t pfxPrivateKey(const std::vector<unsigned char>& pfx, const char* password, KeyHandle& key) {
  // The password goes to the PFX import both as UTF-16 and as the original UTF-8 text. password
  // must not be null here, since strlen is called on it.
  std::u16string wide = platform::crypt32::utf8ToUtf16(password);
  logDebug("[CNG] deriveSecretKey: pfxBytes.size=" + std::to_string(pfx.size()) +
           " pwdLen=" + std::to_string(std::strlen(password)));
  KeyHandle importedKey;
  platform::cng::ProviderHandle importedProvider;
  auto store = pfxImportCompat(pfx.data(), pfx.size(), wide.c_str(), password, &importedKey, &importedProvider);
  // The UTF-16 copy of the password is cleared as soon as the import returns, whatever its result.
  if (!wide.empty()) OPENSSL_cleanse(&wide[0], wide.size() * sizeof(char16_t));
  if (!store) {
    logDebug("[CNG] deriveSecretKey: pfxImportCompat failed");
    return ecckeys::kAgreementFailed;
  }
  logDebug("[CNG] deriveSecretKey: pfxImportCompat OK");
  // A leaf is required even when the import already gave a key, because that key is used as is and
  // the leaf only serves the acquisition below.
  auto leaf = findLeaf(*store);
  if (!leaf) {
    logDebug("[CNG] deriveSecretKey: leaf cert not found");
    return ecckeys::kAgreementFailed;
  }
  KeyHandle own = importedKey;
  uint32_t keySpec = platform::crypt32::kCertNcryptKeySpec;
  if (!own) {
    using namespace platform::crypt32;
    AcquiredKey acquired;
    // Acquisition is silent, so it never prompts. It first asks for a key-storage-provider key
    // only, then retries allowing one preferred over others.
    if (!acquireCertificatePrivateKey(*leaf, kCryptAcquireOnlyNcryptKeyFlag | kCryptAcquireSilentFlag, acquired) &&
        !acquireCertificatePrivateKey(*leaf, kCryptAcquirePreferNcryptKeyFlag | kCryptAcquireSilentFlag, acquired)) {
      logDebug("[CNG] deriveSecretKey: CryptAcquire failed err=0x" + hex32(0x8009200B));
      return ecckeys::kAgreementFailed;
    }
    own = acquired.key;
    keySpec = acquired.keySpec;
  }
  // An acquisition that reports success but gives no key is still refused.
  if (!own) return ecckeys::kAgreementFailed;
  logDebug("[CNG] deriveSecretKey: acquired spec=" + std::to_string(keySpec));
  // key is written only on success; on failure the caller's handle is left untouched.
  key = std::move(own);
  return ecckeys::kOk;
}

int32_t agreeWithKey(const std::vector<unsigned char>& pubDer, const KeyHandle& own, unsigned char* secret,
                     uint32_t* secretLength) {
  std::vector<unsigned char> point;
  if (!peerPoint(pubDer, point)) {
    logDebug("[CNG] deriveSecretKey: cannot extract peer point from SPKI");
    return ecckeys::kAgreementFailed;
  }
  // Every path that uses a kept or PFX key goes through the provider import of the peer point,
  // even for raw or certificate input.
  return agreeWithPfxKey(own, point, secret, secretLength);
}

int32_t deriveWithPfx(const std::vector<unsigned char>& pubDer, const unsigned char* privateKey,
                      int32_t privateKeyLength, const char* password, unsigned char* secret, uint32_t* secretLength) {
  logDebug("[CNG] deriveSecretKey: PFX path active (NCrypt direct)");
  // privateKey is read here as a file path, not as key bytes. A positive length gives its exact
  // extent; otherwise it must end with a NUL.
  if (privateKey == nullptr) return ecckeys::kAgreementFailed;
  const char* text = reinterpret_cast<const char*>(privateKey);
  std::string path = privateKeyLength > 0 ? std::string(text, static_cast<size_t>(privateKeyLength)) : std::string(text);
  logDebug("[CNG] deriveSecretKey: pfxPath='" + path + "'");
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    logDebug("[CNG] deriveSecretKey: PFX file NOT FOUND");
    return ecckeys::kAgreementFailed;
  }
  // The whole file is read. A file that opens but is empty is refused like a missing one.
  std::vector<unsigned char> pfx((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (pfx.empty()) {
    logDebug("[CNG] deriveSecretKey: PFX empty");
    return ecckeys::kAgreementFailed;
  }
  KeyHandle own;
  int32_t imported = pfxPrivateKey(pfx, password, own);
  // An import failure's code is passed up unchanged.
  if (imported != ecckeys::kOk) return imported;
  return agreeWithKey(pubDer, own, secret, secretLength);
}

}  // namespace

namespace ecckeys {

// A non-empty password selects the PFX path, where privateKey names the PFX file. An empty or null
// password makes privateKey the key material itself (PEM, base64 or DER). The peer key is
// normalized before the output pointers are checked, so an unreadable peer key is reported first.
int32_t deriveSecretKey(unsigned char* secret, uint32_t* secretLength, const unsigned char* peerPublicKey,
                        int32_t peerPublicKeyLength, const unsigned char* privateKey, int32_t privateKeyLength,
                        const char* password) {
  logDebug("[CNG] CryptoECC::deriveSecretKey entered, pubLen=" + std::to_string(peerPublicKeyLength) +
           " privLen=" + std::to_string(privateKeyLength));
  std::vector<unsigned char> pubDer = normalizeToDer(peerPublicKey, peerPublicKeyLength);
  logDebug("[CNG] deriveSecretKey: pubDer.size=" + std::to_string(pubDer.size()));
  if (pubDer.empty()) {
    logDebug("[CNG] deriveSecretKey: FAIL empty pub DER after normalize");
    return kAgreementFailed;
  }
  if (secret == nullptr || secretLength == nullptr) return kAgreementFailed;
  if (password != nullptr && password[0] != '\0')
    return deriveWithPfx(pubDer, privateKey, privateKeyLength, password, secret, secretLength);
  return deriveInMemory(pubDer, privateKey, privateKeyLength, secret, secretLength);
}

int32_t importPfxAgreementKey(const unsigned char* pfx, size_t length, const char* password,
                              platform::cng::KeyHandle& key) {
  // Unlike deriveSecretKey, this needs the PFX bytes and a non-empty password; an empty password
  // is refused outright.
  if (pfx == nullptr || length == 0 || password == nullptr || password[0] == '\0') return kAgreementFailed;
  KeyHandle own;
  int32_t code = pfxPrivateKey(std::vector<unsigned char>(pfx, pfx + length), password, own);
  if (code != kOk) return code;
  // One agreement now, with the key's own point: a key that cannot agree is refused here rather
  // than after a token's answer, and the first agreement's set-up in the crypto library is done
  // before any caller's turn with a token.
  std::vector<unsigned char> blob = platform::cng::exportEccPublicBlob(*own);
  // The exported public blob must be exactly the 8-byte header plus X and Y; anything else is
  // refused before the trial.
  if (blob.size() != 8 + 2 * kSecretLength) return kAgreementFailed;
  // Filled with 0x04, then X || Y are copied over bytes 1 to 64, so only the prefix keeps that
  // value.
  std::vector<unsigned char> point(kPointLength, 0x04);
  std::copy(blob.begin() + 8, blob.end(), point.begin() + 1);
  unsigned char trial[kSecretLength];
  uint32_t trialLength = 0;
  // The trial agreement uses the key's own point, so it goes through the same provider import,
  // agreement and fallback as a real call.
  code = agreeWithPfxKey(own, point, trial, &trialLength);
  // The trial secret is discarded and cleared whether the trial worked or not.
  OPENSSL_cleanse(trial, sizeof trial);
  if (code != kOk) return code;
  key = std::move(own);
  return kOk;
}

int32_t deriveSecretKeyWithKey(unsigned char* secret, uint32_t* secretLength, const unsigned char* peerPublicKey,
                               int32_t peerPublicKeyLength, const platform::cng::KeyHandle& key) {
  logDebug("[CNG] deriveSecretKey: kept client key, pubLen=" + std::to_string(peerPublicKeyLength));
  // Needs a key from importPfxAgreementKey or one like it. A null key is refused before the peer
  // key is normalized.
  if (secret == nullptr || secretLength == nullptr || !key) return kAgreementFailed;
  std::vector<unsigned char> pubDer = normalizeToDer(peerPublicKey, peerPublicKeyLength);
  if (pubDer.empty()) {
    logDebug("[CNG] deriveSecretKey: FAIL empty pub DER after normalize");
    return kAgreementFailed;
  }
  return agreeWithKey(pubDer, key, secret, secretLength);
}

}  // namespace ecckeys
