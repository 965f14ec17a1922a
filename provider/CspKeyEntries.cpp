// CryptoAPI key objects: the container's key pair, new key pairs on the token, key parameters,
// public-key export and the key imports.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/core_call.h"
#include "platform/wintypes/Ncrypt.h"
#include "provider/AesUnwrap.h"
#include "provider/CspEntries.h"
#include "provider/CspObjects.h"
#include "provider/KeyBlobs.h"
#include "provider/KeyEncoding.h"
#include "provider/KspCommon.h"

using platform::inCore;

namespace provider {

// Like the hash registry, this one is never deleted, so it stays usable during static destruction.
HandleRegistry<CspKey>& cspKeys() {
  static auto* registry = new HandleRegistry<CspKey>();
  return *registry;
}

// Uses the same checks as findHash: an unknown context gives NTE_BAD_UID, a zero key handle gives
// NTE_BAD_KEY, and an unknown key handle gives NTE_BAD_UID. The key is not tied to the context.
BOOL findKey(HCRYPTPROV handle, HCRYPTKEY keyHandle, std::shared_ptr<CspContext>& context,
             std::shared_ptr<CspKey>& key) {
  context = cspContexts().find(handle);
  if (!context) return failWith(NTE_BAD_UID);
  if (!keyHandle) return failWith(NTE_BAD_KEY);
  key = cspKeys().find(keyHandle);
  if (!key) return failWith(NTE_BAD_UID);
  return TRUE;
}

// Returns the token's result code, where 0 means success. plain is cleared first and filled only
// on success with a positive length. The output buffer the core call allocates is owned here, so
// it is wiped and freed with delete[] whatever the result.
int tokenDecrypt(const CspContext& context, const CspKey& key, const Bytes& cipher, Bytes& plain) {
  unsigned char* output = nullptr;
  int outputLength = 0;
  int result;
  {
    PinText pin = pinStates().getCachedPin(context.serial);
    result = inCore(velqor_decrypt, context.serial.c_str(), key.credentialId, pin.c_str(), cipher.data(),
                    static_cast<int>(cipher.size()), &output, &outputLength, key.ownCredential, context.instance);
  }
  plain.clear();
  if (output) {
    if (result == 0 && outputLength > 0) plain.assign(output, output + outputLength);
    ::explicit_bzero(output, outputLength > 0 ? static_cast<size_t>(outputLength) : 0);
    delete[] output;
  }
  return result;
}

namespace {

// This is the size of a BLOBHEADER: the type byte, version byte, reserved WORD and ALG_ID.
constexpr size_t kBlobHeaderSize = 8;
constexpr size_t kMinimumBlobSize = 12;  // BLOBHEADER and the DWORD behind it
// BLOBHEADER (8 bytes) plus RSAPUBKEY (12 bytes), after which the modulus starts.
constexpr size_t kPublicBlobHeaderSize = 20;
// This equals an AES-256 key, the longest session key accepted.
constexpr size_t kMaxSessionKey = 32;
constexpr size_t kWrapIvSize = 16;
// Token result codes that importSimpleBlob treats as possibly caused by the PIN, so it makes no
// second decryption attempt.
constexpr int kSsoExpired = 49;
constexpr int kTimeMismatch = 48;

// keyUsage uses 1 for signing, 2 for decryption and 3 for both, which matches the values CPGenKey
// stores.
bool canSign(uint32_t usage) { return usage == 1 || usage == 3; }
bool canDecrypt(uint32_t usage) { return usage == 2 || usage == 3; }

// Maps an RSA size to the token's algorithm code, with 0 meaning unsupported. For example, 2048
// maps to 2, the only code exportPublicKeyBlob accepts.
uint32_t rsaCodeForBits(uint32_t bits) {
  switch (bits) {
    case 1024: return 1;
    case 2048: return 2;
    case 3072: return 3;
    case 4096: return 4;
    default: return 0;
  }
}

// strnlen stops at the field's capacity, so an unterminated fixed-size label is never read past
// its end.
std::string labelOf(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

// Builds a handle-side copy of a token key pair. The object ID and public key are clamped to their
// arrays' capacity, and bits comes from the token algorithm code rather than from the public key.
std::shared_ptr<CspKey> keyFromPair(const CspContext& context, const VelqorKeyPair& pair, ALG_ID algId) {
  auto key = std::make_shared<CspKey>();
  key->serial = context.serial;
  std::memcpy(key->credentialId, pair.credentialId, 16);
  key->algId = algId;
  key->keyUsage = pair.keyUsage;
  key->objectId.assign(pair.objectId, pair.objectId + std::min<size_t>(pair.objectIdLength, sizeof pair.objectId));
  key->label = labelOf(pair.label, sizeof pair.label);
  key->bits = keyBitsForAlgorithm(static_cast<int32_t>(pair.algorithm));
  key->ownCredential = pair.ownCredential;
  key->publicKey.assign(pair.publicKey,
                        pair.publicKey + std::min<size_t>(pair.publicKeyLength, sizeof pair.publicKey));
  return key;
}

// Copies only identity and usage from the token record, never the key bytes. bits is left at its
// default.
std::shared_ptr<CspKey> keyFromSymmetric(const CspContext& context, const VelqorSymmetricKey& stored, ALG_ID algId) {
  auto key = std::make_shared<CspKey>();
  key->serial = context.serial;
  std::memcpy(key->credentialId, stored.credentialId, 16);
  key->objectId.assign(stored.objectId,
                       stored.objectId + std::min<size_t>(stored.objectIdLength, sizeof stored.objectId));
  key->label = labelOf(stored.alias, sizeof stored.alias);
  key->keyUsage = stored.keyUsage;
  key->ownCredential = stored.ownCredential;
  key->algId = algId;
  return key;
}

// room is saved first because answerParameter may rewrite *length. Only a too-small real buffer is
// logged, with "4" appended to the caller's text.
BOOL answerKeyDword(DWORD value, BYTE* data, DWORD* length, const char* shortText) {
  DWORD room = *length;
  BOOL result = answerParameter(&value, 4, data, length);
  if (!result && data && room < 4) logError(std::string(shortText) + "4");
  return result;
}

// Initialises the device and lists its certificates. The first certificate whose non-empty label
// equals the key's label, or whose object ID matches a non-empty key object ID, is returned. The
// size is clamped to the certificate array.
BOOL keyCertificate(const CspContext& context, const CspKey& key, BYTE* data, DWORD* length) {
  inCore(velqor_initDevice, context.serial.c_str(), true, context.instance);
  std::vector<VelqorCertificate> certificates =
      inCore(velqor_getCertificateList, context.serial.c_str(), context.instance);
  for (const VelqorCertificate& certificate : certificates) {
    std::string label = labelOf(certificate.label, sizeof certificate.label);
    bool sameObject = !key.objectId.empty() && certificate.objectIdLength == key.objectId.size() &&
                      std::memcmp(certificate.objectId, key.objectId.data(), key.objectId.size()) == 0;
    if (!(!label.empty() && label == key.label) && !sameObject) continue;
    DWORD size = static_cast<DWORD>(std::min<size_t>(certificate.certificateLength, sizeof certificate.certificate));
    DWORD room = *length;
    BOOL result = answerParameter(certificate.certificate, size, data, length);
    if (!result && data && room < size) {
      logError("CPGetKeyParam - Output buffer length for certificate not enough : " + std::to_string(room));
    }
    return result;
  }
  logError("CPGetKeyParam - Certificate not found");
  return failWith(NTE_NOT_FOUND);
}

// Only works for RSA-2048: with a 256-byte modulus the blob is 20 + 256 = 276 bytes. With null
// data, *length is set to 276 and TRUE is returned. A smaller buffer gets the size plus
// ERROR_MORE_DATA. The last key pair with a matching credential ID is used.
BOOL exportPublicKeyBlob(const CspContext& context, const CspKey& key, BYTE* data, DWORD* length) {
  std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, context.serial.c_str(), context.instance);
  const VelqorKeyPair* found = nullptr;
  for (const VelqorKeyPair& pair : pairs) {
    if (std::memcmp(pair.credentialId, key.credentialId, 16) == 0) found = &pair;
  }
  // Only RSA-2048 key pairs are exported, as the provider has always offered.
  if (!found || found->algorithm != 2) return failWith(NTE_BAD_KEY);
  Bytes held(found->publicKey, found->publicKey + std::min<size_t>(found->publicKeyLength, sizeof found->publicKey));
  RsaPublicNumbers numbers;
  // The exponent must fit the DWORD pubexp field, and the modulus must fit 256 bytes.
  if (!rsaPublicNumbers(held, numbers) || numbers.exponent.size() > 4) return failWith(NTE_BAD_KEY);
  const size_t modulusSize = keyBitsForAlgorithm(2) / 8;
  if (numbers.modulus.size() > modulusSize) return failWith(NTE_BAD_KEY);
  const DWORD size = static_cast<DWORD>(kPublicBlobHeaderSize + modulusSize);
  if (!data) {
    *length = size;
    logDebug("Emport public key more data required");
    return TRUE;
  }
  if (*length < size) {
    *length = size;
    return failWith(ERROR_MORE_DATA);
  }
  logDebug("key usage : " + std::to_string(key.algId));
  uint32_t exponent = 0;
  // The exponent bytes are big-endian, so 01 00 01 becomes 65537.
  for (uint8_t byte : numbers.exponent) exponent = (exponent << 8) | byte;
  // The blob is version 2 with a zero reserved field, and aiKeyAlg is whatever ALG_ID the handle
  // carries.
  BLOBHEADER header{PUBLICKEYBLOB, 2, 0, key.algId};
  RSAPUBKEY rsa{RSA1_MAGIC, static_cast<DWORD>(modulusSize * 8), exponent};
  std::memcpy(data, &header, sizeof header);
  std::memcpy(data + sizeof header, &rsa, sizeof rsa);
  // The modulus little-endian, padded to its full size.
  BYTE* modulus = data + kPublicBlobHeaderSize;
  std::memset(modulus, 0, modulusSize);
  // The big-endian modulus is reversed into the zeroed field. A 255-byte modulus therefore leaves
  // the last, most significant byte 0.
  std::reverse_copy(numbers.modulus.begin(), numbers.modulus.end(), modulus);
  *length = size;
  return TRUE;
}

// A session key of the given type has exactly the type's length.
size_t sessionKeyLengthOf(ALG_ID type) {
  switch (type) {
    case kSessionAes128: return 16;
    case kSessionAes256: return 32;
    case kSessionTripleDes: return 24;
    default: return 0;
  }
}

// Maps a CryptoAPI ALG_ID to the internal session-key type, with 0 meaning unsupported.
ALG_ID sessionTypeOf(ALG_ID algorithm) {
  switch (algorithm) {
    case CALG_3DES: return kSessionTripleDes;
    case CALG_AES_128: return kSessionAes128;
    case CALG_AES_256: return kSessionAes256;
    default: return 0;
  }
}

// The unwrap key is found by handle alone, without a context check. The ciphertext is everything
// after the 12-byte header, and CPImportKey guarantees at least one byte of it. Only AES-128,
// AES-256 and 3DES session keys are accepted.
BOOL importSimpleBlob(const CspContext& context, const BLOBHEADER& header, const BYTE* blob, DWORD size,
                      HCRYPTKEY unwrapHandle, HCRYPTKEY* out) {
  if (!unwrapHandle) {
    logError("SIMPLEBLOB requires public key handle");
    return failWith(NTE_BAD_TYPE);
  }
  std::shared_ptr<CspKey> unwrapping = cspKeys().find(unwrapHandle);
  if (!unwrapping) return failWith(NTE_BAD_UID);
  logDebug("Input key id : " + hexText(unwrapping->credentialId, 16));
  const ALG_ID type = sessionTypeOf(header.aiKeyAlg);
  if (type == 0) {
    logError("Unsupported algorithm for SIMPLEBLOB: " + std::to_string(header.aiKeyAlg));
    return failWith(NTE_BAD_ALGID);
  }
  Bytes cipher(blob + kMinimumBlobSize, blob + size);
  // SIMPLEBLOB stores the encrypted key little-endian, so it is reversed before being handed to
  // the token.
  std::reverse(cipher.begin(), cipher.end());
  Bytes plain;
  // The plaintext is wiped on every return path. sessionKey keeps its own copy.
  secure::WipeOnExit wipePlain{&plain};
  int result = tokenDecrypt(context, *unwrapping, cipher, plain);
  if (result != 0) {
    logError("SIMPLEBLOB decryption failed");
    // The blob's own byte order is tried once more only when the PIN cannot have been the cause:
    // one import never costs two PIN tries.
    const bool pinMayHaveFailed =
        result == kSsoExpired || result == kTimeMismatch || !pinStates().isPinValidated(context.serial);
    if (pinMayHaveFailed) return failWith(NTE_BAD_DATA);
    std::reverse(cipher.begin(), cipher.end());
    result = tokenDecrypt(context, *unwrapping, cipher, plain);
    if (result != 0) {
      logError("SIMPLEBLOB decryption failed");
      return failWith(NTE_BAD_DATA);
    }
  }
  // The length must match the type exactly: 16 bytes for AES-128, 32 for AES-256 and 24 for 3DES.
  if (plain.size() > kMaxSessionKey || plain.size() != sessionKeyLengthOf(type)) {
    logError("SIMPLEBLOB key length does not fit its algorithm: " + std::to_string(plain.size()));
    return failWith(NTE_BAD_DATA);
  }
  // The session key lives only in this host object. No token credential is attached, so the logged
  // ID is the default one.
  auto key = std::make_shared<CspKey>();
  key->serial = context.serial;
  key->algId = type;
  key->sessionKey = plain;
  key->bits = static_cast<uint32_t>(plain.size() * 8);
  logDebug("Output key id : " + hexText(key->credentialId, 16));
  logDebug("SIMPLEBLOB imported successfully (AES)");
  *out = cspKeys().add(key);
  return TRUE;
}

// CPImportKey guarantees at least 13 bytes, so the 4-byte magic at offset 8 is always readable.
// Only 1024-, 2048-, 3072- and 4096-bit moduli pass. algId is then set to the token code (2048
// gives 2) rather than to a CALG value.
BOOL importPublicKeyBlob(const CspContext& context, const BYTE* blob, DWORD size, HCRYPTKEY* out) {
  RSAPUBKEY rsa;
  std::memcpy(&rsa, blob + kBlobHeaderSize, 4);  // the magic; the rest is read once the size is known
  if (rsa.magic != RSA1_MAGIC) return failWith(NTE_BAD_DATA);
  std::optional<RsaPublicBlob> parsed = parseCapiRsaPublicBlob(blob, size);
  if (!parsed) return failWith(NTE_BAD_DATA);
  uint32_t code = rsaCodeForBits(parsed->bits);
  if (code == 0) {
    logError("Unsupported RSA key size");
    return failWith(NTE_BAD_DATA);
  }
  // The whole 32-bit exponent is kept, so a key with an exponent above three bytes stays itself.
  logDebug("Public exponent : " + hexText(parsed->exponent.data(), parsed->exponent.size()));
  auto key = std::make_shared<CspKey>();
  key->serial = context.serial;
  key->publicKey = encodeRsaPublicKeyInfo(parsed->modulus, parsed->exponent);
  key->algId = code;
  key->bits = parsed->bits;
  logDebug("PUBLICKEYBLOB imported successfully");
  *out = cspKeys().add(key);
  return TRUE;
}

// The caller must pass 16 or 32 bytes. Anything other than CALG_AES_128 is recorded as AES-256.
// The key bytes are wiped after the token call whatever its result, and the new handle refers to
// the token key by identity only.
BOOL storeAesKey(const CspContext& context, const Bytes& keyBytes, ALG_ID algorithm, HCRYPTKEY* out,
                 const char* failureText) {
  auto stored = std::make_unique<VelqorSymmetricKey>();
  std::memcpy(stored->key, keyBytes.data(), keyBytes.size());
  stored->keyLength = static_cast<uint32_t>(keyBytes.size());
  stored->algorithm = algorithm == CALG_AES_128 ? kSessionAes128 : kSessionAes256;
  int result;
  {
    PinText pin = pinStates().getCachedPin(context.serial);
    result = inCore(velqor_importAesKey, context.serial.c_str(), pin.c_str(), stored.get(), context.instance);
  }
  ::explicit_bzero(stored->key, sizeof stored->key);
  if (result != 0) {
    logError(failureText);
    return failWith(NTE_BAD_TYPE);
  }
  *out = cspKeys().add(keyFromSymmetric(context, *stored, algorithm));
  return TRUE;
}

// Returns 0 for any algorithm other than AES-128 or AES-256.
size_t aesKeyLengthOf(ALG_ID algorithm) {
  return algorithm == CALG_AES_128 ? 16 : algorithm == CALG_AES_256 ? 32 : 0;
}

// The blob is BLOBHEADER, a DWORD length, then the raw key. Both the declared length and the bytes
// present must match, so an AES-128 blob is exactly 12 + 16 = 28 bytes.
BOOL importPlainTextKeyBlob(const CspContext& context, const BLOBHEADER& header, const BYTE* blob, DWORD size,
                            HCRYPTKEY* out) {
  const size_t wanted = aesKeyLengthOf(header.aiKeyAlg);
  if (wanted == 0) {
    logError("Unsupported algorithm for PLAINTEXTKEYBLOB: " + std::to_string(header.aiKeyAlg));
    return failWith(NTE_BAD_ALGID);
  }
  DWORD declared;
  std::memcpy(&declared, blob + kBlobHeaderSize, 4);
  // size is at least 13 here, so the subtraction cannot wrap.
  if (declared != wanted || size - kMinimumBlobSize != wanted) return failWith(NTE_BAD_DATA);
  Bytes keyBytes(blob + kMinimumBlobSize, blob + size);
  secure::WipeOnExit wipeKey{&keyBytes};
  if (!storeAesKey(context, keyBytes, header.aiKeyAlg, out, "PLAINTEXTKEYBLOB import failed")) return FALSE;
  logDebug("PLAINTEXTKEYBLOB imported successfully (AES)");
  return TRUE;
}

// BLOBHEADER, a 16-byte IV, then the key encrypted in CBC mode under an AES key of the token.
BOOL importSymmetricWrapKeyBlob(const CspContext& context, const BLOBHEADER& header, const BYTE* blob, DWORD size,
                                HCRYPTKEY* out) {
  // The size check leaves at least one wrapped byte. unwrapWithTokenAesKeys tries the token's AES
  // keys and reports which one succeeded in unwrappingId.
  const size_t wanted = aesKeyLengthOf(header.aiKeyAlg);
  if (wanted == 0) return failWith(NTE_BAD_ALGID);
  if (size <= kBlobHeaderSize + kWrapIvSize) return failWith(NTE_BAD_DATA);
  const BYTE* iv = blob + kBlobHeaderSize;
  const BYTE* wrapped = iv + kWrapIvSize;
  const int wrappedSize = static_cast<int>(size - kBlobHeaderSize - kWrapIvSize);
  logDebug("SYMMETRICWRAPKEYBLOB: wrapped key length = " + std::to_string(wrappedSize));
  Bytes unwrapped;
  secure::WipeOnExit wipeUnwrapped{&unwrapped};
  uint8_t unwrappingId[16] = {};
  if (!unwrapWithTokenAesKeys(context.serial, context.instance, wrapped, wrappedSize, iv,
                              static_cast<int>(kWrapIvSize), unwrapped, unwrappingId)) {
    logError("Failed to unwrap SYMMETRICWRAPKEYBLOB with any available KEK");
    return failWith(NTE_BAD_KEY);
  }
  logDebug("Successfully unwrapped key with KEK: " + hexText(unwrappingId, 16));
  // A wrong unwrapped length is rejected before anything is stored on the token.
  if (unwrapped.size() != wanted) return failWith(NTE_BAD_DATA);
  if (!storeAesKey(context, unwrapped, header.aiKeyAlg, out, "Import of unwrapped AES key failed")) return FALSE;
  logDebug("SYMMETRICWRAPKEYBLOB imported successfully");
  return TRUE;
}

}  // namespace

// Each call registers a new handle. When the container name is set, only pairs whose hex
// credential ID equals it count. The first counting pair with a fitting usage wins: AT_SIGNATURE
// needs usage 1 or 3, and AT_KEYEXCHANGE needs 2 or 3. Any other keySpec ends in NTE_BAD_KEY.
BOOL CPGetUserKey(HCRYPTPROV handle, DWORD keySpec, HCRYPTKEY* out) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPGetUserKey");
    // A null out or zero handle is reported as NTE_BAD_KEY, not as an invalid parameter.
    if (!out || !handle) return failWith(NTE_BAD_KEY);
    std::shared_ptr<CspContext> context = cspContexts().find(handle);
    if (!context) return failWith(NTE_BAD_UID);
    logDebug("CPGetUserKey -> dwKeySpec : " + std::to_string(keySpec));
    std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, context->serial.c_str(), context->instance);
    if (pairs.empty()) return failWith(NTE_NO_KEY);
    logDebug("CPGetUserKey - Container name : " + context->containerName);
    for (const VelqorKeyPair& pair : pairs) {
      if (!context->containerName.empty() && hexText(pair.credentialId, 16) != context->containerName) continue;
      ALG_ID algId = 0;
      if (keySpec == AT_SIGNATURE && canSign(pair.keyUsage)) {
        logDebug("Sign key found");
        algId = isEcAlgorithm(static_cast<int32_t>(pair.algorithm)) ? 0x2200u : CALG_RSA_SIGN;
      } else if (keySpec == AT_KEYEXCHANGE && canDecrypt(pair.keyUsage)) {
        logDebug("Encryption key found");
        algId = CALG_RSA_KEYX;
      } else {
        continue;
      }
      logDebug("CPGetUserKey - return key algorithm : " + std::to_string(algId));
      *out = cspKeys().add(keyFromPair(*context, pair, algId));
      return TRUE;
    }
    logDebug("Requested key in Get user key not found");
    return failWith(NTE_BAD_KEY);
  });
}

// Only CALG_RSA_SIGN (usage 1) and CALG_RSA_KEYX (usage 2) are accepted. The size comes from the
// upper 16 bits of flags, so 0x0C000000 gives 3072 bits and code 3. The PIN is ensured before
// generation, and *out stays 0 on every failure.
BOOL CPGenKey(HCRYPTPROV handle, ALG_ID algorithm, DWORD flags, HCRYPTKEY* out) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPGenKey");
    if (!out) return failWith(ERROR_INVALID_PARAMETER);
    *out = 0;
    std::shared_ptr<CspContext> context = cspContexts().find(handle);
    if (!context) {
      logError("Invalid CSP context");
      return failWith(NTE_BAD_UID);
    }
    uint32_t usage;
    if (algorithm == CALG_RSA_SIGN) {
      logDebug("rsa sign");
      usage = 1;
    } else if (algorithm == CALG_RSA_KEYX) {
      logDebug("key exhange");
      usage = 2;
    } else {
      logError("Unsupported algorithm" + std::to_string(algorithm));
      return failWith(NTE_BAD_ALGID);
    }
    uint32_t code = rsaCodeForBits(flags >> 16);
    if (code == 0) code = 2;  // an unlisted size (0 included) generates RSA-2048
    if (!ensureCspPin(*context)) return FALSE;
    auto pair = std::make_unique<VelqorKeyPair>();
    pair->keyUsage = usage;
    pair->algorithm = code;
    int result;
    {
      PinText pin = pinStates().getCachedPin(context->serial);
      result = inCore(velqor_generateKeyPair, context->serial.c_str(), pin.c_str(), pair.get(), context->instance);
    }
    if (result != 0) {
      logError("RSA Keypair Generation Failed, code=" + std::to_string(result));
      // Any nonzero token result is reported with this one error.
      return failWith(NTE_TOKEN_KEYSET_STORAGE_FULL);
    }
    pair->keyUsage = usage;
    pair->algorithm = code;  // the size asked for, whatever the record came back with
    std::shared_ptr<CspKey> key = keyFromPair(*context, *pair, algorithm);
    logDebug("Key generated successfully, Algid=" + std::to_string(algorithm) + " bits=" + std::to_string(key->bits));
    *out = cspKeys().add(key);
    return TRUE;
  });
}

// Flags are ignored. KP_PERMISSIONS reports CRYPT_DECRYPT only for usage 2 or 3. KP_BLOCKLEN and
// KP_KEYLEN both report the bit length. KP_CERTIFICATE queries the token each time.
BOOL CPGetKeyParam(HCRYPTPROV handle, HCRYPTKEY keyHandle, DWORD param, BYTE* data, DWORD* length, DWORD) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPGetKeyParam");
    std::shared_ptr<CspContext> context;
    std::shared_ptr<CspKey> key;
    if (!findKey(handle, keyHandle, context, key)) return FALSE;
    if (!length) return failWith(ERROR_INVALID_PARAMETER);
    logDebug("CPGetKeyParam - dwparam : " + std::to_string(param));
    logDebug("CPGetKeyParam - key id : " + hexText(key->credentialId, 16));
    switch (param) {
      case KP_PERMISSIONS:
        return answerKeyDword(canDecrypt(key->keyUsage) ? CRYPT_DECRYPT : 0, data, length,
                              "CPGetKeyParam - Output buffer length for permission not enough : ");
      case KP_ALGID:
        if (data) {
          logDebug("CPGetKeyParam - copying alg id : " + std::to_string(key->algId));
        } else {
          logDebug("CPGetKeyParam - input for alg id is null");
        }
        return answerKeyDword(key->algId, data, length, "CPGetKeyParam - Output buffer length for alg not enough : ");
      case KP_BLOCKLEN:
      case KP_KEYLEN:
        return answerKeyDword(key->bits, data, length,
                              "CPGetKeyParam - Output buffer length for blocklen not enough : ");
      case KP_CERTIFICATE: return keyCertificate(*context, *key, data, length);
      default:
        logError("CPGetKeyParam - unsupported input : " + std::to_string(param));
        return failWith(NTE_BAD_TYPE);
    }
  });
}

// Only KP_IV is stored: 8 bytes are read for 3DES and 16 for AES session keys, so data must hold
// that many. An IV for any other key succeeds without effect. Other parameters read a DWORD from
// data just to log it and succeed.
BOOL CPSetKeyParam(HCRYPTPROV handle, HCRYPTKEY keyHandle, DWORD param, const BYTE* data, DWORD flags) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPSetKeyParam");
    std::shared_ptr<CspContext> context;
    std::shared_ptr<CspKey> key;
    if (!findKey(handle, keyHandle, context, key)) return FALSE;
    logDebug("Set key param key id : " + hexText(key->credentialId, 16));
    logDebug("Set key param  dwParam : " + std::to_string(param));
    logDebug("Set key param  dwFlags : " + std::to_string(flags));
    logDebug("Set key param key algo : " + std::to_string(key->algId));
    if (param == KP_IV) {
      if (!data) return failWith(ERROR_INVALID_PARAMETER);
      size_t ivLength = 0;
      if (key->algId == kSessionTripleDes) ivLength = 8;
      if (key->algId == kSessionAes128 || key->algId == kSessionAes256) ivLength = 16;
      if (ivLength) {
        // The lock keeps iv consistent against concurrent use of the same key object.
        std::lock_guard<std::mutex> hold(key->mutex);
        key->iv.assign(data, data + ivLength);
      }
      return TRUE;
    }
    if (data) {
      DWORD value;
      std::memcpy(&value, data, sizeof value);
      logDebug("Set key param default input value : " + std::to_string(value));
    }
    return TRUE;
  });
}

// Only PUBLICKEYBLOB can succeed. PRIVATEKEYBLOB is refused with ERROR_ACCESS_DENIED, and flags
// only reach the log.
BOOL CPExportKey(HCRYPTPROV handle, HCRYPTKEY keyHandle, HCRYPTKEY, DWORD blobType, DWORD flags, BYTE* data,
                 DWORD* length) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPExportKey");
    logDebug("dwBlobType : " + std::to_string(blobType));
    logDebug("dwFlags : " + std::to_string(flags));
    if (!keyHandle || !length) return failWith(ERROR_INVALID_PARAMETER);
    std::shared_ptr<CspContext> context;
    std::shared_ptr<CspKey> key;
    if (!findKey(handle, keyHandle, context, key)) return FALSE;
    BOOL result;
    if (blobType == PUBLICKEYBLOB) {
      result = exportPublicKeyBlob(*context, *key, data, length);
    } else if (blobType == PRIVATEKEYBLOB) {
      result = failWith(ERROR_ACCESS_DENIED);
    } else {
      result = failWith(NTE_BAD_TYPE);
    }
    logDebug("Exportkey return status : " + std::to_string(result ? 1 : 0));
    return result;
  });
}

// Checks run in this order: pointers, then context, then size. A blob must be longer than 12
// bytes. A header-only blob gets NTE_INVALID_PARAMETER and a shorter one NTE_BAD_DATA. Then the
// blob type picks the importer.
BOOL CPImportKey(HCRYPTPROV handle, const BYTE* blob, DWORD size, HCRYPTKEY unwrapKey, DWORD flags, HCRYPTKEY* out) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPImportKey");
    logDebug("Input length : " + std::to_string(size));
    logDebug("Input flag : " + std::to_string(flags));
    if (!blob || !out) {
      logError("CPImportKey - Input data is null");
      return failWith(ERROR_INVALID_PARAMETER);
    }
    std::shared_ptr<CspContext> context = cspContexts().find(handle);
    if (!context) {
      logError("CPImportKey - Contest null or not initialised");
      return failWith(NTE_BAD_UID);
    }
    if (size < kMinimumBlobSize) {
      logError("CPImportKey - Input blob shorter than its header : " + std::to_string(size));
      return failWith(NTE_BAD_DATA);
    }
    BLOBHEADER header;
    // The header is copied out rather than read in place, because the caller's buffer need not be
    // aligned.
    std::memcpy(&header, blob, sizeof header);
    logDebug("CPImportKey - input type : " + std::to_string(header.bType));
    logDebug("CPImportKey - input version : " + std::to_string(header.bVersion));
    logDebug("CPImportKey - input alg : " + std::to_string(header.aiKeyAlg));
    logDebug("CPImportKey - input data length : " + std::to_string(size - kMinimumBlobSize));
    if (size == kMinimumBlobSize) {
      logError("CPImportKey - Input data to import is empty");
      return failWith(NTE_INVALID_PARAMETER);
    }
    switch (header.bType) {
      case SIMPLEBLOB: return importSimpleBlob(*context, header, blob, size, unwrapKey, out);
      case PUBLICKEYBLOB: return importPublicKeyBlob(*context, blob, size, out);
      case PRIVATEKEYBLOB:
      case PUBLICKEYBLOBEX:
        logError("Key Block Not Implemented yet");
        return failWith(NTE_BAD_TYPE);
      case PLAINTEXTKEYBLOB: return importPlainTextKeyBlob(*context, header, blob, size, out);
      case SYMMETRICWRAPKEYBLOB: return importSymmetricWrapKeyBlob(*context, header, blob, size, out);
      default:
        logError("CPImportKey - Unsupported type : " + std::to_string(header.bType));
        return failWith(NTE_BAD_TYPE);
    }
  });
}

// Only the handle's registry entry is removed. Nothing here deletes anything on the token.
BOOL CPDestroyKey(HCRYPTPROV handle, HCRYPTKEY keyHandle) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPDestroyKey");
    if (!cspContexts().find(handle)) return failWith(NTE_BAD_UID);
    if (!keyHandle) return failWith(NTE_BAD_KEY);
    if (!cspKeys().remove(keyHandle)) return failWith(NTE_BAD_UID);
    return TRUE;
  });
}

// Always fails with NTE_NOT_SUPPORTED, and it sets the last error directly without going through
// guardedCsp.
BOOL CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) {
  logDebug("CPDeriveKey");
  return failWith(NTE_NOT_SUPPORTED);
}

}  // namespace provider
