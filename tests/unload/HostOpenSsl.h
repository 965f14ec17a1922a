#pragma once
// A host that uses OpenSSL itself, as hosts that load our libraries do: the default provider for
// digests and its EC key, and a default ENGINE of its own for RSA, through which its legacy RSA
// key signs. works() checks all of it and counts the engine's signatures, so a test can tell that
// the host's OpenSSL still works (and still uses its own engine) after our libraries came and went.
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace unload_test {

class HostOpenSsl {
 public:
  HostOpenSsl() = default;
  HostOpenSsl(const HostOpenSsl&) = delete;
  HostOpenSsl& operator=(const HostOpenSsl&) = delete;
  ~HostOpenSsl() {
    EVP_PKEY_free(rsaKey_);
    EVP_PKEY_free(ecKey_);
    if (engine_ != nullptr) {
      ENGINE_unregister_RSA(engine_);
      ENGINE_free(engine_);
    }
    RSA_meth_free(rsaMethod_);
  }

  // Installs the engine as the default for RSA and makes the host's two keys.
  bool setUp() {
    rsaMethod_ = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    engine_ = ENGINE_new();
    if (rsaMethod_ == nullptr || engine_ == nullptr) return false;
    RSA_meth_set1_name(rsaMethod_, "host RSA");
    RSA_meth_set_priv_enc(rsaMethod_, countingPrivateEncrypt);
    if (ENGINE_set_id(engine_, "velqor-test-host") != 1 || ENGINE_set_name(engine_, "the host's own engine") != 1 ||
        ENGINE_set_RSA(engine_, rsaMethod_) != 1 || ENGINE_set_default(engine_, ENGINE_METHOD_RSA) != 1) {
      return false;
    }
    rsaKey_ = makeLegacyRsaKey();
    ecKey_ = EVP_EC_gen("P-256");
    return rsaKey_ != nullptr && ecKey_ != nullptr;
  }

  // A SHA-256 digest, random bytes, and a signature with each key that verifies; the RSA one made
  // by the host's engine. Empty when all is well, else what failed.
  std::string works() {
    static const unsigned char kAbcSha256[32] = {
        0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
        0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest("abc", 3, digest, &digestLength, EVP_sha256(), nullptr) != 1 || digestLength != 32 ||
        std::memcmp(digest, kAbcSha256, 32) != 0) {
      return "SHA-256";
    }
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) return "RAND_bytes";
    const int engineBefore = engineSignatures.load();
    if (!signAndVerify(rsaKey_)) return "RSA signature";
    if (engineSignatures.load() == engineBefore) return "the RSA signature did not go through the host's engine";
    if (!signAndVerify(ecKey_)) return "EC signature";
    return "";
  }

  // Verifies a P1363 ECDSA signature (r and s of 32 bytes each) over a SHA-256 hash.
  static bool verifyEcdsaP256(const std::vector<unsigned char>& spki, const unsigned char* hash,
                              const unsigned char* signature, size_t signatureLength) {
    if (signatureLength != 64) return false;
    const unsigned char* cursor = spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size()));
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(signature, 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature + 32, 32, nullptr);
    bool ok = key != nullptr && sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1;
    if (!ok) {
      BN_free(r);
      BN_free(s);
    }
    unsigned char* der = nullptr;
    const int derLength = ok ? i2d_ECDSA_SIG(sig, &der) : 0;
    EVP_PKEY_CTX* context = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    ok = ok && derLength > 0 && context != nullptr && EVP_PKEY_verify_init(context) == 1 &&
         EVP_PKEY_verify(context, der, static_cast<size_t>(derLength), hash, 32) == 1;
    EVP_PKEY_CTX_free(context);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    return ok;
  }

  static std::atomic<int> engineSignatures;

 private:
  static int countingPrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    ++engineSignatures;
    return RSA_meth_get_priv_enc(RSA_PKCS1_OpenSSL())(length, from, to, rsa, padding);
  }

  // An RSA key of the legacy kind, which takes the default RSA engine's method.
  static EVP_PKEY* makeLegacyRsaKey() {
    RSA* rsa = RSA_new();
    BIGNUM* exponent = BN_new();
    EVP_PKEY* key = EVP_PKEY_new();
    bool ok = rsa != nullptr && exponent != nullptr && key != nullptr && BN_set_word(exponent, RSA_F4) == 1 &&
              RSA_generate_key_ex(rsa, 2048, exponent, nullptr) == 1 && EVP_PKEY_assign_RSA(key, rsa) == 1;
    BN_free(exponent);
    if (!ok) {
      RSA_free(rsa);
      EVP_PKEY_free(key);
      return nullptr;
    }
    return key;
  }

  static bool signAndVerify(EVP_PKEY* key) {
    static const unsigned char kMessage[] = "the host's own message";
    unsigned char signature[512];
    size_t length = sizeof signature;
    EVP_MD_CTX* signing = EVP_MD_CTX_new();
    EVP_MD_CTX* verifying = EVP_MD_CTX_new();
    const bool ok = signing != nullptr && verifying != nullptr &&
                    EVP_DigestSignInit(signing, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(signing, signature, &length, kMessage, sizeof kMessage) == 1 &&
                    EVP_DigestVerifyInit(verifying, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(verifying, signature, length, kMessage, sizeof kMessage) == 1;
    EVP_MD_CTX_free(signing);
    EVP_MD_CTX_free(verifying);
    return ok;
  }

  ENGINE* engine_ = nullptr;
  RSA_METHOD* rsaMethod_ = nullptr;
  EVP_PKEY* rsaKey_ = nullptr;
  EVP_PKEY* ecKey_ = nullptr;
};

inline std::atomic<int> HostOpenSsl::engineSignatures{0};

}  // namespace unload_test
