// CNG key blobs against OpenSSL keys: every layout the code builds or reads, both directions.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "platform/cng/EcKeyOperations.h"
#include "platform/cng/KeyBlobs.h"
#include "platform/cng/StorageProvider.h"
#include "tests/support/fixtures/CertificateFactory.h"

using namespace platform::cng;

namespace {

// Writes v least significant byte first, so 0x00000100 becomes {0x00, 0x01, 0x00, 0x00}; every
// header word in the blobs these tests build is laid out this way.
std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Reads a big-number parameter of the OpenSSL key as big-endian bytes; a failed read marks the
// test failed but lets it go on.
std::vector<uint8_t> bnBytes(EVP_PKEY* key, const char* name, size_t width = 0) {
  BIGNUM* n = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &n), 1) << name;
  // Width 0 keeps the shortest encoding; a nonzero width left-pads with zeros, so a P-256
  // coordinate that happens to need 31 bytes still fills the fixed 32-byte field of an ECC blob.
  size_t size = width ? width : static_cast<size_t>(BN_num_bytes(n));
  std::vector<uint8_t> out(size);
  BN_bn2binpad(n, out.data(), static_cast<int>(size));
  BN_free(n);
  return out;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }

// The blob the own PKCS #12 reader hands over: RSA2 with e, n, p, q only.
std::vector<uint8_t> rsaPrivateBlobOf(EVP_PKEY* key) {
  // Minimal widths throughout: the RSA2 header records each length, so no field needs padding.
  auto e = bnBytes(key, OSSL_PKEY_PARAM_RSA_E), n = bnBytes(key, OSSL_PKEY_PARAM_RSA_N);
  auto p = bnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1), q = bnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  std::vector<uint8_t> blob;
  // Six little-endian words make the 24-byte header: magic, modulus bit length (8 × 256 = 2048 for
  // an RSA-2048 key), then the byte counts of e, n, p and q.
  for (uint32_t w : {kRsaPrivateMagic, static_cast<uint32_t>(8 * n.size()), static_cast<uint32_t>(e.size()),
                     static_cast<uint32_t>(n.size()), static_cast<uint32_t>(p.size()), static_cast<uint32_t>(q.size())})
    append(blob, le32(w));
  // The values follow in the same order as their counts in the header, each big-endian.
  for (const auto* field : {&e, &n, &p, &q}) append(blob, *field);
  return blob;
}

// Frees the context when the scope ends, including when an ASSERT returns from the test early.
struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};

// Builds a new BIGNUM from big-endian bytes; the caller frees it.
BIGNUM* bn(const std::vector<uint8_t>& bytes) { return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr); }

}  // namespace

// The ECC header is two 32-bit words (magic, key length) and the RSA header six.
TEST(KeyBlobLayout, HeaderSizesAndMagicLetters) {
  EXPECT_EQ(sizeof(EccKeyBlobHeader), 8u);
  EXPECT_EQ(sizeof(RsaKeyBlobHeader), 24u);
  // Reads the magic as little-endian bytes, so its lowest byte gives the first letter.
  auto letters = [](uint32_t m) { return std::string{char(m), char(m >> 8), char(m >> 16), char(m >> 24)}; };
  EXPECT_EQ(letters(kEcdhP256PublicMagic), "ECK1");
  EXPECT_EQ(letters(kEcdsaP256PrivateMagic), "ECS2");
  EXPECT_EQ(letters(kEcdhP521PrivateMagic), "ECK6");
  EXPECT_EQ(letters(kRsaPrivateMagic), "RSA2");
  EXPECT_EQ(letters(kRsaFullPrivateMagic), "RSA3");
}

// Each parameter pairs a curve with its coordinate width in bytes.
class EcBlobRoundTrip : public ::testing::TestWithParam<std::pair<tests::KeyKind, size_t>> {};

TEST_P(EcBlobRoundTrip, PrivateBlobCarriesOpenSslKeyAndComesBackIdentical) {
  auto [kind, width] = GetParam();
  tests::KeyPair reference = tests::makeKey(kind);
  std::vector<uint8_t> blob;
  // Builds the private blob by hand: an ECDH private magic chosen by width, the width itself, then
  // X, Y and d each padded to that width; for P-521 that is 8 + 3 × 66 = 206 bytes.
  append(blob, le32(eccBlobMagic(width, KeyUsage::Ecdh, true)));
  append(blob, le32(static_cast<uint32_t>(width)));
  append(blob, bnBytes(reference.pkey(), OSSL_PKEY_PARAM_EC_PUB_X, width));
  append(blob, bnBytes(reference.pkey(), OSSL_PKEY_PARAM_EC_PUB_Y, width));
  append(blob, bnBytes(reference.pkey(), OSSL_PKEY_PARAM_PRIV_KEY, width));
  ASSERT_EQ(blob.size(), 8 + 3 * width);

  KeyHandle key = importKeyBlob(kEccPrivateBlobType, blob.data(), blob.size());
  ASSERT_TRUE(key);
  // The group name follows the ECDH magic written into the blob.
  EXPECT_EQ(key->algorithmGroup(), "ECDH");
  EXPECT_EQ(EVP_PKEY_eq(key->evp(), reference.pkey()), 1);
  // Byte-for-byte equality means the export pads every field to the same width that was used here.
  EXPECT_EQ(exportEccPrivateBlob(*key), blob);
  std::vector<uint8_t> publicBlob = exportEccPublicBlob(*key);
  ASSERT_EQ(publicBlob.size(), 8 + 2 * width);
  EXPECT_EQ(publicBlob[3], uint8_t(blob[3] - 1)) << "public magic is one below the private one";
  // Past the 8-byte header, the public blob is the private blob with d dropped: X and Y are
  // unchanged.
  EXPECT_TRUE(std::equal(publicBlob.begin() + 8, publicBlob.end(), blob.begin() + 8));
  EXPECT_TRUE(importEccPublicBlob(publicBlob.data(), publicBlob.size()));
}

// 66 bytes for P-521 because 521 bits round up to 66 whole bytes.
INSTANTIATE_TEST_SUITE_P(Curves, EcBlobRoundTrip,
                         ::testing::Values(std::make_pair(tests::KeyKind::EcP256, size_t{32}),
                                           std::make_pair(tests::KeyKind::EcP384, size_t{48}),
                                           std::make_pair(tests::KeyKind::EcP521, size_t{66})));

TEST(EcBlob, RefusesInconsistentOrMalformedBlobs) {
  KeyHandle key = generateEcP256KeyPair(KeyUsage::Ecdsa);
  ASSERT_TRUE(key);
  std::vector<uint8_t> good = exportEccPrivateBlob(*key);
  // 8-byte header plus X, Y and d at 32 bytes each is 104.
  ASSERT_EQ(good.size(), 104u);
  ASSERT_TRUE(importEccPrivateBlob(good.data(), good.size()));

  auto refused = [](std::vector<uint8_t> blob) { return importEccPrivateBlob(blob.data(), blob.size()) == nullptr; };
  auto wrongD = good;
  // Byte 103 is the last byte of d, so the point stays valid but no longer belongs to this scalar.
  wrongD[103] ^= 1;
  EXPECT_TRUE(refused(wrongD)) << "d that does not match the point";
  auto offCurve = good;
  // X fills bytes 8 to 39, so byte 40 is the first byte of Y, and changing it moves the point.
  offCurve[40] ^= 1;
  EXPECT_TRUE(refused(offCurve)) << "point off the curve";
  auto publicMagic = good;
  auto ecs1 = le32(kEcdsaP256PublicMagic);  // a public magic on a private blob
  std::copy(ecs1.begin(), ecs1.end(), publicMagic.begin());
  EXPECT_TRUE(refused(publicMagic));
  auto wrongLength = good;
  // Byte 4 is the low byte of the key length; 48 claims P-384, which would need 8 + 3 × 48 = 152
  // bytes, not 104.
  wrongLength[4] = 48;
  EXPECT_TRUE(refused(wrongLength));
  EXPECT_TRUE(refused(std::vector<uint8_t>(good.begin(), good.end() - 1)));
  EXPECT_TRUE(refused({}));
  // An unknown blob type yields null even when the bytes themselves are a valid blob.
  EXPECT_EQ(importKeyBlob(u"NOSUCHBLOB", good.data(), good.size()), nullptr);
}

TEST(RsaBlob, PrivateBlobWithOnlyENPQGetsDAndCrtValues) {
  tests::KeyPair reference = tests::makeKey(tests::KeyKind::Rsa2048);
  // The blob has no d and no CRT values, so the import has to compute them from e, p and q.
  std::vector<uint8_t> blob = rsaPrivateBlobOf(reference.pkey());
  KeyHandle key = importKeyBlob(kRsaPrivateBlobType, blob.data(), blob.size());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->algorithmGroup(), "RSA");

  std::vector<uint8_t> full = exportRsaFullPrivateBlob(*key);
  ASSERT_GE(full.size(), 24u);
  // Bytes 0 and 3 of the magic show the RSA3 layout rather than RSA2.
  EXPECT_EQ(full[0], 'R');
  EXPECT_EQ(full[3], '3');
  // e(3) n(256) p(128) q(128) dP(128) dQ(128) qInv(128) d(256)
  EXPECT_EQ(full.size(), 24u + 3 + 256 + 128 * 5 + 256);

  // The computed key signs like the original: same modulus, and d·e ≡ 1 mod λ(n).
  BnCtx c;
  // d comes from the imported key and is checked against the primes of the reference key.
  BIGNUM* d = bn(bnBytes(key->evp(), OSSL_PKEY_PARAM_RSA_D));
  BIGNUM* e = bn(bnBytes(key->evp(), OSSL_PKEY_PARAM_RSA_E));
  BIGNUM* p1 = bn(bnBytes(reference.pkey(), OSSL_PKEY_PARAM_RSA_FACTOR1));
  BIGNUM* q1 = bn(bnBytes(reference.pkey(), OSSL_PKEY_PARAM_RSA_FACTOR2));
  // Turns p and q into p−1 and q−1.
  BN_sub_word(p1, 1);
  BN_sub_word(q1, 1);
  BIGNUM *g = BN_new(), *lambda = BN_new(), *de = BN_new(), *r = BN_new();
  // λ(n) = (p−1)(q−1) / gcd(p−1, q−1); for p = 5 and q = 7 that is 4 × 6 / 2 = 12.
  BN_gcd(g, p1, q1, c.ctx);
  BN_mul(lambda, p1, q1, c.ctx);
  BN_div(lambda, nullptr, lambda, g, c.ctx);
  // With λ = 12 and e = 5, d = 5 passes because 25 mod 12 = 1.
  BN_mod_mul(de, d, e, lambda, c.ctx);
  EXPECT_TRUE(BN_is_one(de));
  for (BIGNUM* x : {d, e, p1, q1, g, lambda, de, r}) BN_free(x);

  // The RSA2 export drops d and the CRT values again and returns the minimal widths, exactly
  // reproducing the input.
  EXPECT_EQ(exportRsaPrivateBlob(*key), blob);
}

TEST(RsaBlob, RefusesPrimesThatDoNotMakeTheModulusAndShortBlobs) {
  tests::KeyPair reference = tests::makeKey(tests::KeyKind::Rsa1024);
  std::vector<uint8_t> blob = rsaPrivateBlobOf(reference.pkey());
  auto tampered = blob;
  // The last byte of the blob belongs to q, so p·q no longer equals n.
  tampered.back() ^= 2;  // q changed
  EXPECT_EQ(importRsaPrivateBlob(tampered.data(), tampered.size()), nullptr);
  EXPECT_EQ(importRsaPrivateBlob(blob.data(), blob.size() - 1), nullptr);
  auto hugeWidth = blob;
  // Bytes 12 to 15 hold the modulus byte count; 0x7FFFFFFF points far past the end of the blob and
  // must be refused.
  hugeWidth[12] = 0xFF, hugeWidth[13] = 0xFF, hugeWidth[14] = 0xFF, hugeWidth[15] = 0x7F;
  EXPECT_EQ(importRsaPrivateBlob(hugeWidth.data(), hugeWidth.size()), nullptr);
  // The untouched blob still imports, so each refusal above comes from its own edit.
  EXPECT_TRUE(importRsaPrivateBlob(blob.data(), blob.size()));
}

TEST(RsaBlob, FullBlobImportsAsIs) {
  tests::KeyPair reference = tests::makeKey(tests::KeyKind::Rsa1024);
  std::vector<uint8_t> blob = rsaPrivateBlobOf(reference.pkey());
  KeyHandle key = importRsaPrivateBlob(blob.data(), blob.size());
  ASSERT_TRUE(key);
  std::vector<uint8_t> full = exportRsaFullPrivateBlob(*key);
  // Importing the full blob by its own type and re-exporting it unchanged shows its values are
  // taken as they are.
  KeyHandle again = importKeyBlob(kRsaFullPrivateBlobType, full.data(), full.size());
  ASSERT_TRUE(again);
  EXPECT_EQ(exportRsaFullPrivateBlob(*again), full);
}

TEST(StorageProvider, OnlyTheSoftwareProviderOpensAndImports) {
  // Any provider name other than the software provider gives null.
  EXPECT_EQ(openStorageProvider(u"Some Other Provider"), nullptr);
  ProviderHandle provider = openStorageProvider(kMicrosoftSoftwareKeyStorageProvider);
  ASSERT_TRUE(provider);
  KeyHandle key = generateEcP256KeyPair(KeyUsage::Ecdh);
  std::vector<uint8_t> blob = exportEccPrivateBlob(*key);
  EXPECT_TRUE(provider->importKey(kEccPrivateBlobType, blob.data(), blob.size(), kNcryptDoNotFinalizeFlag));
}

TEST(EcOperations, SignVerifyAndAgreementAgreeWithOpenSsl) {
  KeyHandle a = generateEcP256KeyPair(KeyUsage::Ecdsa);
  KeyHandle b = generateEcP256KeyPair(KeyUsage::Ecdh);
  ASSERT_TRUE(a && b);
  // 32 bytes, the length of a P-256 digest: three set bytes, the rest zero.
  uint8_t digest[32] = {1, 2, 3};
  auto raw = signDigestEcdsa(*a, digest, sizeof(digest));
  // Raw r‖s, 32 bytes each for P-256, not DER.
  ASSERT_EQ(raw.size(), 64u);
  EXPECT_TRUE(verifyDigestEcdsa(*a, digest, sizeof(digest), raw.data(), raw.size()));
  digest[0] ^= 1;
  EXPECT_FALSE(verifyDigestEcdsa(*a, digest, sizeof(digest), raw.data(), raw.size()));

  // A key made for ECDSA and one made for ECDH still agree on a secret.
  auto ab = secretAgreement(*a, *b);
  auto ba = secretAgreement(*b, *a);
  ASSERT_TRUE(ab && ba);
  // Both sides derive the same 32 bytes.
  auto x1 = deriveKeyTruncate(*ab), x2 = deriveKeyTruncate(*ba);
  ASSERT_TRUE(x1 && x2);
  EXPECT_EQ(*x1, *x2);
  EXPECT_EQ(x1->size(), 32u);
  // Set back to false right after the check so later tests get normal derivation.
  setTruncateDerivationRefusedForTesting(true);
  EXPECT_FALSE(deriveKeyTruncate(*ab).has_value());
  setTruncateDerivationRefusedForTesting(false);
}
