/*
 * Imports a PFX file into a certificate store. It first tries the platform's import; when that
 * fails, it uses the own PKCS #12 reader, whose certificates go into a memory store and whose key
 * blob goes into the software key storage provider. After a platform import succeeds, a second
 * copy of the key is made with the own reader. Manual parses are cached under a mutex, keyed by
 * SHA-256 over the PFX length, bytes and password, so repeating the same import skips the parse.
 * Two atomics let tests turn off the platform path and count the parses the cache did not answer.
 */
#include "crypto/PfxImportCompat.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/Logging.h"
#include "crypto/CryptoHash.h"
#include "crypto/pkcs12/Pkcs12Compat.h"
#include "platform/cng/KeyBlobs.h"
#include "platform/crypt32/PfxImport.h"

namespace {

using platform::cng::KeyHandle;
using platform::cng::ProviderHandle;
using platform::crypt32::StoreHandle;

constexpr uint32_t kPlatformImportFlags =
    platform::crypt32::kCryptUserKeyset | platform::crypt32::kPkcs12AlwaysCngKsp | platform::crypt32::kCryptExportable;
// Algorithm identifier that CryptoHash::initHash takes for SHA-256.
constexpr int32_t kSha256 = 3;

// Changed and read only through the two testing functions at the end.
std::atomic<bool> platformImportDisabled{false};
std::atomic<int> manualParseCount{0};

// The last manual import. The password is not kept: the cache is keyed by a digest of the PFX
// bytes and the password, so a hit needs both to match.
struct P12ImportCache {
  std::vector<unsigned char> key;  // SHA-256 over both, see cacheKey
  P12ParseResult result;
  // False after a failed parse, or when the digest could not be computed, so an empty key never
  // produces a hit.
  bool valid = false;
};

// Function-local statics are built on first use.
std::mutex& cacheMutex() {
  static std::mutex mutex;
  return mutex;
}

P12ImportCache& cache() {
  static P12ImportCache instance;
  return instance;
}

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", value);
  return text;
}

void wipeBytes(std::vector<unsigned char>& bytes) { platform::cng::wipe(bytes); }

// Length-prefixed so that no split of bytes between the file and the password collides.
std::vector<unsigned char> cacheKey(const unsigned char* pfx, size_t length, const std::string& password) {
  // The length is written as eight big-endian bytes; for example, 300 gives 00 00 00 00 00 00 01
  // 2C.
  unsigned char prefix[8];
  uint64_t n = length;
  for (int i = 7; i >= 0; --i, n >>= 8) prefix[i] = static_cast<unsigned char>(n);
  CryptoHash hash;
  HashContext* context = nullptr;
  // Any hash failure gives an empty key, which manualParse treats as uncacheable.
  if (hash.initHash(kSha256, &context) != 0) return {};
  hash.updateHash(context, prefix, sizeof(prefix));
  hash.updateHash(context, pfx, static_cast<uint32_t>(length));
  hash.updateHash(context, reinterpret_cast<const unsigned char*>(password.data()),
                  static_cast<uint32_t>(password.size()));
  // 64 bytes leaves room for the digest, which is then cut to the length finalHash reports.
  std::vector<unsigned char> digest(64);
  uint32_t digestLength = 0;
  if (hash.finalHash(context, digest.data(), static_cast<uint32_t>(digest.size()), &digestLength) != 0) return {};
  digest.resize(digestLength);
  return digest;
}

StoreHandle platformImport(const unsigned char* pfx, size_t length, const char16_t* password) {
  if (platformImportDisabled.load()) return nullptr;
  StoreHandle store = platform::crypt32::pfxImportCertStore(pfx, length, password, kPlatformImportFlags);
  // When the given password fails, the import is tried once more with an empty password.
  if (!store) store = platform::crypt32::pfxImportCertStore(pfx, length, u"", kPlatformImportFlags);
  return store;
}

KeyHandle importIntoProvider(const ProviderHandle& provider, P12ParseResult& result) {
  return provider->importKey(result.blobType, result.keyBlob.data(), result.keyBlob.size(),
                             platform::cng::kNcryptDoNotFinalizeFlag);
}

// The platform's keys cannot always be exported; a copy read by the own reader always can.
void makeCompanionKey(const unsigned char* pfx, size_t length, const char* passwordUtf8, KeyHandle* key,
                      ProviderHandle* provider) {
  P12ParseResult result;
  if (!pkcs12CompatParse(pfx, length, passwordUtf8, result) || result.keyBlob.empty()) return;
  // The provider is opened only after the parse has produced a key blob. The blob is wiped on each
  // path that follows, whether or not the key was imported.
  ProviderHandle opened = platform::cng::openStorageProvider(platform::cng::kMicrosoftSoftwareKeyStorageProvider);
  if (!opened) {
    wipeBytes(result.keyBlob);
    return;
  }
  KeyHandle imported = importIntoProvider(opened, result);
  wipeBytes(result.keyBlob);
  if (!imported) {
    logDebug("[P12Compat] exportable fallback NCryptImportKey failed 0x" + hex32(0x80090029));
    return;
  }
  *key = imported;
  *provider = opened;
  logDebug("[P12Compat] exportable fallback key created (Win11 compat)");
}

bool manualParse(const unsigned char* pfx, size_t length, const char* passwordUtf8, P12ParseResult& out) {
  // The UTF-8 password is copied only to build the key and is cleansed right after hashing; a null
  // password counts as empty.
  std::string passwordKey = passwordUtf8 ? passwordUtf8 : "";
  std::vector<unsigned char> key = cacheKey(pfx, length, passwordKey);
  if (!passwordKey.empty()) OPENSSL_cleanse(&passwordKey[0], passwordKey.size());
  // The lock covers both the lookup and the parse, so concurrent calls with the same input parse
  // only once.
  std::lock_guard<std::mutex> lock(cacheMutex());
  P12ImportCache& cached = cache();
  // A hit copies the whole cached result into out, key blob included.
  if (cached.valid && !key.empty() && cached.key == key) {
    out = cached.result;
    logDebug("[P12Compat] manual import SUCCESS (cached)");
    return true;
  }
  ++manualParseCount;
  P12ParseResult parsed;
  // A failed parse wipes the old key blob and clears the cache, so the next call parses again.
  if (!pkcs12CompatParse(pfx, length, passwordUtf8, parsed)) {
    logDebug("[P12Compat] manual parse also failed");
    wipeBytes(cached.result.keyBlob);
    cached = P12ImportCache{};
    return false;
  }
  // The previous entry's key blob is wiped before it is replaced. The cache keeps its own copy,
  // while out takes the parsed result.
  wipeBytes(cached.result.keyBlob);
  cached.key = key;
  cached.result = parsed;
  cached.valid = !key.empty();
  out = std::move(parsed);
  return true;
}

StoreHandle manualImport(const unsigned char* pfx, size_t length, const char* passwordUtf8, KeyHandle* key,
                         ProviderHandle* provider) {
  P12ParseResult result;
  if (!manualParse(pfx, length, passwordUtf8, result)) return nullptr;
  StoreHandle store = platform::crypt32::openMemoryStore();
  platform::crypt32::CertificateHandle leaf =
      store->addEncodedCertificate(result.certificate.data(), result.certificate.size());
  // The leaf certificate is required; the other certificates are added without checking each
  // result.
  if (!leaf) {
    wipeBytes(result.keyBlob);
    return nullptr;
  }
  for (const auto& other : result.otherCertificates) store->addEncodedCertificate(other.data(), other.size());
  ProviderHandle opened = platform::cng::openStorageProvider(platform::cng::kMicrosoftSoftwareKeyStorageProvider);
  if (!opened) {
    wipeBytes(result.keyBlob);
    return nullptr;
  }
  KeyHandle imported = importIntoProvider(opened, result);
  wipeBytes(result.keyBlob);
  if (!imported) {
    logDebug("[P12Compat] NCryptImportKey failed 0x" + hex32(0x80090029));
    return nullptr;
  }
  // The certificate shares the key with the caller; the last holder releases it.
  leaf->setKeyContext(imported);
  *key = imported;
  *provider = opened;
  logDebug("[P12Compat] manual import SUCCESS");
  return store;
}

}  // namespace

StoreHandle pfxImportCompat(const unsigned char* pfx, size_t length, const char16_t* password,
                            const char* passwordUtf8, KeyHandle* key, ProviderHandle* provider) {
  // Null output pointers are replaced by locals so that callees can write to them unconditionally.
  // Both outputs start empty, so every failure leaves them empty.
  KeyHandle unusedKey;
  ProviderHandle unusedProvider;
  if (key == nullptr) key = &unusedKey;
  if (provider == nullptr) provider = &unusedProvider;
  key->reset();
  provider->reset();
  if (pfx == nullptr || length == 0) return nullptr;

  StoreHandle store = platformImport(pfx, length, password);
  if (store) {
    // The companion key is added on a best-effort basis: if it cannot be made, the store is still
    // returned and key and provider stay empty.
    makeCompanionKey(pfx, length, passwordUtf8, key, provider);
    return store;
  }
  logDebug("[P12Compat] PFXImportCertStore failed, trying manual parse");
  // The manual path uses only passwordUtf8, while the platform path uses only password.
  return manualImport(pfx, length, passwordUtf8, key, provider);
}

void setPfxPlatformImportDisabledForTesting(bool disabled) { platformImportDisabled.store(disabled); }

int pfxManualParseCountForTesting() { return manualParseCount.load(); }
