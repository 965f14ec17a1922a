#pragma once
// OpenSSL on the test's side of a card token: checking the token's signatures against a public
// key, and making ciphertexts for it, so that the host's results are judged by an outside party.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace card_test {

using PublicKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A SubjectPublicKeyInfo in DER.
inline PublicKey publicKeyOf(const std::vector<uint8_t>& der) {
  const unsigned char* in = der.data();
  return PublicKey(d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size())), EVP_PKEY_free);
}

inline const EVP_MD* digestOfLength(size_t length) {
  switch (length) {
    case 20: return EVP_sha1();
    case 28: return EVP_sha224();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: return EVP_sha256();
  }
}

// RSA: PKCS #1 v1.5 with the DigestInfo of the hash's length; EC: raw r || s, made DER first.
inline bool verifies(EVP_PKEY* key, const std::vector<uint8_t>& hash, const std::vector<uint8_t>& signature) {
  std::vector<uint8_t> der = signature;
  const bool ec = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
  if (ec) {
    if (signature.empty() || signature.size() % 2 != 0) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    const int half = static_cast<int>(signature.size() / 2);
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), half, nullptr),
                   BN_bin2bn(signature.data() + half, half, nullptr));
    unsigned char* out = nullptr;
    int length = i2d_ECDSA_SIG(sig, &out);
    der.assign(out, out + length);
    OPENSSL_free(out);
    ECDSA_SIG_free(sig);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1;
  if (!ec) {
    ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, digestOfLength(hash.size())) == 1;
  }
  ok = ok && EVP_PKEY_verify(ctx, der.data(), der.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// RSA encryption with the given padding (RSA_PKCS1_PADDING, or RSA_NO_PADDING for a block the
// test made itself); empty on failure.
inline std::vector<uint8_t> rsaEncrypt(EVP_PKEY* key, const std::vector<uint8_t>& message, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t length = 0;
  std::vector<uint8_t> out;
  if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &length, message.data(), message.size()) == 1) {
    out.resize(length);
    if (EVP_PKEY_encrypt(ctx, out.data(), &length, message.data(), message.size()) == 1) {
      out.resize(length);
    } else {
      out.clear();
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace card_test
