// The CryptoAPI entries that use keys: signing and RSA decryption on the token, encryption and
// verification on the host, and decryption with a session key held by the key object. The token
// speaks big-endian and CryptoAPI little-endian, so signatures and ciphertexts are reversed.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/core_call.h"
#include "platform/wintypes/Ncrypt.h"
#include "provider/CspEntries.h"
#include "provider/CspObjects.h"
#include "provider/KeyEncoding.h"
#include "provider/KspCommon.h"

using platform::inCore;

namespace provider {

// Signature size in bytes by the key pair's algorithm code: 3 gives 384, 4 gives 512 and any other
// code 256, so code 1 answers 256.
DWORD cspSignatureSize(uint32_t algorithm) { return algorithm == 3 ? 384 : algorithm == 4 ? 512 : 256; }

namespace {

// Core status that makes signing and token decryption clear the cached PIN, ask for it again and
// retry once.
constexpr int kSsoExpired = 49;
constexpr int kVerifyMechanism = 2;  // the core library picks the digest by the hash length

// Usages 1 and 3 count as signing usages; others, such as 2, do not.
bool canSign(uint32_t usage) { return usage == 1 || usage == 3; }

// Sign and encrypt results land here first and reach the caller only when they fit.
struct Scratch {
  // Sized by kScratchSize; callers refuse results longer than that, and the destructor wipes the
  // bytes on every exit.
  uint8_t bytes[kScratchSize] = {};
  ~Scratch() { ::explicit_bzero(bytes, sizeof bytes); }
};

// The container's own key pair that can sign (the first of the token's when no container was
// named); null when there is none.
const VelqorKeyPair* signingPairOf(const CspContext& context, const std::vector<VelqorKeyPair>& pairs) {
  for (const VelqorKeyPair& pair : pairs) {
    if (!context.containerName.empty() && hexText(pair.credentialId, 16) != context.containerName) continue;
    if (canSign(pair.keyUsage)) return &pair;
  }
  return nullptr;
}

// Any size not listed, 2048 included, maps to the 2048-bit type; CPEncrypt reaches here only with
// 1024, 2048, 3072 or 4096.
EncryptionType encryptionTypeFor(uint32_t bits) {
  switch (bits) {
    case 1024: return ENCRYPTION_RSA_1024;
    case 3072: return ENCRYPTION_RSA_3072;
    case 4096: return ENCRYPTION_RSA_4096;
    default: return ENCRYPTION_RSA_2048;
  }
}

// The message only reports whether the key starts with the DER SEQUENCE tag 0x30; publicKeyInfoFor
// converts it in both cases.
Bytes publicKeyDer(const Bytes& publicKey, const char* derText, const char* rawText) {
  logDebug(!publicKey.empty() && publicKey[0] == 0x30 ? derText : rawText);
  return publicKeyInfoFor(publicKey);
}

// What a signature needs of a hash object, copied under its lock: no lock of the provider is held
// across a core call.
struct HashToSign {
  // Same size as the hash object's value field, so the whole field is copied whatever valueLength
  // is.
  uint8_t value[sizeof CspHash::hashValue] = {};
  uint32_t valueLength = 0;
  uint8_t keyId[16] = {};
  uint32_t keyAlgorithm = 0;
};

// The hash's value, and the key it is signed with: the one set before, else the container's
// signing key, looked up once and kept in the hash object.
BOOL takeHashToSign(const CspContext& context, CspHash& hash, HashToSign& out) {
  {
    std::lock_guard<std::mutex> hold(hash.mutex);
    // takeHashValue runs under the hash lock. Its failure gives NTE_FAIL here, while
    // CPVerifySignature maps the same failure to NTE_BAD_HASH.
    if (!takeHashValue(hash)) return failWith(NTE_FAIL);
    std::memcpy(out.value, hash.hashValue, sizeof out.value);
    out.valueLength = hash.hashValueLength;
    // A full 16-byte key id, set earlier on this hash or by a previous signature, is reused
    // without asking the core again.
    if (hash.signKeyIdLength == sizeof out.keyId) {
      std::memcpy(out.keyId, hash.signKeyId, sizeof out.keyId);
      out.keyAlgorithm = hash.signKeyAlgorithm;
      return TRUE;
    }
  }
  // The hash lock is released before this core call and taken again only to store the result.
  std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, context.serial.c_str(), context.instance);
  const VelqorKeyPair* pair = signingPairOf(context, pairs);
  if (!pair) {
    logDebug("Sign certificate not found");
    return failWith(NTE_NO_KEY);
  }
  std::memcpy(out.keyId, pair->credentialId, sizeof out.keyId);
  out.keyAlgorithm = pair->algorithm;
  std::lock_guard<std::mutex> hold(hash.mutex);
  std::memcpy(hash.signKeyId, out.keyId, sizeof out.keyId);
  hash.signKeyIdLength = sizeof out.keyId;
  hash.signKeyAlgorithm = out.keyAlgorithm;
  return TRUE;
}

// length is reset to the scratch size on every call, so the retry after an expired session starts
// with the full room again.
int signOnToken(const CspContext& context, const HashToSign& hash, Scratch& scratch, int& length) {
  length = kScratchSize;
  // The token's cached PIN is passed; CPSignHash runs ensureCspPin before calling here.
  PinText pin = pinStates().getCachedPin(context.serial);
  return inCore(velqor_signHash, context.serial.c_str(), hash.keyId, pin.c_str(), hash.value,
                static_cast<int>(hash.valueLength), scratch.bytes, &length, false, context.instance);
}

BOOL decryptWithTokenKey(const CspContext& context, const CspKey& key, Bytes& data, Bytes& plain) {
  logDebug("Before reversing encrypted data");
  // The caller's ciphertext is reversed into big-endian order for the token; data itself is left
  // unchanged.
  Bytes cipher(data.rbegin(), data.rend());
  logDebug("After reversing encrypted data");
  logDebug("Before decrypting data");
  int result = tokenDecrypt(context, key, cipher, plain);
  // Only one retry: a second expired status falls through to the failure below.
  if (result == kSsoExpired) {
    logDebug("CPDecrypt: SSO expired, re-prompting for PIN");
    pinStates().clearCachedPin(context.serial);
    if (!ensureCspPin(context)) return FALSE;
    result = tokenDecrypt(context, key, cipher, plain);
  }
  logDebug("After decrypting data");
  if (result != 0) {
    logError("Decrypt data failed : " + std::to_string(result));
    return failWith(NTE_PROVIDER_DLL_FAIL);
  }
  return TRUE;
}

// 3DES with an 8-byte IV, AES-128/256 with a 16-byte IV, CBC only; the IV is the key's own.
BOOL decryptWithSessionKey(const CspContext& context, CspKey& key, const Bytes& data, Bytes& plain) {
  // Only the IV is read under the key lock; the copy is wiped once decryption finishes.
  Bytes iv;
  {
    std::lock_guard<std::mutex> hold(key.mutex);
    iv = key.iv;
  }
  const bool tripleDes = key.algId == kSessionTripleDes;
  const size_t ivLength = tripleDes ? 8 : 16;
  logDebug("CPDecrypt input iv length : " + std::to_string(iv.size()));
  logDebug("CPDecrypt input key length : " + std::to_string(key.sessionKey.size()));
  // For example, an AES key with an 8-byte IV is refused with NTE_BAD_DATA before any core call.
  if (iv.size() != ivLength) {
    logError("Symetric decryption needs an IV of " + std::to_string(ivLength) + " bytes");
    return failWith(NTE_BAD_DATA);
  }
  int result;
  if (tripleDes) {
    // Room for the ciphertext plus 8 bytes; a reported length outside that room leaves an empty
    // result.
    plain.assign(data.size() + 8, 0);
    int length = static_cast<int>(plain.size());
    result = inCore(velqor_decryptSymetric, context.serial.c_str(), data.data(), static_cast<int>(data.size()),
                    plain.data(), &length, iv.data(), static_cast<int>(iv.size()), key.sessionKey.data(),
                    static_cast<int>(key.sessionKey.size()), nullptr);
    bool fits = result == 0 && length >= 0 && static_cast<size_t>(length) <= plain.size();
    plain.resize(fits ? static_cast<size_t>(length) : 0);
  } else {
    // The AES path returns a buffer the core allocated, which is wiped and freed here whenever it
    // is set.
    unsigned char* buffer = nullptr;
    int length = 0;
    result = inCore(velqor_decrypt_aes, context.serial.c_str(), key.sessionKey.data(),
                    static_cast<int>(key.sessionKey.size()), data.data(), static_cast<int>(data.size()), &buffer,
                    &length, false, iv.data(), static_cast<int>(iv.size()), nullptr);
    plain.clear();
    if (buffer) {
      if (result == 0 && length > 0) plain.assign(buffer, buffer + length);
      ::explicit_bzero(buffer, length > 0 ? static_cast<size_t>(length) : 0);
      std::free(buffer);
    }
  }
  secure::wipe(iv);
  if (result != 0) {
    logError("Symetric decryption failed : " + std::to_string(result));
    return failWith(NTE_PROVIDER_DLL_FAIL);
  }
  logDebug("CPDecrypt - decrypted data length : " + std::to_string(plain.size()));
  return TRUE;
}

}  // namespace

// Finds the context and hash, takes the hash value and signing key, and answers a size query from
// cspSignatureSize. It then checks the buffer, ensures a PIN, signs on the token and writes the
// signature reversed into CryptoAPI's little-endian order.
BOOL CPSignHash(HCRYPTPROV handle, HCRYPTHASH hashHandle, DWORD, LPCWSTR, DWORD flags, BYTE* signature,
                DWORD* length) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPSignHash");
    std::shared_ptr<CspContext> context = cspContexts().find(handle);
    if (!context) return failWith(NTE_BAD_UID);
    if (!hashHandle) return failWith(NTE_BAD_HASH);
    std::shared_ptr<CspHash> hash = cspHashes().find(hashHandle);
    if (!hash) return failWith(NTE_BAD_UID);
    if (!length) return failWith(ERROR_INVALID_PARAMETER);
    HashToSign toSign;
    if (!takeHashToSign(*context, *hash, toSign)) return FALSE;
    const DWORD size = cspSignatureSize(toSign.keyAlgorithm);
    // A size query returns before any PIN is needed; the size comes from the key's algorithm code,
    // for example 512 for code 4.
    if (!signature) {
      *length = size;
      return TRUE;
    }
    if (*length < size) {
      *length = size;
      return failWith(ERROR_MORE_DATA);
    }
    // The PIN is ensured only once the caller's buffer has room for the predicted size.
    if (!ensureCspPin(*context)) return FALSE;
    logDebug("CPSignHash dwFlags : " + std::to_string(flags));
    logDebug("CPSignHash hashAlgorithm : " + std::to_string(hash->mechanism));
    logDebug("CPSignHash key mechanism : " + std::to_string(toSign.keyAlgorithm));
    Scratch scratch;
    int produced = 0;
    int result = signOnToken(*context, toSign, scratch, produced);
    if (result == kSsoExpired) {
      logDebug("CPSignHash: SSO expired, re-prompting for PIN");
      pinStates().clearCachedPin(context->serial);
      if (!ensureCspPin(*context)) return FALSE;
      result = signOnToken(*context, toSign, scratch, produced);
    }
    if (result != 0) {
      logError("Sign hash failed : " + std::to_string(result));
      return failWith(NTE_PROVIDER_DLL_FAIL);
    }
    // A length outside 0..kScratchSize would read past the scratch buffer, so it is refused.
    if (produced < 0 || produced > static_cast<int>(kScratchSize)) return failWith(NTE_PROVIDER_DLL_FAIL);
    const DWORD made = static_cast<DWORD>(produced);
    // The token may return more than the predicted size; the caller then learns the real length
    // through ERROR_MORE_DATA.
    if (made > *length) {
      *length = made;
      return failWith(ERROR_MORE_DATA);
    }
    std::reverse_copy(scratch.bytes, scratch.bytes + made, signature);
    *length = made;
    return TRUE;
  });
}

// Verifies on the host. The public key comes from the given key object, or from the container's
// signing pair when no key handle is given or its public key is empty. The signature is reversed
// to big-endian before the core checks it against the hash value.
BOOL CPVerifySignature(HCRYPTPROV handle, HCRYPTHASH hashHandle, const BYTE* signature, DWORD signatureLength,
                       HCRYPTKEY keyHandle, LPCWSTR, DWORD) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPVerifySignature");
    std::shared_ptr<CspContext> context = cspContexts().find(handle);
    if (!context) {
      logError("CSP Context Not Initialized");
      return failWith(NTE_BAD_UID);
    }
    if (!hashHandle) {
      logError("Hash Context is not Initialized");
      return failWith(NTE_BAD_HASH);
    }
    std::shared_ptr<CspHash> hash = cspHashes().find(hashHandle);
    if (!hash) return failWith(NTE_BAD_UID);
    // An empty signature gives NTE_BAD_SIGNATURE before any key lookup.
    if (!signature || signatureLength == 0) return failWith(NTE_BAD_SIGNATURE);
    std::shared_ptr<CspKey> key;
    if (keyHandle) {
      key = cspKeys().find(keyHandle);
      // A nonzero handle that is not registered fails; a zero handle falls back to the container's
      // pair.
      if (!key) return failWith(NTE_BAD_UID);
    }
    Bytes der;
    if (!key || key->publicKey.empty()) {
      logError("Key Handle Not Initialized or Public Key Length is zero");
      logDebug("Container name : " + context->containerName);
      std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, context->serial.c_str(), context->instance);
      const VelqorKeyPair* pair = signingPairOf(*context, pairs);
      if (!pair) return failWith(NTE_BAD_KEY);
      // The pair's length is clamped to its public key field before publicKeyInfoFor converts the
      // bytes.
      Bytes held(pair->publicKey, pair->publicKey + std::min<size_t>(pair->publicKeyLength, sizeof pair->publicKey));
      der = publicKeyInfoFor(held);
    } else {
      logDebug("key handle available");
      der = publicKeyDer(key->publicKey, "Public key is already DER encoded",
                         "Public key is not DER encoded, converting to DER");
    }
    Bytes value;
    {
      std::lock_guard<std::mutex> hold(hash->mutex);
      if (!takeHashValue(*hash)) {
        logError("CPGetHashParam failed to get hash value");
        return failWith(NTE_BAD_HASH);
      }
      // Only valueLength bytes are copied, under the hash lock, so the core call below runs
      // without it.
      value.assign(hash->hashValue, hash->hashValue + hash->hashValueLength);
    }
    logDebug("Hash obtained using CPGetHashParam");
    Bytes reversed(signature, signature + signatureLength);
    std::reverse(reversed.begin(), reversed.end());
    int result = inCore(velqor_verifySignatureHash, kVerifyMechanism, context->serial.c_str(), value.data(),
                        static_cast<int>(value.size()), der.data(), static_cast<int>(der.size()), reversed.data(),
                        static_cast<int>(reversed.size()), nullptr);
    logDebug("pContext->serialNumber: " + context->serial);
    logDebug("pHashContext->hashLength: " + std::to_string(value.size()));
    logDebug("PublicKeyLength: " + std::to_string(der.size()));
    logDebug("Signature Length: " + std::to_string(signatureLength));
    if (result != 0) {
      logError("VERIFY SIGNATURE FAILED :: " + std::to_string(result));
      return failWith(NTE_BAD_SIGNATURE);
    }
    return TRUE;
  });
}

// Encrypts on the host with an RSA key object's public key. A null data pointer asks for the
// modulus size, the buffer must hold a whole modulus, and the ciphertext replaces the plaintext in
// data, reversed to little-endian.
BOOL CPEncrypt(HCRYPTPROV handle, HCRYPTKEY keyHandle, HCRYPTHASH, BOOL, DWORD flags, BYTE* data, DWORD* dataLength,
               DWORD bufferLength) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPEncrypt");
    if (!dataLength) return failWith(ERROR_INVALID_PARAMETER);
    std::shared_ptr<CspContext> context;
    std::shared_ptr<CspKey> key;
    if (!findKey(handle, keyHandle, context, key)) return FALSE;
    // RSA keys only: a session key or an EC key pair has no modulus to encrypt with.
    const bool rsaSize = key->bits >= 1024 && key->bits <= 4096 && key->bits % 1024 == 0;
    // For example, 2048 bits passes the size test while 1536 or 5120 does not; a key holding a
    // session key or with algId 0x2200 is refused too.
    if (key->publicKey.empty() || !key->sessionKey.empty() || !rsaSize || key->algId == 0x2200u) {
      return failWith(NTE_BAD_KEY);
    }
    // For example, a 2048-bit key answers 256 bytes.
    const DWORD modulusSize = key->bits / 8;
    if (!data) {
      *dataLength = modulusSize;
      return TRUE;
    }
    if (bufferLength < modulusSize) {
      *dataLength = modulusSize;
      return failWith(ERROR_MORE_DATA);
    }
    // The plaintext length must be nonzero and within bufferLength, the room data offers.
    if (*dataLength == 0 || *dataLength > bufferLength) {
      logError("Invalid data length for encrypt: " + std::to_string(*dataLength));
      return failWith(NTE_BAD_LEN);
    }
    if (!ensureCspPin(*context)) return FALSE;
    Bytes der = publicKeyDer(key->publicKey, "CSP: Public key is already DER encoded",
                             "CSP: Public key is raw modulus, converting to DER");
    // CRYPT_OAEP selects OAEP with SHA-1; otherwise PKCS #1 padding is used.
    PaddingMode padding = (flags & CRYPT_OAEP) ? PADDING_OAEP_SHA1 : PADDING_PKCS1;
    Scratch scratch;
    int produced = 0;
    int result = inCore(velqor_encrypt, encryptionTypeFor(key->bits), padding, data, static_cast<int>(*dataLength),
                        scratch.bytes, &produced, der.data(), static_cast<int>(der.size()), context->instance);
    if (result != 0 || produced < 0 || produced > static_cast<int>(kScratchSize)) {
      logError("Encrypt data failed: " + std::to_string(result));
      return failWith(NTE_PROVIDER_DLL_FAIL);
    }
    const DWORD made = static_cast<DWORD>(produced);
    // Checked against bufferLength rather than *dataLength, because the ciphertext overwrites the
    // plaintext in the same buffer.
    if (made > bufferLength) {
      *dataLength = made;
      return failWith(ERROR_MORE_DATA);
    }
    std::reverse_copy(scratch.bytes, scratch.bytes + made, data);
    *dataLength = made;
    logDebug("CPEncrypt - return success");
    return TRUE;
  });
}

// Decrypts in place. A key object holding a session key decrypts with it on the host, and any
// other key with a public key decrypts on the token; the plaintext overwrites data and *dataLength
// is set to its size.
BOOL CPDecrypt(HCRYPTPROV handle, HCRYPTKEY keyHandle, HCRYPTHASH, BOOL, DWORD flags, BYTE* data, DWORD* dataLength) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPDecrypt");
    std::shared_ptr<CspContext> context;
    std::shared_ptr<CspKey> key;
    if (!findKey(handle, keyHandle, context, key)) return FALSE;
    logDebug("CPDecrypt - dwFlags : " + std::to_string(flags));
    logDebug("CPDecrypt - key id : " + hexText(key->credentialId, 16));
    logDebug("CPDecrypt - usage : " + std::to_string(key->keyUsage));
    if (!data || !dataLength || *dataLength == 0) {
      logError("Invalid data length for decrypt : " + std::to_string(dataLength ? *dataLength : 0));
      return failWith(NTE_BAD_DATA);
    }
    // The PIN is ensured for both paths, session-key decryption included, before any input is
    // copied.
    if (!ensureCspPin(*context)) return FALSE;
    Bytes input(data, data + *dataLength);
    Bytes plain;
    // plain is wiped on every return from here, including the failure paths.
    secure::WipeOnExit wipePlain{&plain};
    const bool session = !key->sessionKey.empty();
    // A key with neither a session key nor a public key is refused.
    if (!session && key->publicKey.empty()) return failWith(NTE_BAD_KEY);
    BOOL done = session ? decryptWithSessionKey(*context, *key, input, plain)
                        : decryptWithTokenKey(*context, *key, input, plain);
    if (!done) return FALSE;
    // The plaintext takes the ciphertext's place, so it can never need more room than that.
    if (plain.size() > *dataLength) return failWith(NTE_BAD_DATA);
    if (!plain.empty()) std::memcpy(data, plain.data(), plain.size());
    *dataLength = static_cast<DWORD>(plain.size());
    logDebug("CPDecrypt- return");
    return TRUE;
  });
}

}  // namespace provider
