/*
 * Elliptic-curve key work over OpenSSL EVP: P-256 key generation, ECDSA signing and checking over
 * a caller's digest, and ECDH. OpenSSL works with DER-encoded signatures, so signing converts its
 * output to fixed-width r || s and verifying turns the raw form back into DER. The only shared
 * state is truncateRefused, a process-wide flag read by deriveKeyTruncate and set only through the
 * test seam.
 */
#include "platform/cng/EcKeyOperations.h"

#include "platform/cng/LibraryContext.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <atomic>
#include <memory>

namespace platform::cng {

namespace {

std::atomic<bool> truncateRefused{false};

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

}  // namespace

SecretAgreement::~SecretAgreement() {
  // The shared secret is wiped before its memory is released.
  if (!sharedX.empty()) OPENSSL_cleanse(sharedX.data(), sharedX.size());
}

KeyHandle generateEcP256KeyPair(KeyUsage usage) {
  // Only EC usages get a key; an RSA usage is refused before any OpenSSL call.
  if (usage == KeyUsage::Rsa) return nullptr;
  PkeyCtx ctx(newKeyContext("EC"));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), "prime256v1") != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1)
    return nullptr;
  return makeKeyHandle(key, usage);
}

std::vector<uint8_t> signDigestEcdsa(const KeyObject& key, const uint8_t* digest, size_t digestLength) {
  if (!key.isEc() || digest == nullptr || !key.hasPrivateKey()) return {};
  PkeyCtx ctx(newKeyContext(key.evp()));
  size_t derLength = 0;
  // The first sign call only sizes the buffer with the largest DER signature. The second call sets
  // derLength to the real length, which may be shorter.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &derLength, digest, digestLength) != 1)
    return {};
  std::vector<uint8_t> der(derLength);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &derLength, digest, digestLength) != 1) return {};
  const uint8_t* at = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(derLength)));
  if (!sig) return {};
  size_t width = key.ecCoordinateBytes();
  std::vector<uint8_t> raw(2 * width);
  // Each number is left-padded with zeros to the width. With a width of 32, an r of 31 bytes gets
  // one leading zero byte, giving r in bytes 0..31 and s in bytes 32..63 of 64. A number too long
  // for the width makes the call fail.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), static_cast<int>(width)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + width, static_cast<int>(width)) < 0)
    return {};
  return raw;
}

bool verifyDigestEcdsa(const KeyObject& key, const uint8_t* digest, size_t digestLength,
                       const uint8_t* signature, size_t signatureLength) {
  size_t width = key.ecCoordinateBytes();
  if (!key.isEc() || digest == nullptr || signature == nullptr || signatureLength != 2 * width) return false;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature, static_cast<int>(width), nullptr);
  BIGNUM* s = BN_bin2bn(signature + width, static_cast<int>(width), nullptr);
  // On success the signature object owns r and s; only on failure are they freed here.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  int derLength = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLength <= 0) return false;
  PkeyCtx ctx(newKeyContext(key.evp()));
  bool valid = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
               EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength), digest, digestLength) == 1;
  OPENSSL_free(der);
  return valid;
}

std::unique_ptr<SecretAgreement> secretAgreement(const KeyObject& privateKey, const KeyObject& peerPublicKey) {
  if (!privateKey.isEc() || !peerPublicKey.isEc() || !privateKey.hasPrivateKey()) return nullptr;
  PkeyCtx ctx(newKeyContext(privateKey.evp()));
  size_t length = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peerPublicKey.evp(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
    return nullptr;
  auto secret = std::make_unique<SecretAgreement>();
  // The buffer is sized by the first derive call, then trimmed to the length the second one
  // reports. On failure the half-made secret is destroyed, and its destructor wipes it.
  secret->sharedX.resize(length);
  if (EVP_PKEY_derive(ctx.get(), secret->sharedX.data(), &length) != 1) return nullptr;
  secret->sharedX.resize(length);
  return secret;
}

std::optional<std::vector<uint8_t>> deriveKeyTruncate(const SecretAgreement& secret) {
  if (truncateRefused.load()) return std::nullopt;
  // The result is a copy of the secret's bytes, so it outlives the SecretAgreement.
  return secret.sharedX;
}

void setTruncateDerivationRefusedForTesting(bool refused) { truncateRefused.store(refused); }

}  // namespace platform::cng
