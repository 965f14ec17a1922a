#pragma once
// The steps of a token tour the demo programs share: each step printed with its outcome, and the
// tour of one token through the exported interface, its signature checked by OpenSSL apart from
// the library.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"

namespace tour {

using Bytes = std::vector<unsigned char>;

constexpr int kUserRole = 1;  // any other role is the administrator password
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline bool step(const std::string& what, bool ok, const std::string& detail = "") {
  std::printf("  %-44s %s%s%s\n", what.c_str(), ok ? "OK" : "FAILED", detail.empty() ? "" : "  ", detail.c_str());
  return ok;
}

inline std::string hex(const unsigned char* data, size_t length) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < length; ++i) text += std::string{digits[data[i] >> 4], digits[data[i] & 15]};
  return text;
}

inline Bytes sha256(const std::string& text) {
  Bytes digest(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// The key pair's public key as a token reports it: a SubjectPublicKeyInfo, or an RSA modulus.
inline Key publicKeyOf(const VelqorKeyPair& pair) {
  const unsigned char* der = pair.publicKey;
  if (EVP_PKEY* spki = d2i_PUBKEY(nullptr, &der, static_cast<long>(pair.publicKeyLength))) return Key(spki, EVP_PKEY_free);
  if (pair.algorithm < 1 || pair.algorithm > 4) return Key(nullptr, EVP_PKEY_free);
  BIGNUM* n = BN_bin2bn(pair.publicKey, static_cast<int>(pair.publicKeyLength), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (context && EVP_PKEY_fromdata_init(context) > 0) EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return Key(key, EVP_PKEY_free);
}

// ECDSA signatures come as r || s; OpenSSL verifies the DER form.
inline Bytes ecdsaToDer(const unsigned char* signature, int length) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(signature, length / 2, nullptr), BN_bin2bn(signature + length / 2, length / 2, nullptr));
  unsigned char* der = nullptr;
  int derLength = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + (derLength > 0 ? derLength : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

inline bool verifyWithOpenSsl(const VelqorKeyPair& pair, const Bytes& hash, const unsigned char* signature, int length) {
  Key key = publicKeyOf(pair);
  if (!key) return false;
  Bytes checked(signature, signature + length);
  if (EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC) checked = ecdsaToDer(signature, length);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.get(), nullptr);
  bool ok = context && EVP_PKEY_verify_init(context) > 0;
  if (ok && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) > 0;
  }
  ok = ok && EVP_PKEY_verify(context, checked.data(), checked.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(context);
  return ok;
}

// Information, log in, key pairs and certificates, and a SHA-256 signature checked by OpenSSL; the
// handler instance is the library's own (null) or one the caller made.
inline bool tourOf(const std::string& serial, const std::string& password, void* instance = nullptr) {
  std::printf("Token %s\n", serial.c_str());
  TokenInfo info = velqor_getTokenInfo(serial.c_str(), instance);
  bool ok = step("token information", !info.serialNumber.empty(),
                 info.label + ", " + info.model + ", firmware " + info.firmwareVersion);
  int attemptsLeft = -1;
  int login = velqor_validatePassword(serial.c_str(), password.c_str(), kUserRole, &attemptsLeft, instance);
  ok = step("log in with the user password", login == 0, "result " + std::to_string(login)) && ok;
  int init = velqor_initDevice(serial.c_str(), true, instance);
  std::vector<VelqorKeyPair> pairs = velqor_getKeyPairList(serial.c_str(), instance);
  std::vector<VelqorCertificate> certificates = velqor_getCertificateList(serial.c_str(), instance);
  ok = step("read key pairs and certificates", init == 0,
            std::to_string(pairs.size()) + " key pairs, " + std::to_string(certificates.size()) + " certificates") &&
       ok;
  for (const VelqorKeyPair& pair : pairs) {
    // A key made without a label (as the tours' generated keys are) still reads as a list entry.
    const char* label = pair.label[0] != '\0' ? pair.label : "(no label)";
    std::printf("    key pair %u: %s, algorithm %u, id %s\n", pair.id, label, pair.algorithm,
                hex(pair.credentialId, 16).c_str());
  }
  if (pairs.empty()) return step("sign a SHA-256 hash", false, "no key pair on the token") && false;

  const VelqorKeyPair& pair = pairs.front();
  Bytes hash = sha256("Signed by the VelqorKey token tour");
  unsigned char signature[1024];
  int signatureLength = sizeof signature;
  int signed_ = velqor_signHash(serial.c_str(), pair.credentialId, password.c_str(), hash.data(),
                                static_cast<int>(hash.size()), signature, &signatureLength, pair.ownCredential, instance);
  ok = step("sign a SHA-256 hash with key pair " + std::to_string(pair.id), signed_ == 0,
            std::to_string(signatureLength) + " bytes") && ok;
  if (signed_ == 0) {
    ok = step("signature checked with OpenSSL", verifyWithOpenSsl(pair, hash, signature, signatureLength)) && ok;
  }
  return ok;
}

}  // namespace tour
