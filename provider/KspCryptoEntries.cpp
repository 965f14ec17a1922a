// The entries that use a key: signing and decryption on the token, encryption and verification on
// the host, and the four the provider does not offer.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <cstdlib>
#include <cstring>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/core_call.h"
#include "provider/KspCommon.h"
#include "provider/KspEntries.h"
#include "provider/KspObjects.h"

using platform::inCore;

namespace provider {
namespace {

// The handle checks every sized key operation starts with: the provider and key must be ours, and
// the caller must give somewhere to put the result's size.
SECURITY_STATUS openOperation(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, const DWORD* resultSize,
                              std::shared_ptr<KspProvider>& owner, KeySnapshot& snapshot) {
  // The provider is looked up before the parameters are checked, so an unknown provider gives
  // NTE_INVALID_HANDLE even when the key or size pointer is null. A null key handle with a known
  // provider gives NTE_INVALID_PARAMETER instead.
  owner = providers().find(provider);
  if (!owner) return NTE_INVALID_HANDLE;
  if (!key || !resultSize) return NTE_INVALID_PARAMETER;
  std::shared_ptr<KspKey> record = keys().find(key);
  if (!record) return NTE_INVALID_HANDLE;
  // From here on the operation works on this snapshot and not on the shared record, so no provider
  // lock is held during the core calls that follow.
  snapshotKey(*record, snapshot);
  return ERROR_SUCCESS;
}

// This is the core result that sends both signing and decryption through reprompt and one retry.
// Any other non-zero result counts as a failure.
constexpr int kSsoExpired = 49;

bool silentFlag(DWORD flags) { return (flags & NCRYPT_SILENT_FLAG) != 0; }

// Rounds up: 2048 bits gives 256 bytes and 521 bits gives 66.
DWORD byteLength(uint32_t bits) { return (bits + 7) / 8; }

// An EC signature is r and s side by side, so P-256 gives 64 bytes and P-521 gives 132. An RSA
// signature is the modulus size, for example 256 bytes for 2048 bits.
DWORD signatureSizeOf(const KeySnapshot& key) {
  return isEcAlgorithm(static_cast<int32_t>(key.algorithm)) ? 2 * byteLength(key.bits) : byteLength(key.bits);
}

// The silent refusal, then the PIN flow.
SECURITY_STATUS preparePin(const KeySnapshot& key, const KspProvider& owner, DWORD flags) {
  // When the silent flag is set and no PIN is validated, the call is refused here without entering
  // the PIN flow at all.
  if (silentFlag(flags) && !pinStates().isPinValidated(key.serial)) return NTE_SILENT_CONTEXT;
  return statusOf(ensureKspPin(key.serial, owner.instance, silentFlag(flags)));
}

// After a single-sign-on expiry: the PIN state is cleared and the flow runs again.
SECURITY_STATUS reprompt(const KeySnapshot& key, const KspProvider& owner, DWORD flags) {
  // Clearing the state first makes the flow start with no cached PIN instead of reusing the cached
  // one.
  pinStates().clearCachedPin(key.serial);
  return statusOf(ensureKspPin(key.serial, owner.instance, silentFlag(flags)));
}

// OAEP through the core library uses SHA-1 only.
bool oaepHashSupported(void* paddingInfo, DWORD flags) {
  // There is nothing to check without the OAEP flag or without padding info. A null algorithm name
  // counts as SHA-1.
  if (!(flags & NCRYPT_PAD_OAEP_FLAG) || !paddingInfo) return true;
  const auto* oaep = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(paddingInfo);
  return !oaep->pszAlgId || sameWide(oaep->pszAlgId, u"SHA1");
}

EncryptionType encryptionTypeFor(uint32_t bits) {
  switch (bits) {
    case 1024: return ENCRYPTION_RSA_1024;
    case 3072: return ENCRYPTION_RSA_3072;
    case 4096: return ENCRYPTION_RSA_4096;
    // Any other size, including 0, is treated as 2048.
    default: return ENCRYPTION_RSA_2048;
  }
}

Bytes subjectPublicKeyInfo(const KeySnapshot& key) {
  // A stored exponent takes precedence, with publicKey treated as the modulus. The first-byte rule
  // of publicKeyInfoFor decides only when there is no stored exponent.
  if (!key.publicExponent.empty()) return encodeRsaPublicKeyInfo(key.publicKey, key.publicExponent);
  if (!key.publicKey.empty() && key.publicKey[0] == 0x30) {
    logDebug("KSP: Public key is already DER encoded");
  } else {
    logDebug("KSP: Public key is raw modulus, converting to DER");
  }
  return publicKeyInfoFor(key.publicKey);
}

// The token may answer an ECDSA signature in DER; callers of this interface get r || s, each
// padded to the curve's size.
bool toRawEcdsa(const uint8_t* signature, size_t length, size_t half, Bytes& raw) {
  // A length of exactly twice the coordinate size is taken as r || s already. Any other length is
  // parsed as DER.
  if (length == 2 * half) {
    raw.assign(signature, signature + length);
    return true;
  }
  const unsigned char* cursor = signature;
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length));
  if (!parsed) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(parsed, &r, &s);
  // BN_bn2binpad left-pads each number to half bytes and fails when the number is larger, which
  // makes the whole conversion false. For P-256 the result is 32 + 32 bytes.
  raw.assign(2 * half, 0);
  bool ok = BN_bn2binpad(r, raw.data(), static_cast<int>(half)) > 0 &&
            BN_bn2binpad(s, raw.data() + half, static_cast<int>(half)) > 0;
  ECDSA_SIG_free(parsed);
  return ok;
}

struct Scratch {
  uint8_t bytes[kScratchSize] = {};
  // Signatures and ciphertexts pass through these bytes, so they are zeroed on every return path
  // once the buffer leaves scope.
  ~Scratch() { ::explicit_bzero(bytes, sizeof bytes); }
};

}  // namespace

SECURITY_STATUS KSPSignHash(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, void*, BYTE* hash, DWORD hashSize,
                            BYTE* signature, DWORD signatureSize, DWORD* resultSize, DWORD flags) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPSignHash");
    std::shared_ptr<KspProvider> owner;
    KeySnapshot snapshot;
    SECURITY_STATUS opened = openOperation(provider, key, resultSize, owner, snapshot);
    if (opened != ERROR_SUCCESS) return opened;
    // The size query is answered before the hash is checked or any PIN flow runs, so asking for
    // the size never prompts.
    DWORD size = signatureSizeOf(snapshot);
    if (!signature) {
      *resultSize = size;
      logDebug("KSP: SignHash size query, returning " + std::to_string(size));
      return ERROR_SUCCESS;
    }
    if (!hash || hashSize == 0) return NTE_INVALID_PARAMETER;
    // A short buffer is also refused before the PIN flow, and the caller is told the size it
    // needs.
    if (signatureSize < size) {
      *resultSize = size;
      return NTE_BUFFER_TOO_SMALL;
    }
    SECURITY_STATUS status = preparePin(snapshot, *owner, flags);
    if (status != ERROR_SUCCESS) return status;
    // PSS alone is refused. When the PKCS #1 flag is also set, the call goes ahead, and this check
    // only happens after the PIN flow has run.
    if ((flags & NCRYPT_PAD_PSS_FLAG) && !(flags & NCRYPT_PAD_PKCS1_FLAG)) {
      logError("KSP: PSS padding not supported");
      return NTE_NOT_SUPPORTED;
    }
    // Logs the first 16 bytes of the credential identifier.
    logDebug("KSP: SignHash - credential: " + hexText(snapshot.credentialId, 16));
    logDebug("KSP: SignHash - hash length: " + std::to_string(hashSize));
    Scratch scratch;
    int length = kScratchSize;
    int result;
    {
      PinText pin = pinStates().getCachedPin(snapshot.serial);
      result = inCore(velqor_signHash, snapshot.serial.c_str(), snapshot.credentialId, pin.c_str(), hash,
                      static_cast<int>(hashSize), scratch.bytes, &length, false, owner->instance);
    }
    if (result == kSsoExpired) {
      logDebug("KSP: SignHash SSO expired, re-prompting for PIN");
      status = reprompt(snapshot, *owner, flags);
      if (status != ERROR_SUCCESS) return status;
      // The first call may have rewritten length, so it is reset to the full scratch size before
      // the retry.
      length = kScratchSize;
      PinText pin = pinStates().getCachedPin(snapshot.serial);
      result = inCore(velqor_signHash, snapshot.serial.c_str(), snapshot.credentialId, pin.c_str(), hash,
                      static_cast<int>(hashSize), scratch.bytes, &length, false, owner->instance);
    }
    if (result != 0) {
      logError("KSP: Sign hash failed: " + std::to_string(result));
      return NTE_INTERNAL_ERROR;
    }
    // length comes back from the core and is bounded before any byte of the scratch is read.
    if (length < 0 || length > static_cast<int>(kScratchSize)) return NTE_INTERNAL_ERROR;
    Bytes out;
    if (isEcAlgorithm(static_cast<int32_t>(snapshot.algorithm))) {
      // EC output is reshaped into r || s at the curve's byte length, which is the size
      // signatureSizeOf reserved.
      if (!toRawEcdsa(scratch.bytes, static_cast<size_t>(length), byteLength(snapshot.bits), out)) {
        logError("KSP: Sign hash failed: unreadable ECDSA signature");
        return NTE_INTERNAL_ERROR;
      }
    } else {
      out.assign(scratch.bytes, scratch.bytes + length);
    }
    *resultSize = static_cast<DWORD>(out.size());
    // The size is set to the real length first. This check still catches an RSA or raw signature
    // that is longer than the size checked earlier.
    if (out.size() > signatureSize) return NTE_BUFFER_TOO_SMALL;
    std::memcpy(signature, out.data(), out.size());
    logDebug("KSP: SignHash success, signature length=" + std::to_string(out.size()));
    return ERROR_SUCCESS;
  });
}

namespace {

SECURITY_STATUS decryptOnToken(const KeySnapshot& key, const KspProvider& owner, BYTE* input, DWORD inputSize,
                               BYTE* output, DWORD outputSize, DWORD* resultSize, DWORD flags) {
  // The core allocates plain, and this function owns it from the call onward.
  unsigned char* plain = nullptr;
  int plainLength = 0;
  int result;
  {
    PinText pin = pinStates().getCachedPin(key.serial);
    result = inCore(velqor_decrypt, key.serial.c_str(), key.credentialId, pin.c_str(), input,
                    static_cast<int>(inputSize), &plain, &plainLength, key.ownCredential, owner.instance);
  }
  if (result == kSsoExpired) {
    logDebug("KSP: Decrypt SSO expired, re-prompting for PIN");
    // The first answer is released with delete[], the same way owned frees it below, before the
    // retry overwrites the pointer.
    delete[] plain;
    plain = nullptr;
    SECURITY_STATUS status = reprompt(key, owner, flags);
    if (status != ERROR_SUCCESS) return status;
    PinText pin = pinStates().getCachedPin(key.serial);
    result = inCore(velqor_decrypt, key.serial.c_str(), key.credentialId, pin.c_str(), input,
                    static_cast<int>(inputSize), &plain, &plainLength, key.ownCredential, owner.instance);
  }
  std::unique_ptr<unsigned char[]> owned(plain);
  // A negative reported length counts as zero.
  size_t length = plainLength > 0 ? static_cast<size_t>(plainLength) : 0;
  struct Wipe {
    unsigned char* data;
    size_t length;
    ~Wipe() {
      if (data) ::explicit_bzero(data, length);
    }
  } wipeOnExit{plain, length};
  // A positive length with no buffer is treated as a failure, the same as a non-zero result.
  if (result != 0 || (length > 0 && !plain)) {
    logError("KSP: Decrypt failed: " + std::to_string(result));
    return NTE_INTERNAL_ERROR;
  }
  *resultSize = static_cast<DWORD>(length);
  // A null output and a short buffer both leave resultSize set to the plaintext length.
  if (!output) return ERROR_SUCCESS;
  if (outputSize < length) return NTE_BUFFER_TOO_SMALL;
  if (length) std::memcpy(output, plain, length);
  logDebug("KSP: Decrypt success");
  return ERROR_SUCCESS;
}

// Symmetric keys held by the key object: 3DES (24 bytes, 8-byte IV) or AES (16 or 32 bytes,
// 16-byte IV), CBC only.
SECURITY_STATUS decryptOnHost(const KeySnapshot& key, const KspProvider& owner, BYTE* input, DWORD inputSize,
                              BYTE* output, DWORD outputSize, DWORD* resultSize) {
  if (key.ecbMode) {
    logError("KSP: Symmetric decrypt ECB mode not supported");
    return NTE_NOT_SUPPORTED;
  }
  logDebug("KSP: Symmetric decrypt CBC mode");
  const size_t keyLength = key.symmetricKey.size();
  // The key length picks the cipher. 24 bytes means 3DES with an 8-byte IV, and any other length
  // takes the AES path with a 16-byte IV.
  const size_t ivLength = keyLength == 24 ? 8 : 16;
  if (key.iv.size() != ivLength) {
    logError("KSP: Symmetric decrypt needs an IV of " + std::to_string(ivLength) + " bytes");
    return NTE_INVALID_PARAMETER;
  }
  logDebug("KSP: Decrypt input length: " + std::to_string(inputSize));
  Bytes plain;
  int result = 0;
  if (keyLength == 24) {
    // The buffer has room for the input plus one 8-byte block. length goes in as the capacity and
    // comes back as the plaintext length. That length is kept only when the call succeeds and it
    // fits the buffer; otherwise plain is emptied.
    plain.assign(inputSize + 8, 0);
    int length = static_cast<int>(plain.size());
    result = inCore(velqor_decryptSymetric, key.serial.c_str(), input, static_cast<int>(inputSize), plain.data(),
                    &length, key.iv.data(), static_cast<int>(key.iv.size()), key.symmetricKey.data(),
                    static_cast<int>(keyLength), owner.instance);
    plain.resize(result == 0 && length >= 0 && static_cast<size_t>(length) <= plain.size() ? static_cast<size_t>(length)
                                                                                          : 0);
  } else {
    unsigned char* buffer = nullptr;
    int length = 0;
    // On this path the core allocates the output itself. It is copied into plain, then the
    // original is zeroed and released with std::free.
    result = inCore(velqor_decrypt_aes, key.serial.c_str(), key.symmetricKey.data(), static_cast<int>(keyLength), input,
                    static_cast<int>(inputSize), &buffer, &length, false, key.iv.data(),
                    static_cast<int>(key.iv.size()), owner.instance);
    if (buffer) {
      if (result == 0 && length > 0) plain.assign(buffer, buffer + length);
      ::explicit_bzero(buffer, length > 0 ? static_cast<size_t>(length) : 0);
      std::free(buffer);
    }
  }
  secure::WipeOnExit wipeOnExit{&plain};
  if (result != 0) {
    logError("KSP: Symmetric decryption failed: " + std::to_string(result));
    return NTE_INTERNAL_ERROR;
  }
  *resultSize = static_cast<DWORD>(plain.size());
  // A null output is a size query answered with the decrypted length, so for a symmetric key the
  // size comes from a full decryption.
  if (!output) return ERROR_SUCCESS;
  if (outputSize < plain.size()) return NTE_BUFFER_TOO_SMALL;
  if (!plain.empty()) std::memcpy(output, plain.data(), plain.size());
  logDebug("KSP: Symmetric decrypt success, length: " + std::to_string(plain.size()));
  return ERROR_SUCCESS;
}

}  // namespace

SECURITY_STATUS KSPDecrypt(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, BYTE* input, DWORD inputSize,
                           void* paddingInfo, BYTE* output, DWORD outputSize, DWORD* resultSize, DWORD flags) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPDecrypt");
    std::shared_ptr<KspProvider> owner;
    KeySnapshot snapshot;
    SECURITY_STATUS opened = openOperation(provider, key, resultSize, owner, snapshot);
    if (opened != ERROR_SUCCESS) return opened;
    // Only an asymmetric key has a fixed answer, the modulus size. A symmetric size query
    // continues through the input check, the PIN flow and decryptOnHost.
    if (!snapshot.symmetric() && !output) {
      *resultSize = byteLength(snapshot.bits);
      return ERROR_SUCCESS;
    }
    if (!input || inputSize == 0) return NTE_INVALID_PARAMETER;
    // The PIN flow runs for both kinds of key, before the symmetric branch.
    SECURITY_STATUS status = preparePin(snapshot, *owner, flags);
    if (status != ERROR_SUCCESS) return status;
    if (snapshot.symmetric()) return decryptOnHost(snapshot, *owner, input, inputSize, output, outputSize, resultSize);
    // An OAEP request with a hash other than SHA-1 is refused here, and any remaining OAEP request
    // is refused just below.
    if (!oaepHashSupported(paddingInfo, flags)) return NTE_NOT_SUPPORTED;
    // The token removes PKCS #1 v1.5 padding only; an OAEP ciphertext would come back as a token
    // failure, so it is refused for what it is.
    if (flags & NCRYPT_PAD_OAEP_FLAG) {
      logError("KSP: OAEP decryption not supported by the token");
      return NTE_NOT_SUPPORTED;
    }
    return decryptOnToken(snapshot, *owner, input, inputSize, output, outputSize, resultSize, flags);
  });
}

SECURITY_STATUS KSPEncrypt(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, BYTE* input, DWORD inputSize,
                           void* paddingInfo, BYTE* output, DWORD outputSize, DWORD* resultSize, DWORD flags) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPEncrypt");
    std::shared_ptr<KspProvider> owner;
    KeySnapshot snapshot;
    SECURITY_STATUS opened = openOperation(provider, key, resultSize, owner, snapshot);
    if (opened != ERROR_SUCCESS) return opened;
    // The ciphertext is the modulus size. Both the size query and a short buffer are answered
    // before the PIN flow.
    DWORD size = byteLength(snapshot.bits);
    if (!output) {
      *resultSize = size;
      return ERROR_SUCCESS;
    }
    if (outputSize < size) {
      *resultSize = size;
      return NTE_BUFFER_TOO_SMALL;
    }
    if (!input || inputSize == 0) return NTE_INVALID_PARAMETER;
    SECURITY_STATUS status = preparePin(snapshot, *owner, flags);
    if (status != ERROR_SUCCESS) return status;
    // These refusals come after the PIN flow, so an EC or symmetric key may still prompt before
    // NTE_NOT_SUPPORTED is returned.
    if (isEcAlgorithm(static_cast<int32_t>(snapshot.algorithm)) || snapshot.symmetric()) return NTE_NOT_SUPPORTED;
    if (!oaepHashSupported(paddingInfo, flags)) return NTE_NOT_SUPPORTED;
    if (snapshot.publicKey.empty()) return NTE_BAD_KEY;
    // The key's public half is handed to the core library as DER, and no credential or PIN is
    // passed with it.
    Bytes der = subjectPublicKeyInfo(snapshot);
    // The OAEP flag always means OAEP with SHA-1. Every other request uses PADDING_PKCS1.
    PaddingMode padding = (flags & NCRYPT_PAD_OAEP_FLAG) ? PADDING_OAEP_SHA1 : PADDING_PKCS1;
    Scratch scratch;
    // The core writes the ciphertext length here, and it is checked against the scratch size
    // before the copy.
    int length = 0;
    int result = inCore(velqor_encrypt, encryptionTypeFor(snapshot.bits), padding, input, static_cast<int>(inputSize),
                        scratch.bytes, &length, der.data(), static_cast<int>(der.size()), owner->instance);
    if (result != 0 || length < 0 || length > static_cast<int>(kScratchSize)) {
      logError("KSP: Encrypt failed: " + std::to_string(result));
      return NTE_INTERNAL_ERROR;
    }
    *resultSize = static_cast<DWORD>(length);
    if (static_cast<DWORD>(length) > outputSize) return NTE_BUFFER_TOO_SMALL;
    std::memcpy(output, scratch.bytes, static_cast<size_t>(length));
    logDebug("KSP: Encrypt success");
    return ERROR_SUCCESS;
  });
}

SECURITY_STATUS KSPVerifySignature(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, void*, BYTE* hash,
                                   DWORD hashSize, BYTE* signature, DWORD signatureSize, DWORD) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPVerifySignature");
    std::shared_ptr<KspProvider> owner = providers().find(provider);
    // Unlike openOperation, a null key handle gives NTE_INVALID_HANDLE here, and no size pointer
    // is needed.
    if (!owner || !key) return NTE_INVALID_HANDLE;
    std::shared_ptr<KspKey> record = keys().find(key);
    if (!record) return NTE_INVALID_HANDLE;
    if (!hash || hashSize == 0 || !signature || signatureSize == 0) return NTE_INVALID_PARAMETER;
    KeySnapshot snapshot;
    snapshotKey(*record, snapshot);
    // There is no PIN flow here, because verification only uses the public half.
    if (snapshot.publicKey.empty()) {
      logError("KSP: No public key for verification");
      return NTE_BAD_KEY;
    }
    Bytes der = subjectPublicKeyInfo(snapshot);
    logDebug("KSP: VerifySignature - hash length: " + std::to_string(hashSize));
    logDebug("KSP: VerifySignature - public key length: " + std::to_string(der.size()));
    logDebug("KSP: VerifySignature - signature length: " + std::to_string(signatureSize));
    // The padding info and flags are not passed on, and the last argument is nullptr, not the
    // provider's instance.
    int result = inCore(velqor_verifySignatureHash, snapshot.algorithm, snapshot.serial.c_str(), hash,
                        static_cast<int>(hashSize), der.data(), static_cast<int>(der.size()), signature,
                        static_cast<int>(signatureSize), nullptr);
    if (result != 0) {
      logError("KSP: Verify signature failed: " + std::to_string(result));
      // Every non-zero core result, including a core failure, is reported as NTE_BAD_SIGNATURE.
      return NTE_BAD_SIGNATURE;
    }
    logDebug("KSP: Verify signature success");
    return ERROR_SUCCESS;
  });
}

// Change notification, secret agreement and key derivation are all refused without looking at
// their arguments.
SECURITY_STATUS KSPNotifyChangeKey(NCRYPT_PROV_HANDLE, HANDLE*, DWORD) {
  return guarded([]() -> SECURITY_STATUS {
    logDebug("KSPNotifyChangeKey");
    return NTE_NOT_SUPPORTED;
  });
}

SECURITY_STATUS KSPSecretAgreement(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_SECRET_HANDLE*,
                                   DWORD) {
  return guarded([]() -> SECURITY_STATUS {
    logDebug("KSPSecretAgreement");
    return NTE_NOT_SUPPORTED;
  });
}

SECURITY_STATUS KSPDeriveKey(NCRYPT_PROV_HANDLE, NCRYPT_SECRET_HANDLE, LPCWSTR, NCryptBufferDesc*, BYTE*, DWORD,
                             DWORD*, ULONG) {
  return guarded([]() -> SECURITY_STATUS {
    logDebug("KSPDeriveKey");
    return NTE_NOT_SUPPORTED;
  });
}

SECURITY_STATUS KSPFreeSecret(NCRYPT_PROV_HANDLE, NCRYPT_SECRET_HANDLE) {
  return guarded([]() -> SECURITY_STATUS {
    logDebug("KSPFreeSecret");
    // KSPSecretAgreement always refuses, so no call here hands out a secret handle, and freeing
    // one has nothing to do and succeeds.
    return ERROR_SUCCESS;
  });
}

}  // namespace provider
