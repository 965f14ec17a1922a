#pragma once
// The public keys the card path hands out (an RSA key as its bare modulus with e = 65537, an EC
// key as 04 || X || Y) as OpenSSL keys, so tests can compare them with the chip's own and verify
// signatures with them.
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <string>

#include "tests/card/OpenSslChecks.h"
#include "transport/ImportKeyComponents.h"

namespace card_test {

inline PublicKey cardPublicKey(const std::vector<uint8_t>& publicKey, const std::string& algorithmName) {
  PublicKey none(nullptr, EVP_PKEY_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(nullptr, BN_free), e(nullptr, BN_free);
  const bool rsa = algorithmName.rfind("RS", 0) == 0;
  if (rsa) {
    n.reset(BN_bin2bn(publicKey.data(), static_cast<int>(publicKey.size()), nullptr));
    e.reset(BN_new());
    BN_set_word(e.get(), 65537);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  } else {
    const char* group = algorithmName == "ES256" ? "P-256" : algorithmName == "ES384" ? "P-384" : "P-521";
    OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size());
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                  OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return none;
  }
  return PublicKey(key, EVP_PKEY_free);
}

// The card's public key is the key the chip holds under its SubjectPublicKeyInfo.
inline bool sameKey(const std::vector<uint8_t>& publicKey, const std::string& algorithmName,
                    const std::vector<uint8_t>& publicKeyInfo) {
  PublicKey ours = cardPublicKey(publicKey, algorithmName);
  PublicKey chips = publicKeyOf(publicKeyInfo);
  return ours && chips && EVP_PKEY_eq(ours.get(), chips.get()) == 1;
}

struct RsaKey {
  PublicKey key{nullptr, EVP_PKEY_free};
  ImportKeyComponents components{};
};

// A fresh RSA key and the components an import takes (modulus and private exponent).
inline RsaKey rsaKey(int bits) {
  RsaKey out;
  out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  BIGNUM* n = nullptr;
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(out.key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(out.key.get(), OSSL_PKEY_PARAM_RSA_D, &d);
  out.components.modulusLength = static_cast<uint32_t>(BN_bn2bin(n, out.components.modulus));
  out.components.privateExponentLength = static_cast<uint32_t>(BN_bn2bin(d, out.components.privateExponent));
  BN_free(n);
  BN_clear_free(d);
  return out;
}

}  // namespace card_test
