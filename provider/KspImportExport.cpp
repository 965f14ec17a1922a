// Key import (public keys kept on the host, AES keys stored on the token, keys encrypted under a
// token RSA key held by the key object) and public-key export.
#include <cstdlib>
#include <cstring>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/core_call.h"
#include "provider/AesUnwrap.h"
#include "provider/KeyBlobs.h"
#include "provider/KspCommon.h"
#include "provider/KspEntries.h"
#include "provider/KspObjects.h"

using platform::inCore;

namespace provider {
namespace {

// An opaque blob starts with this many IV bytes, followed by the wrapped key. A blob of 16 bytes
// or fewer is rejected as NTE_BAD_DATA.
constexpr size_t kOpaqueIvSize = 16;

// Maps a modulus length to the RSA code kept in KspKey::algorithm, for example 2048 to 2. Any
// other length gives 0, which importPublicKey reports as unsupported.
uint32_t rsaCodeForBits(uint32_t bits) {
  switch (bits) {
    case 1024: return 1;
    case 2048: return 2;
    case 3072: return 3;
    case 4096: return 4;
    default: return 0;
  }
}

// Maps a key byte length to the symmetric type code: 16 gives 8, 24 gives 11 and 32 gives 10. Any
// other length gives 0, which callers turn into NTE_NOT_SUPPORTED.
uint32_t symmetricTypeFor(size_t length) {
  switch (length) {
    case 16: return 8;
    case 24: return 11;
    case 32: return 10;
    default: return 0;
  }
}

SECURITY_STATUS importPublicKey(const KspProvider& owner, const RsaPublicBlob& blob, NCRYPT_KEY_HANDLE* key,
                                const char* unsupportedText) {
  uint32_t code = rsaCodeForBits(blob.bits);
  if (code == 0) {
    logError(std::string(unsupportedText) + std::to_string(blob.bits));
    return NTE_NOT_SUPPORTED;
  }
  auto record = std::make_shared<KspKey>();
  record->serial = owner.serial;
  record->publicKey = blob.modulus;
  record->publicExponent = blob.exponent;
  record->bits = blob.bits;
  record->algorithm = code;
  record->finalized = true;
  *key = keys().add(record);
  return ERROR_SUCCESS;
}

// The key record as the core library filled it after storing an AES key on the token.
void storeSymmetricKeyHandle(const KspProvider& owner, const VelqorSymmetricKey& stored, NCRYPT_KEY_HANDLE* key) {
  auto record = std::make_shared<KspKey>();
  record->serial = owner.serial;
  std::memcpy(record->credentialId, stored.credentialId, 16);
  // The length reported by the core library is clamped to the array, so an oversized value cannot
  // read past objectId. The same bound applies to the alias through strnlen when it has no
  // terminator.
  size_t objectLength = std::min<size_t>(stored.objectIdLength, sizeof stored.objectId);
  record->objectId.assign(stored.objectId, stored.objectId + objectLength);
  record->label.assign(stored.alias, strnlen(stored.alias, sizeof stored.alias));
  record->keyUsage = stored.keyUsage;
  record->ownCredential = stored.ownCredential;
  record->algorithm = stored.algorithm;
  record->finalized = true;
  *key = keys().add(record);
}

// Rejects key bytes longer than the struct's key field before anything reaches the token. The core
// library is called with the provider's cached PIN, and any nonzero result becomes NTE_BAD_TYPE.
// On success the handle is built from the fields the core library filled in.
SECURITY_STATUS storeAesKey(const KspProvider& owner, const Bytes& keyBytes, uint32_t type, NCRYPT_KEY_HANDLE* key,
                            const char* failureText) {
  auto stored = std::make_unique<VelqorSymmetricKey>();
  if (keyBytes.size() > sizeof stored->key) return NTE_INVALID_PARAMETER;
  std::memcpy(stored->key, keyBytes.data(), keyBytes.size());
  stored->keyLength = static_cast<uint32_t>(keyBytes.size());
  stored->algorithm = type;
  PinText pin = pinStates().getCachedPin(owner.serial);
  int result = inCore(velqor_importAesKey, owner.serial.c_str(), pin.c_str(), stored.get(), owner.instance);
  ::explicit_bzero(stored->key, sizeof stored->key);
  if (result != 0) {
    logError(failureText);
    return NTE_BAD_TYPE;
  }
  storeSymmetricKeyHandle(owner, *stored, key);
  return ERROR_SUCCESS;
}

SECURITY_STATUS importOpaqueBlob(const KspProvider& owner, const BYTE* data, DWORD size, NCRYPT_KEY_HANDLE* key) {
  logDebug("KSP: BCRYPT_OPAQUE_KEY_BLOB: wrapped key length = " + std::to_string(size));
  // Example: a 48-byte blob gives a 16-byte IV and a 32-byte wrapped key. A 16-byte blob would
  // leave nothing to unwrap.
  if (size <= kOpaqueIvSize) return NTE_BAD_DATA;
  const BYTE* iv = data;
  const BYTE* wrapped = data + kOpaqueIvSize;
  const int wrappedSize = static_cast<int>(size - kOpaqueIvSize);
  Bytes unwrapped;
  // Clears the unwrapped key on every return, including the failure returns below.
  secure::WipeOnExit wipeUnwrapped{&unwrapped};
  uint8_t unwrappingId[16] = {};
  // On success, unwrappingId receives the id of the token key that did the unwrapping, which is
  // used here only for the log.
  if (!unwrapWithTokenAesKeys(owner.serial, owner.instance, wrapped, wrappedSize, iv, static_cast<int>(kOpaqueIvSize),
                              unwrapped, unwrappingId)) {
    logError("KSP: Failed to unwrap BCRYPT_OPAQUE_KEY_BLOB with any available KEK");
    return NTE_BAD_KEY;
  }
  logDebug("KSP: Successfully unwrapped key with KEK: " + hexText(unwrappingId, 16));
  // A 16-byte result gets type 8 and every other length gets type 10. The result is then stored on
  // the token like a key data blob.
  uint32_t type = unwrapped.size() == 16 ? 8 : 10;
  SECURITY_STATUS status =
      storeAesKey(owner, unwrapped, type, key, "KSP: Import of unwrapped AES key failed");
  if (status == ERROR_SUCCESS) logDebug("KSP: BCRYPT_OPAQUE_KEY_BLOB imported successfully");
  return status;
}

// Parses the blob into raw key bytes, which are wiped on exit. Only 16, 24 or 32 bytes are
// accepted. The key is then stored on the token, not kept on the host.
SECURITY_STATUS importKeyDataBlob(const KspProvider& owner, const BYTE* data, DWORD size, NCRYPT_KEY_HANDLE* key) {
  std::optional<Bytes> parsed = parseKeyDataBlob(data, size);
  if (!parsed) return NTE_BAD_DATA;
  Bytes keyBytes = std::move(*parsed);
  secure::WipeOnExit wipeKey{&keyBytes};
  uint32_t type = symmetricTypeFor(keyBytes.size());
  if (type == 0) {
    logError("KSP: Unsupported key size for BCRYPT_KEY_DATA_BLOB: " + std::to_string(keyBytes.size()));
    return NTE_NOT_SUPPORTED;
  }
  SECURITY_STATUS status = storeAesKey(owner, keyBytes, type, key, "KSP: BCRYPT_KEY_DATA_BLOB import failed");
  if (status == ERROR_SUCCESS) logDebug("KSP: BCRYPT_KEY_DATA_BLOB imported successfully (AES)");
  return status;
}

// Decrypts the blob on the token with the import key's credential, using the import key's serial
// and cached PIN rather than the provider's. The resulting key bytes stay on the host in
// symmetricKey. The new record has no credential id, so operations on it use the host-held bytes.
SECURITY_STATUS importEncryptedKey(const KspProvider& owner, const KspKey& importKey, const BYTE* data, DWORD size,
                                   NCRYPT_KEY_HANDLE* key) {
  KeySnapshot unwrapping;
  snapshotKey(importKey, unwrapping);
  logDebug("KSP: Input key id : " + hexText(unwrapping.credentialId, 16));
  unsigned char* plain = nullptr;
  int plainLength = 0;
  int result;
  {
    PinText pin = pinStates().getCachedPin(unwrapping.serial);
    result = inCore(velqor_decrypt, unwrapping.serial.c_str(), unwrapping.credentialId, pin.c_str(), data,
                    static_cast<int>(size), &plain, &plainLength, unwrapping.ownCredential, owner.instance);
  }
  Bytes keyBytes;
  secure::WipeOnExit wipeKey{&keyBytes};
  // The buffer is released with delete[] whenever the core library set it, even on failure. Its
  // reported length is wiped first, and a length of zero or less wipes nothing.
  if (plain) {
    if (result == 0 && plainLength > 0) keyBytes.assign(plain, plain + plainLength);
    ::explicit_bzero(plain, plainLength > 0 ? static_cast<size_t>(plainLength) : 0);
    delete[] plain;
  }
  if (result != 0) {
    logError("KSP: Encrypted key decryption failed");
    return NTE_BAD_DATA;
  }
  uint32_t type = symmetricTypeFor(keyBytes.size());
  if (type == 0) {
    logError("KSP: Unsupported decrypted key length: " + std::to_string(keyBytes.size()));
    return NTE_NOT_SUPPORTED;
  }
  auto record = std::make_shared<KspKey>();
  record->serial = unwrapping.serial;
  // The copy held by the record is wiped by the KspKey destructor, and the local bytes by
  // WipeOnExit.
  record->symmetricKey = keyBytes;
  record->algorithm = type;
  record->finalized = true;
  *key = keys().add(record);
  logDebug("KSP: Encrypted key imported successfully");
  return ERROR_SUCCESS;
}

}  // namespace

SECURITY_STATUS KSPImportKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE importKey, LPCWSTR blobType,
                             NCryptBufferDesc*, NCRYPT_KEY_HANDLE* key, BYTE* data, DWORD dataSize, DWORD) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPImportKey");
    std::shared_ptr<KspProvider> owner = providers().find(provider);
    if (!owner) return NTE_INVALID_HANDLE;
    // The provider is checked before the arguments, and the import key only when a nonzero handle
    // is given. A stale import key handle is therefore reported even for public blobs that never
    // use it.
    if (!blobType || !key || !data || dataSize == 0) return NTE_INVALID_PARAMETER;
    std::shared_ptr<KspKey> unwrapping;
    if (importKey != 0) {
      unwrapping = keys().find(importKey);
      if (!unwrapping) return NTE_INVALID_HANDLE;
    }
    if (sameWide(blobType, u"RSAPUBLICBLOB") || sameWide(blobType, u"PUBLICBLOB")) {
      std::optional<RsaPublicBlob> blob = parseCngRsaPublicBlob(data, dataSize);
      if (!blob) return NTE_BAD_DATA;
      SECURITY_STATUS status = importPublicKey(*owner, *blob, key, "KSP: Unsupported RSA key size: ");
      if (status == ERROR_SUCCESS) logDebug("KSP: RSA public key imported, bits=" + std::to_string(blob->bits));
      return status;
    }
    if (sameWide(blobType, u"OpaqueKeyBlob")) return importOpaqueBlob(*owner, data, dataSize, key);
    if (sameWide(blobType, u"KeyDataBlob")) return importKeyDataBlob(*owner, data, dataSize, key);
    if (sameWide(blobType, u"CAPIPUBLICBLOB")) {
      std::optional<RsaPublicBlob> blob = parseCapiRsaPublicBlob(data, dataSize);
      if (!blob) return NTE_BAD_DATA;
      logDebug("KSP: Public exponent : " + hexText(blob->exponent.data(), blob->exponent.size()));
      SECURITY_STATUS status = importPublicKey(*owner, *blob, key, "KSP: Unsupported RSA key size: ");
      if (status == ERROR_SUCCESS) logDebug("KSP: Legacy RSA public key imported successfully");
      return status;
    }
    // This flag only chooses the error when there is no import key. With an import key, any
    // unmatched blob type name is decrypted as an encrypted key.
    const bool encryptedType = sameWide(blobType, u"OpaqueTransport") || sameWide(blobType, u"PKCS8_PRIVATEKEY");
    if (!unwrapping) {
      if (encryptedType) {
        logError("KSP: Encrypted key import requires import key handle");
        return NTE_BAD_KEY;
      }
      logError("KSP: Unsupported blob type for import");
      return NTE_NOT_SUPPORTED;
    }
    return importEncryptedKey(*owner, *unwrapping, data, dataSize, key);
  });
}

SECURITY_STATUS KSPExportKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE, LPCWSTR blobType,
                             NCryptBufferDesc*, BYTE* output, DWORD outputSize, DWORD* resultSize, DWORD) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPExportKey");
    std::shared_ptr<KspProvider> owner = providers().find(provider);
    if (!owner) return NTE_INVALID_HANDLE;
    if (!key || !blobType || !resultSize) return NTE_INVALID_PARAMETER;
    std::shared_ptr<KspKey> record = keys().find(key);
    if (!record) return NTE_INVALID_HANDLE;
    // Private blob types are refused before the key is read. EC keys and keys holding host
    // symmetric bytes are refused after the snapshot.
    if (sameWide(blobType, u"PRIVATEBLOB") || sameWide(blobType, u"CAPIPRIVATEBLOB")) return NTE_NOT_SUPPORTED;
    const bool cng = sameWide(blobType, u"RSAPUBLICBLOB") || sameWide(blobType, u"PUBLICBLOB");
    if (!cng && !sameWide(blobType, u"CAPIPUBLICBLOB")) {
      logError("KSP: Unsupported blob type for export");
      return NTE_NOT_SUPPORTED;
    }
    KeySnapshot snapshot;
    snapshotKey(*record, snapshot);
    if (isEcAlgorithm(static_cast<int32_t>(snapshot.algorithm)) || snapshot.symmetric()) return NTE_NOT_SUPPORTED;
    // A token key can be opened without its public key. In that case the key pair list is searched
    // for the matching credential id. The bytes found are cached back into the record under its
    // mutex, so later exports skip the token call.
    if (snapshot.publicKey.empty()) {
      std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, snapshot.serial.c_str(), owner->instance);
      for (const VelqorKeyPair& pair : pairs) {
        if (std::memcmp(pair.credentialId, snapshot.credentialId, 16) != 0) continue;
        size_t length = std::min<size_t>(pair.publicKeyLength, sizeof pair.publicKey);
        snapshot.publicKey.assign(pair.publicKey, pair.publicKey + length);
        std::lock_guard<std::mutex> hold(record->mutex);
        record->publicKey = snapshot.publicKey;
        break;
      }
    }
    if (snapshot.publicKey.empty()) {
      logError("KSP: No public key data available for export");
      return NTE_BAD_KEY;
    }
    // An empty publicExponent is taken to mean 65537. Any failure to form the blob is reported as
    // NTE_BAD_KEY.
    std::optional<RsaPublicBlob> blob = rsaBlobFor(snapshot.publicKey, snapshot.publicExponent, snapshot.bits);
    if (!blob) return NTE_BAD_KEY;
    Bytes out;
    if (cng) {
      out = writeCngRsaPublicBlob(*blob);
    } else if (!writeCapiRsaPublicBlob(*blob, out)) {
      return NTE_BAD_KEY;
    }
    SECURITY_STATUS status = answerProperty(out.data(), static_cast<DWORD>(out.size()), output, outputSize, resultSize);
    // Logged only when a buffer was given, so a call with no output buffer leaves no export entry.
    if (cng && status == ERROR_SUCCESS && output) {
      logDebug("KSP: Public key exported, bits=" + std::to_string(blob->bits));
    }
    return status;
  });
}

}  // namespace provider
