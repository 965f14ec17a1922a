// RSA with a public key through the handler: encryption that OpenSSL decrypts, signatures that
// OpenSSL made, and the refusals that protect the caller's fixed-size buffer.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "handler/PKSC11Handler.h"
#include "tests/handler_host/HostTestLog.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using tests::Bytes;

// Generated once on first use and shared by every test in the process, so 2048-bit key generation
// runs only once.
const tests::KeyPair& rsa2048() {
  static const tests::KeyPair key = tests::makeKey(tests::KeyKind::Rsa2048);
  return key;
}

// Decrypts with the private key and the given OpenSSL padding, returning empty on any failure.
// 1024 bytes is more than any 2048-bit result needs.
Bytes privateDecrypt(const tests::KeyPair& key, int padding, const Bytes& cipher) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey(), nullptr);
  Bytes plain(1024);
  size_t length = plain.size();
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
            EVP_PKEY_decrypt(ctx, plain.data(), &length, cipher.data(), cipher.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  plain.resize(length);
  return plain;
}

// Signs a digest that was already computed. Setting the digest type makes PKCS#1 v1.5 wrap the
// hash with its algorithm identifier. The result is empty if signing fails.
Bytes signDigest(const tests::KeyPair& key, const EVP_MD* md, const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey(), nullptr);
  Bytes signature(1024);
  size_t length = signature.size();
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, md);
  bool ok = EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  signature.resize(ok ? length : 0);
  return signature;
}

Bytes digestOf(const EVP_MD* md, const std::string& data) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr);
  digest.resize(length);
  return digest;
}

// A SubjectPublicKeyInfo with an odd modulus of `bytes` bytes: enough for public operations.
Bytes publicKeyWithModulusBytes(size_t bytes) {
  // The modulus is filled with 0xC5, whose top bit is set, so it has exactly `bytes` bytes, and
  // the last byte is set to 0x01 to make it odd. For example, 512 bytes gives a 4096-bit modulus,
  // and 513 gives 4104 bits.
  Bytes n(bytes, 0xC5);
  n.back() = 0x01;
  BIGNUM* modulus = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* exponent = BN_new();
  BN_set_word(exponent, 65537);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, modulus);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, exponent);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  // A public-only key is built from n and e. If fromdata fails, the key stays null and the
  // function returns an empty SubjectPublicKeyInfo.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  unsigned char* der = nullptr;
  int length = key ? i2d_PUBKEY(key, &der) : 0;
  Bytes spki(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(modulus);
  BN_free(exponent);
  return spki;
}

class HostRsaTest : public tests::HostLogTest {
 protected:
  int encrypt(EncryptionType type, PaddingMode padding, const Bytes& data, const Bytes& key, Bytes& out) {
    // 512 bytes of 0xEE, as much as a 4096-bit result needs. A refused call must leave all of it
    // untouched, and the -7 length is read only on success.
    out.assign(512, 0xEE);
    int length = -7;
    int result = handler_.encrypt(type, padding, data.data(), static_cast<int>(data.size()), out.data(), &length,
                                  key.data(), static_cast<int>(key.size()));
    if (result == 0) out.resize(static_cast<size_t>(length));
    return result;
  }
  PKSC11Handler handler_;
};

TEST_F(HostRsaTest, EncryptionOpenSslDecryptsForEachPadding) {
  const Bytes message = {'s', 'e', 'c', 'r', 'e', 't'};
  const tests::Certificate certificate = tests::makeSelfSigned(tests::CertificateTemplate{}, rsa2048());
  const struct {
    PaddingMode padding;
    int openSslPadding;
  } cases[] = {{PADDING_PKCS1, RSA_PKCS1_PADDING}, {PADDING_OAEP_SHA1, RSA_PKCS1_OAEP_PADDING}};
  for (const auto& c : cases) {
    // The public key is accepted both as a SubjectPublicKeyInfo and wrapped in a certificate's
    // DER.
    for (const Bytes& key : {rsa2048().publicKeyDer(), certificate.der()}) {
      Bytes cipher;
      ASSERT_EQ(0, encrypt(ENCRYPTION_RSA_2048, c.padding, message, key, cipher));
      // 256 bytes is the size of a 2048-bit modulus, whatever the padding.
      EXPECT_EQ(256u, cipher.size());
      EXPECT_EQ(message, privateDecrypt(rsa2048(), c.openSslPadding, cipher));
    }
  }
}

// The result size follows the key alone. RSA-1024, RSA-4096 and even an AES type all give 256
// bytes with the 2048-bit key.
TEST_F(HostRsaTest, TheTypeArgumentChangesNothing) {
  const Bytes message = {1, 2, 3};
  for (EncryptionType type : {ENCRYPTION_RSA_1024, ENCRYPTION_RSA_4096, ENCRYPTION_AES_128_CBC}) {
    Bytes cipher;
    ASSERT_EQ(0, encrypt(type, PADDING_PKCS1, message, rsa2048().publicKeyDer(), cipher));
    EXPECT_EQ(256u, cipher.size());
  }
}

TEST_F(HostRsaTest, RawEncryptionIsTheModularPower) {
  Bytes block(256, 0x42);
  // The leading zero keeps the 256-byte number below the 2048-bit modulus, so the raw power
  // round-trips through OpenSSL's unpadded decryption.
  block[0] = 0x00;
  Bytes cipher;
  ASSERT_EQ(0, encrypt(ENCRYPTION_RSA_2048, PADDING_NONE, block, rsa2048().publicKeyDer(), cipher));
  EXPECT_EQ(block, privateDecrypt(rsa2048(), RSA_NO_PADDING, cipher));
}

TEST_F(HostRsaTest, AModulusAboveTheBufferSizeIsRefusedBeforeAnythingIsWritten) {
  const Bytes message = {1, 2, 3};
  Bytes cipher;
  // A 512-byte modulus fills the 512-byte buffer exactly, while 513 bytes is refused with 14 and
  // every byte stays 0xEE.
  EXPECT_EQ(0, encrypt(ENCRYPTION_RSA_4096, PADDING_PKCS1, message, publicKeyWithModulusBytes(512), cipher));
  EXPECT_EQ(512u, cipher.size());

  Bytes untouched;
  EXPECT_EQ(14, encrypt(ENCRYPTION_RSA_4096, PADDING_PKCS1, message, publicKeyWithModulusBytes(513), untouched));
  EXPECT_EQ(Bytes(512, 0xEE), untouched);
  EXPECT_TRUE(logged("Encrypt data failed : 14"));
}

TEST_F(HostRsaTest, BadEncryptionArgumentsAnswer14) {
  const Bytes message = {1, 2, 3};
  const Bytes key = rsa2048().publicKeyDer();
  Bytes out(512);
  int length = 0;
  // A negative data length, a negative key length, a null output and padding value 2 each answer
  // 14. The length is never written, so it stays 0.
  EXPECT_EQ(14, handler_.encrypt(ENCRYPTION_RSA_2048, PADDING_PKCS1, message.data(), -1, out.data(), &length,
                                 key.data(), static_cast<int>(key.size())));
  EXPECT_EQ(14, handler_.encrypt(ENCRYPTION_RSA_2048, PADDING_PKCS1, message.data(), 3, out.data(), &length,
                                 key.data(), -4));
  EXPECT_EQ(14, handler_.encrypt(ENCRYPTION_RSA_2048, PADDING_PKCS1, message.data(), 3, nullptr, &length,
                                 key.data(), static_cast<int>(key.size())));
  EXPECT_EQ(14, handler_.encrypt(ENCRYPTION_RSA_2048, static_cast<PaddingMode>(2), message.data(), 3, out.data(),
                                 &length, key.data(), static_cast<int>(key.size())));
  EXPECT_EQ(0, length);
}

TEST_F(HostRsaTest, SignaturesOverDataVerify) {
  const std::string data = "signed content";
  // The signature is made over SHA-256 of the data, and verifySignature is expected to accept it
  // from the data itself.
  const Bytes signature = signDigest(rsa2048(), EVP_sha256(), digestOf(EVP_sha256(), data));
  const Bytes key = rsa2048().publicKeyDer();
  auto verify = [&](const std::string& content, const Bytes& sig) {
    return handler_.verifySignature("S", reinterpret_cast<const unsigned char*>(content.data()),
                                    static_cast<int>(content.size()), key.data(), static_cast<int>(key.size()),
                                    sig.data(), static_cast<int>(sig.size()));
  };
  EXPECT_EQ(0, verify(data, signature));
  // Changed data, a flipped signature bit and a negative data length each answer 17.
  EXPECT_EQ(17, verify(data + "!", signature));
  Bytes tampered = signature;
  tampered[10] ^= 1;
  EXPECT_EQ(17, verify(data, tampered));
  EXPECT_EQ(17, handler_.verifySignature("S", reinterpret_cast<const unsigned char*>(data.data()), -2, key.data(),
                                         static_cast<int>(key.size()), signature.data(),
                                         static_cast<int>(signature.size())));
  EXPECT_TRUE(logged("Verify signature failed : 17"));
}

TEST_F(HostRsaTest, SignaturesOverAHashFollowTheHashLength) {
  const Bytes key = rsa2048().publicKeyDer();
  for (const EVP_MD* md : {EVP_md5(), EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
    SCOPED_TRACE(EVP_MD_get0_name(md));
    const Bytes hash = digestOf(md, "hashed content");
    const Bytes signature = signDigest(rsa2048(), md, hash);
    // Each algorithm code from 1 to 4 accepts every hash length from MD5 to SHA-512, so the hash
    // length, not the code, selects the digest.
    for (uint32_t algorithm : {1u, 2u, 3u, 4u}) {
      EXPECT_EQ(0, handler_.verifySignatureHash(algorithm, "S", hash.data(), static_cast<int>(hash.size()),
                                                key.data(), static_cast<int>(key.size()), signature.data(),
                                                static_cast<int>(signature.size())));
    }
    Bytes other = hash;
    // Flipping the top bit of the first hash byte makes the hash disagree with the signature,
    // giving 17.
    other[0] ^= 0x80;
    EXPECT_EQ(17, handler_.verifySignatureHash(2, "S", other.data(), static_cast<int>(other.size()), key.data(),
                                               static_cast<int>(key.size()), signature.data(),
                                               static_cast<int>(signature.size())));
  }
}

TEST_F(HostRsaTest, EcAndUnknownAlgorithmCodesAnswer5) {
  const Bytes hash(32, 1), signature(256, 2), key = rsa2048().publicKeyDer();
  // Codes 0 and 5 to 8 answer 5 even though the key, hash and signature are otherwise well formed.
  for (uint32_t algorithm : {0u, 5u, 6u, 7u, 8u}) {
    EXPECT_EQ(5, handler_.verifySignatureHash(algorithm, "S", hash.data(), 32, key.data(),
                                              static_cast<int>(key.size()), signature.data(), 256));
  }
  EXPECT_TRUE(logged("Invalid Algorithm : 5"));
  // A negative hash length with a valid code answers 17, the verification failure code, not 5.
  EXPECT_EQ(17, handler_.verifySignatureHash(2, "S", hash.data(), -32, key.data(), static_cast<int>(key.size()),
                                             signature.data(), 256));
}

}  // namespace
