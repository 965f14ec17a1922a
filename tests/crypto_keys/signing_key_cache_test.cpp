// Signing with a client credential file keeps the file's key for the next signature; a cached key
// must never stand in for another file or a wrong password.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/CryptoECCKeys.h"
#include "tests/support/fixtures/CertificateFactory.h"
#include "tests/support/fixtures/PfxFactory.h"

namespace {

using tests::Bytes;

// Uses a 72-byte output buffer; on success it is cut to the signed length, otherwise emptied, and
// the return code is 0 only on success.
int32_t signWith(const Bytes& pfx, const char* password, Bytes* signature = nullptr) {
  const Bytes data = {'r', 'e', 'q', 'u', 'e', 's', 't'};
  Bytes out(72);
  uint32_t length = 0;
  int32_t code = ecckeys::eccSign(data.data(), static_cast<uint32_t>(data.size()), out.data(), &length, pfx.data(),
                                  static_cast<int32_t>(pfx.size()), password);
  out.resize(code == 0 ? length : 0);
  if (signature) *signature = out;
  return code;
}

// The DER signature verifies with the certificate's key.
bool verifiesWith(const tests::Certificate& certificate, const Bytes& signature) {
  // Verifies with SHA-256 over the same data bytes that signWith signs.
  const Bytes data = {'r', 'e', 'q', 'u', 'e', 's', 't'};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_PKEY* key = X509_get0_pubkey(certificate.x509());
  bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(context, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(context);
  return ok;
}

TEST(SigningKeyCache, ServesOnlyTheSameFileWithTheSamePassword) {
  tests::Certificate first = tests::makeCertificate(tests::KeyKind::EcP256, "first client");
  tests::Certificate second = tests::makeCertificate(tests::KeyKind::EcP256, "second client");
  tests::PfxOptions options;
  options.password = tests::PfxPassword::given("s3cret");
  Bytes firstPfx = tests::makePfx(first, {}, options);
  Bytes secondPfx = tests::makePfx(second, {}, options);

  Bytes signature;
  ASSERT_EQ(signWith(firstPfx, "s3cret", &signature), 0);
  EXPECT_TRUE(verifiesWith(first, signature));
  // Same file, same password, a second time.
  ASSERT_EQ(signWith(firstPfx, "s3cret", &signature), 0) << "served from the cache";
  EXPECT_TRUE(verifiesWith(first, signature));

  // Fails even though the cache now holds this file's key.
  EXPECT_NE(signWith(firstPfx, "wrong"), 0) << "a wrong password is not served from the cache";
  ASSERT_EQ(signWith(secondPfx, "s3cret", &signature), 0);
  // The second file must sign with its own key.
  EXPECT_TRUE(verifiesWith(second, signature)) << "another file's key, not the cached one";
  // Switching back still gives the first file's key.
  ASSERT_EQ(signWith(firstPfx, "s3cret", &signature), 0);
  EXPECT_TRUE(verifiesWith(first, signature));
}

}  // namespace
