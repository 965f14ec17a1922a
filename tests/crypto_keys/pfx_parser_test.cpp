// PFX key extraction: the plain key material and certificates of PFX files, checked against the
// OpenSSL keys the files were made from.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <fstream>
#include <stdexcept>

#include "crypto/PfxImportCompat.h"
#include "crypto/PfxParser.h"
#include "platform/cng/KeyBlobs.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/PfxFactory.h"

using tests::Bytes;

namespace {

// Allocates a new BIGNUM from hex text; the caller frees it.
BIGNUM* bnFromHex(const std::string& hex) {
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, hex.c_str());
  return n;
}

// Pads the parameter big-endian to width bytes before turning it into hex, so leading zero bytes
// stay in the text.
std::string paramHex(EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, name, &n);
  Bytes bytes(width);
  BN_bn2binpad(n, bytes.data(), static_cast<int>(width));
  BN_free(n);
  return tests::toHex(bytes);
}

class PfxFiles : public ::testing::Test {
 protected:
  // Writes the bytes in binary under the temporary folder and returns the full path.
  std::string write(const std::string& name, const Bytes& bytes) {
    std::string path = folder_.path() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  // Returns the runtime_error message, or "no exception" when parsing succeeds.
  std::string exceptionText(const std::string& path, const std::string& password) {
    try {
      PfxParser().parsePfxFile(path, password);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no exception";
  }
  tests::TempFolder folder_;
  tests::PfxOptions options_;
};

// n = p·q, d·e ≡ 1 mod λ(n), the CRT values match d, p and q.
void expectConsistentRsa(const RsaKeyComponents& rsa) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *n = bnFromHex(rsa.modulus), *e = bnFromHex(rsa.publicExponent), *d = bnFromHex(rsa.privateExponent);
  BIGNUM *p = bnFromHex(rsa.prime1), *q = bnFromHex(rsa.prime2), *dP = bnFromHex(rsa.exponent1);
  BIGNUM *dQ = bnFromHex(rsa.exponent2), *qInv = bnFromHex(rsa.coefficient);
  BIGNUM *p1 = BN_dup(p), *q1 = BN_dup(q), *t = BN_new(), *g = BN_new(), *lambda = BN_new();
  BN_sub_word(p1, 1);
  BN_sub_word(q1, 1);
  // Checks that n = p·q.
  BN_mul(t, p, q, ctx);
  EXPECT_EQ(BN_cmp(t, n), 0) << "n = p*q";
  // λ(n) = (p−1)(q−1) / gcd(p−1, q−1).
  BN_gcd(g, p1, q1, ctx);
  BN_mul(lambda, p1, q1, ctx);
  BN_div(lambda, nullptr, lambda, g, ctx);
  BN_mod_mul(t, d, e, lambda, ctx);
  EXPECT_TRUE(BN_is_one(t)) << "d*e = 1 mod lambda(n)";
  // dP = d mod (p−1), dQ = d mod (q−1), and qInv·q ≡ 1 mod p; for p = 5, q = 7, d = 5 that gives
  // dP = 1, dQ = 5, qInv = 3, since 21 mod 5 = 1.
  BN_mod(t, d, p1, ctx);
  EXPECT_EQ(BN_cmp(t, dP), 0);
  BN_mod(t, d, q1, ctx);
  EXPECT_EQ(BN_cmp(t, dQ), 0);
  BN_mod_mul(t, qInv, q, p, ctx);
  EXPECT_TRUE(BN_is_one(t));
  for (BIGNUM* x : {n, e, d, p, q, dP, dQ, qInv, p1, q1, t, g, lambda}) BN_free(x);
  BN_CTX_free(ctx);
}

Bytes le32(uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 24)};
}

// Reverses the padded big-endian bytes: 0x0102 at width 3 gives 00 01 02, which becomes 02 01 00.
Bytes littleEndian(EVP_PKEY* key, const char* name, size_t width) {
  Bytes big = tests::fromHex(paramHex(key, name, width));
  return Bytes(big.rbegin(), big.rend());
}

// A legacy CryptoAPI PRIVATEKEYBLOB of an OpenSSL RSA key.
Bytes cspBlobOf(EVP_PKEY* key, uint32_t exponent) {
  // m is the modulus width in bytes and h half of it: 128 and 64 for a 1024-bit key.
  size_t bits = static_cast<size_t>(EVP_PKEY_get_bits(key)), m = bits / 8, h = bits / 16;
  Bytes blob = {0x07, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00};
  // After the 8 fixed bytes come three words, with the exponent as a 32-bit number rather than a
  // byte string; the magic therefore starts at offset 8.
  for (uint32_t w : {0x32415352u, static_cast<uint32_t>(bits), exponent}) {
    Bytes b = le32(w);
    blob.insert(blob.end(), b.begin(), b.end());
  }
  // n, p, q, dP, dQ, qInv, d, each little-endian at a fixed width: for 1024 bits, 20 + 128 + 5 ×
  // 64 + 128 = 596 bytes.
  for (auto [name, width] : std::vector<std::pair<const char*, size_t>>{
           {OSSL_PKEY_PARAM_RSA_N, m},
           {OSSL_PKEY_PARAM_RSA_FACTOR1, h},
           {OSSL_PKEY_PARAM_RSA_FACTOR2, h},
           {OSSL_PKEY_PARAM_RSA_EXPONENT1, h},
           {OSSL_PKEY_PARAM_RSA_EXPONENT2, h},
           {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h},
           {OSSL_PKEY_PARAM_RSA_D, m}}) {
    Bytes field = littleEndian(key, name, width);
    blob.insert(blob.end(), field.begin(), field.end());
  }
  return blob;
}

}  // namespace

TEST_F(PfxFiles, Rsa2048GivesAllEightComponentsAtTheirWidths) {
  auto chain = tests::makeChain(tests::KeyKind::Rsa2048);
  std::string path = write("rsa.pfx", tests::makePfx(chain.leaf, {chain.intermediate, chain.root}, options_));
  KeyDetails details = PfxParser().parsePfxFile(path, options_.password.text);
  ASSERT_TRUE(details.isRSA);
  EVP_PKEY* key = chain.leaf.key().pkey();
  const RsaKeyComponents& rsa = details.rsa;
  // A 2048-bit modulus is 256 bytes, and each prime is 128.
  EXPECT_EQ(rsa.modulus, paramHex(key, OSSL_PKEY_PARAM_RSA_N, 256));
  EXPECT_EQ(rsa.publicExponent, "010001");
  EXPECT_EQ(rsa.prime1, paramHex(key, OSSL_PKEY_PARAM_RSA_FACTOR1, 128));
  EXPECT_EQ(rsa.prime2, paramHex(key, OSSL_PKEY_PARAM_RSA_FACTOR2, 128));
  // Hex lengths are twice the byte widths and stay fixed even when leading bytes are zero: 512
  // characters for d, 256 for each CRT value.
  EXPECT_EQ(rsa.privateExponent.size(), 512u);
  EXPECT_EQ(rsa.exponent1.size(), 256u);
  EXPECT_EQ(rsa.exponent2.size(), 256u);
  EXPECT_EQ(rsa.coefficient.size(), 256u);
  // Only uppercase hex digits are allowed.
  for (const std::string* text : {&rsa.modulus, &rsa.privateExponent, &rsa.coefficient})
    EXPECT_EQ(text->find_first_not_of("0123456789ABCDEF"), std::string::npos);
  expectConsistentRsa(rsa);
  // The leaf is kept apart; the other certificates keep file order, intermediate before root.
  EXPECT_EQ(details.certificate, chain.leaf.der());
  ASSERT_EQ(details.otherCertificates.size(), 2u);
  EXPECT_EQ(details.otherCertificates[0], chain.intermediate.der());
  EXPECT_EQ(details.otherCertificates[1], chain.root.der());
  EXPECT_TRUE(details.curveName.empty());
}

TEST_F(PfxFiles, RsaThroughTheManualImportToo) {
  // Reset before the ASSERT below, so a failure there cannot leave the manual path forced.
  setPfxPlatformImportDisabledForTesting(true);
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa2048);
  std::string path = write("manual.pfx", tests::makePfx(certificate, {}, options_));
  KeyDetails details = PfxParser().parsePfxFile(path, options_.password.text);
  setPfxPlatformImportDisabledForTesting(false);
  ASSERT_TRUE(details.isRSA);
  EXPECT_EQ(details.rsa.modulus, paramHex(certificate.key().pkey(), OSSL_PKEY_PARAM_RSA_N, 256));
  expectConsistentRsa(details.rsa);
  EXPECT_EQ(details.certificate, certificate.der());
}

struct EcCase {
  tests::KeyKind kind;
  const char* curve;
  size_t width;
};

class PfxEcCurves : public PfxFiles, public ::testing::WithParamInterface<EcCase> {};

TEST_P(PfxEcCurves, CurveNamePointAndScalarAtFullWidth) {
  EcCase c = GetParam();
  tests::Certificate certificate = tests::makeCertificate(c.kind);
  std::string path = write("ec.pfx", tests::makePfx(certificate, {}, options_));
  KeyDetails details = PfxParser().parsePfxFile(path, options_.password.text);
  EVP_PKEY* key = certificate.key().pkey();
  EXPECT_FALSE(details.isRSA);
  EXPECT_EQ(details.curveName, c.curve);
  // "04" plus X and Y at 2 × width hex characters each: 2 + 128 = 130 for P-256.
  EXPECT_EQ(details.ecPublicKeyHex.size(), 2 + 4 * c.width);
  EXPECT_EQ(details.ecPublicKeyHex, "04" + paramHex(key, OSSL_PKEY_PARAM_EC_PUB_X, c.width) +
                                        paramHex(key, OSSL_PKEY_PARAM_EC_PUB_Y, c.width));
  EXPECT_EQ(details.ecPrivateKeyHex, paramHex(key, OSSL_PKEY_PARAM_PRIV_KEY, c.width));
  EXPECT_TRUE(details.rsa.modulus.empty());
  EXPECT_EQ(details.certificate, certificate.der());
  EXPECT_TRUE(details.otherCertificates.empty());
}

// Each instance is named after its curve.
INSTANTIATE_TEST_SUITE_P(Curves, PfxEcCurves,
                         ::testing::Values(EcCase{tests::KeyKind::EcP256, "prime256v1", 32},
                                           EcCase{tests::KeyKind::EcP384, "secp384r1", 48},
                                           EcCase{tests::KeyKind::EcP521, "secp521r1", 66}),
                         [](const auto& info) { return std::string(info.param.curve); });

TEST_F(PfxFiles, CertificateOnlyPfxHasNoLeafAndNoKey) {
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP256);
  tests::PfxLayout wanted;
  // A single part holding only a certificate bag and no key bag.
  wanted.parts = {tests::PfxPart{{tests::PfxBag::certificate(certificate)}, tests::PbeScheme{}}};
  std::string path = write("certonly.pfx", tests::buildPfx(wanted));
  KeyDetails details = PfxParser().parsePfxFile(path, wanted.password.text);
  // Without a key there is no leaf, so the certificate lands among the others.
  EXPECT_TRUE(details.certificate.empty());
  ASSERT_EQ(details.otherCertificates.size(), 1u);
  EXPECT_EQ(details.otherCertificates[0], certificate.der());
  EXPECT_FALSE(details.isRSA);
  EXPECT_TRUE(details.rsa.modulus.empty());
  EXPECT_TRUE(details.ecPrivateKeyHex.empty());
}

TEST_F(PfxFiles, FailuresThrowTheirTexts) {
  // A missing file fails to open, while an empty file opens but fails to read.
  EXPECT_EQ(exceptionText(folder_.path() + "/missing.pfx", "pw"), "Failed to open PFX file");
  EXPECT_EQ(exceptionText(write("empty.pfx", {}), "pw"), "Failed to read PFX file");
  // Non-PFX bytes give the same text as a wrong password.
  EXPECT_EQ(exceptionText(write("text.pfx", Bytes{'n', 'o', 't', ' ', 'p', 'f', 'x'}), "pw"),
            "Failed to parse PFX file (wrong password)");
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP256);
  std::string path = write("good.pfx", tests::makePfx(certificate, {}, options_));
  EXPECT_EQ(exceptionText(path, "wrong"), "Failed to parse PFX file (wrong password)");
}

TEST(RsaComponents, CngPrivateBlobGivesFourComponents) {
  tests::KeyPair key = tests::makeKey(tests::KeyKind::Rsa1024);
  auto handle = platform::cng::makeKeyHandle(EVP_PKEY_dup(key.pkey()), platform::cng::KeyUsage::Rsa);
  // The RSA2 export holds e, n, p and q only, so the other four components stay empty.
  Bytes privateBlob = platform::cng::exportRsaPrivateBlob(*handle);
  RsaKeyComponents rsa = rsaComponentsFromCngBlob(privateBlob);
  // A 1024-bit key: a 128-byte modulus and 64-byte primes, that is 128 hex characters each.
  EXPECT_EQ(rsa.modulus, paramHex(key.pkey(), OSSL_PKEY_PARAM_RSA_N, 128));
  EXPECT_EQ(rsa.publicExponent, "010001");
  EXPECT_EQ(rsa.prime1.size(), 128u);
  EXPECT_EQ(rsa.prime2.size(), 128u);
  EXPECT_TRUE(rsa.privateExponent.empty());
  EXPECT_TRUE(rsa.exponent1.empty());
  EXPECT_TRUE(rsa.exponent2.empty());
  EXPECT_TRUE(rsa.coefficient.empty());
  // A blob one byte short gives empty components.
  EXPECT_TRUE(rsaComponentsFromCngBlob(Bytes(privateBlob.begin(), privateBlob.end() - 1)).modulus.empty());
  Bytes wideHeader = privateBlob;
  wideHeader[13] = 0xFF;  // cbModulus far past the blob
  EXPECT_TRUE(rsaComponentsFromCngBlob(wideHeader).modulus.empty());
}

TEST(RsaComponents, LegacyCspBlobIsReadLittleEndian) {
  tests::KeyPair key = tests::makeKey(tests::KeyKind::Rsa1024);
  // The exponent 65537 is written as minimal hex, "010001"; 3 becomes "03".
  Bytes blob = cspBlobOf(key.pkey(), 65537);
  RsaKeyComponents rsa = rsaComponentsFromCspBlob(blob);
  EXPECT_EQ(rsa.publicExponent, "010001");
  EXPECT_EQ(rsa.modulus, paramHex(key.pkey(), OSSL_PKEY_PARAM_RSA_N, 128));
  EXPECT_EQ(rsa.prime1, paramHex(key.pkey(), OSSL_PKEY_PARAM_RSA_FACTOR1, 64));
  EXPECT_EQ(rsa.coefficient, paramHex(key.pkey(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64));
  EXPECT_EQ(rsa.privateExponent, paramHex(key.pkey(), OSSL_PKEY_PARAM_RSA_D, 128));
  expectConsistentRsa(rsa);

  EXPECT_EQ(rsaComponentsFromCspBlob(cspBlobOf(key.pkey(), 3)).publicExponent, "03");
  Bytes badMagic = blob;
  // Byte 8 is the first byte of the magic.
  badMagic[8] = 'X';
  EXPECT_TRUE(rsaComponentsFromCspBlob(badMagic).modulus.empty());
  EXPECT_TRUE(rsaComponentsFromCspBlob(Bytes(blob.begin(), blob.end() - 1)).modulus.empty());
  // 19 bytes is one less than the 20-byte header that cspBlobOf writes.
  EXPECT_TRUE(rsaComponentsFromCspBlob(Bytes(19, 0)).modulus.empty());
}

TEST(RsaComponents, LegacyExportIsUnreachableForCngKeys) {
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa1024);
  tests::PfxOptions options;
  options.password = tests::PfxPassword::empty();
  Bytes pfx = tests::makePfx(certificate, {}, options);
  // The platform reads it with the empty password, the own reader does not with this one, so no
  // companion key: the legacy branch asks for a CryptoAPI handle and gets none.
  RsaKeyComponents rsa = extractRSAViaCSP(pfx, u"not the password");
  // An empty modulus means no components came back.
  EXPECT_TRUE(rsa.modulus.empty());
}

TEST(BytesToHexUpper, TwoUpperCaseDigitsPerByte) {
  unsigned char bytes[] = {0x00, 0x0A, 0xF0, 0xFF};
  // A zero length gives the empty string.
  EXPECT_EQ(bytesToHexUpper(bytes, 4), "000AF0FF");
  EXPECT_EQ(bytesToHexUpper(bytes, 0), "");
}
