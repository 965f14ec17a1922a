/*
 * Parses PFX files made by the test factories and checks what pkcs12CompatParse returns: the leaf
 * certificate, the other certificates in file order, and a key blob whose public part matches the
 * leaf's key. A parameterized suite runs every encryption scheme with and without a MAC. Further
 * tests cover MAC hashes, absent and empty passwords, bag order, which certificate becomes the
 * leaf, which key bag wins, P-384 blobs and the MAC iteration limit. A failed parse must leave the
 * result empty.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "crypto/der/DerReader.h"
#include "crypto/pkcs12/P12KeyBlob.h"
#include "crypto/pkcs12/Pkcs12Compat.h"
#include "tests/crypto_pkcs12/Pkcs12TestKeys.h"
#include "tests/crypto_pkcs12/TestDer.h"
#include "tests/support/fixtures/PfxFactory.h"

namespace {

using namespace p12test;
using tests::Certificate;
using tests::MacHash;
using tests::PbeScheme;
using tests::PfxBag;
using tests::PfxOptions;
using tests::PfxPart;
using tests::PfxPassword;
using tests::PfxLayout;

bool parse(const Bytes& pfx, const char* password, P12ParseResult& result) {
  return pkcs12CompatParse(pfx.data(), pfx.size(), password, result);
}

// The public part of the parsed key, as the certificate's key would show it.
Bytes parsedPublicKey(const P12ParseResult& result) { return publicKeyOfBlob(result.keyBlob, result.isRSA); }

// The point is taken as the last two coordinates of the SPKI: more than 100 bytes means P-384 with
// 48-byte coordinates, otherwise P-256, so only these two curves are handled.
Bytes ecPoint(const Certificate& certificate) {
  const Bytes spki = certificate.key().publicKeyDer();
  // SubjectPublicKeyInfo of a named-curve key ends with the uncompressed point 04 || X || Y.
  const size_t coordinate = (spki.size() > 100) ? 48 : 32;
  return Bytes(spki.end() - static_cast<std::ptrdiff_t>(2 * coordinate), spki.end());
}

// A null blobType marks that no key type was set.
void expectEmpty(const P12ParseResult& result) {
  EXPECT_TRUE(result.certificate.empty());
  EXPECT_TRUE(result.otherCertificates.empty());
  EXPECT_TRUE(result.keyBlob.empty());
  EXPECT_EQ(result.blobType, nullptr);
}

// RC2-40 schemes need OpenSSL's legacy provider, and those cases are skipped when it is not
// available.
bool needsLegacy(const PbeScheme& scheme) { return scheme.kind == tests::PbeKind::Pkcs12Rc2_40; }

class EveryScheme : public ::testing::TestWithParam<PbeScheme> {};

TEST_P(EveryScheme, ParsesWithRightPasswordAndFailsCleanlyWithWrongOne) {
  if (needsLegacy(GetParam()) && !tests::legacyProviderAvailable()) GTEST_SKIP() << "no legacy provider";
  const Certificate& certificate = ecCertificate();
  for (MacHash mac : {MacHash::Sha256, MacHash::None}) {
    PfxOptions options;
    options.certificateEncryption = GetParam();
    options.keyEncryption = GetParam();
    options.mac = mac;
    // A non-ASCII password containing a space checks the UTF-8 to BMP conversion end to end; "Pa55
    // word" differs from it only in the umlaut.
    options.password = PfxPassword::given("Pa55 wörd");
    options.iterations = 100;
    const Bytes pfx = tests::makePfx(certificate, {}, options);

    P12ParseResult result;
    ASSERT_TRUE(parse(pfx, "Pa55 wörd", result)) << GetParam().name();
    EXPECT_EQ(result.certificate, certificate.der());
    EXPECT_TRUE(result.otherCertificates.empty());
    EXPECT_FALSE(result.isRSA);
    EXPECT_EQ(std::u16string(result.blobType), u"ECCPRIVATEBLOB");
    EXPECT_EQ(parsedPublicKey(result), ecPoint(certificate));

    P12ParseResult wrong;
    EXPECT_FALSE(parse(pfx, "Pa55 word", wrong)) << GetParam().name();
    expectEmpty(wrong);
    P12ParseResult none;
    // A null password must not open a file protected with a non-empty one.
    EXPECT_FALSE(parse(pfx, nullptr, none)) << GetParam().name();
    expectEmpty(none);
  }
}

INSTANTIATE_TEST_SUITE_P(Factory, EveryScheme, ::testing::ValuesIn(tests::allPbeSchemes()),
                         [](const ::testing::TestParamInfo<PbeScheme>& info) {
                           // Test names may hold only letters, digits and underscores, so every
                           // other character of the scheme name becomes '_'.
                           std::string name = info.param.name();
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(Pkcs12Parse, LegacyDefaultsRsa) {
  if (!tests::legacyProviderAvailable()) GTEST_SKIP() << "no legacy provider";
  // Mixes legacy choices: RC2-40 for the certificates, 3-key triple DES for the key and a SHA-1
  // MAC, with an RSA key whose public part is the modulus.
  PfxOptions options;
  options.certificateEncryption = PbeScheme::pkcs12Rc2_40();
  options.keyEncryption = PbeScheme::pkcs12TripleDes3Key();
  options.mac = MacHash::Sha1;
  const Bytes pfx = tests::makePfx(rsaCertificate(), {}, options);
  P12ParseResult result;
  ASSERT_TRUE(parse(pfx, options.password.cString(), result));
  EXPECT_TRUE(result.isRSA);
  EXPECT_EQ(std::u16string(result.blobType), u"RSAPRIVATEBLOB");
  EXPECT_EQ(parsedPublicKey(result), rsaCertificate().key().rsaModulus());
  EXPECT_EQ(result.certificate, rsaCertificate().der());
}

TEST(Pkcs12Parse, EveryMacHash) {
  for (MacHash mac : {MacHash::None, MacHash::Sha1, MacHash::Sha256, MacHash::Sha384, MacHash::Sha512}) {
    PfxOptions options;
    options.mac = mac;
    options.iterations = 10;
    const Bytes pfx = tests::makePfx(ecCertificate(), {}, options);
    P12ParseResult result;
    EXPECT_TRUE(parse(pfx, options.password.cString(), result)) << static_cast<int>(mac);
    P12ParseResult wrong;
    EXPECT_FALSE(parse(pfx, "wrong", wrong)) << static_cast<int>(mac);
  }
}

TEST(Pkcs12Parse, AbsentAndEmptyPasswordsInBothForms) {
  const std::vector<PbeScheme> schemes = {PbeScheme::pkcs12TripleDes3Key(), PbeScheme{}};
  for (const PbeScheme& scheme : schemes) {
    for (const PfxPassword& made : {PfxPassword::absent(), PfxPassword::empty()}) {
      for (MacHash mac : {MacHash::Sha256, MacHash::None}) {
        PfxOptions options;
        options.certificateEncryption = scheme;
        options.keyEncryption = scheme;
        options.password = made;
        options.mac = mac;
        options.iterations = 10;
        const Bytes pfx = tests::makePfx(ecCertificate(), {}, options);
        // Null and empty passwords must be interchangeable both when the file is made and when it
        // is parsed, for both schemes and with or without a MAC, while a non-empty wrong password
        // still fails.
        for (const char* given : {static_cast<const char*>(nullptr), ""}) {
          P12ParseResult result;
          EXPECT_TRUE(parse(pfx, given, result))
              << scheme.name() << " made " << static_cast<int>(made.kind) << " mac " << static_cast<int>(mac)
              << " given " << (given ? "empty" : "null");
        }
        P12ParseResult wrong;
        EXPECT_FALSE(parse(pfx, "x", wrong));
      }
    }
  }
}

TEST(Pkcs12Parse, BothBagOrdersAndPlainKeyBag) {
  for (tests::BagOrder order : {tests::BagOrder::CertificatesFirst, tests::BagOrder::KeyFirst}) {
    for (bool encryptKey : {true, false}) {
      PfxOptions options;
      options.order = order;
      options.iterations = 10;
      // reset() leaves that part in the clear; the certificates are always unencrypted here.
      if (!encryptKey) options.keyEncryption.reset();
      options.certificateEncryption.reset();
      const Bytes pfx = tests::makePfx(rsaCertificate(), {}, options);
      P12ParseResult result;
      ASSERT_TRUE(parse(pfx, options.password.cString(), result));
      EXPECT_EQ(parsedPublicKey(result), rsaCertificate().key().rsaModulus());
    }
  }
}

TEST(Pkcs12Parse, LeafIsTheCertificateOfTheKeyWhateverItsPosition) {
  const auto& c = chain();
  PfxLayout wanted;
  wanted.iterations = 10;
  // The leaf certificate comes third yet is returned as the leaf because it matches the key, and
  // the others keep file order, root then intermediate.
  wanted.parts = {PfxPart{{PfxBag::certificate(c.root), PfxBag::certificate(c.intermediate),
                         PfxBag::certificate(c.leaf)},
                        PbeScheme{}},
                PfxPart{{PfxBag::shroudedKey(c.leaf.key(), PbeScheme{})}, std::nullopt}};
  const Bytes pfx = tests::buildPfx(wanted);
  P12ParseResult result;
  ASSERT_TRUE(parse(pfx, wanted.password.cString(), result));
  EXPECT_EQ(result.certificate, c.leaf.der());
  ASSERT_EQ(result.otherCertificates.size(), 2u);
  EXPECT_EQ(result.otherCertificates[0], c.root.der());
  EXPECT_EQ(result.otherCertificates[1], c.intermediate.der());
}

TEST(Pkcs12Parse, WithoutMatchingCertificateTheFirstIsTheLeaf) {
  const auto& c = chain();
  PfxLayout wanted;
  wanted.iterations = 10;
  // The plain key belongs to ecCertificate, which is not in the file, so no certificate matches;
  // the first one becomes the leaf and the rest keep their order.
  wanted.parts = {PfxPart{{PfxBag::certificate(c.intermediate), PfxBag::certificate(c.root),
                         PfxBag::plainKey(ecCertificate().key())},
                        std::nullopt}};
  const Bytes pfx = tests::buildPfx(wanted);
  P12ParseResult result;
  ASSERT_TRUE(parse(pfx, wanted.password.cString(), result));
  EXPECT_EQ(result.certificate, c.intermediate.der());
  ASSERT_EQ(result.otherCertificates.size(), 1u);
  EXPECT_EQ(result.otherCertificates[0], c.root.der());
}

TEST(Pkcs12Parse, FirstKeyBagThatYieldsAKeyWins) {
  const Certificate& first = ecCertificate();
  const Certificate second = tests::makeCertificate(tests::KeyKind::EcP256, "second");
  PfxLayout wanted;
  wanted.iterations = 10;
  // The shrouded key of first comes before the plain key of second, so first's key wins, and the
  // certificate matching it, listed second, becomes the leaf.
  wanted.parts = {PfxPart{{PfxBag::certificate(second), PfxBag::certificate(first),
                         PfxBag::shroudedKey(first.key(), PbeScheme{}), PfxBag::plainKey(second.key())},
                        std::nullopt}};
  P12ParseResult result;
  ASSERT_TRUE(parse(tests::buildPfx(wanted), wanted.password.cString(), result));
  EXPECT_EQ(parsedPublicKey(result), ecPoint(first));
  EXPECT_EQ(result.certificate, first.der());
}

TEST(Pkcs12Parse, P384KeyGivesEck4Blob) {
  const Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP384, "P-384");
  PfxOptions options;
  options.iterations = 10;
  P12ParseResult result;
  ASSERT_TRUE(parse(tests::makePfx(certificate, {}, options), options.password.cString(), result));
  // 152 = 8 header bytes + 3 × 48 for X, Y and d.
  ASSERT_EQ(result.keyBlob.size(), 152u);
  EXPECT_EQ(le32(result.keyBlob, 0), kEcdhP384PrivateMagic);
  EXPECT_EQ(parsedPublicKey(result), ecPoint(certificate));
}

// Appends a SHA-1 MacData with the given iteration count to a PFX made without a MAC.
Bytes withMacIterations(const Bytes& pfxWithoutMac, const Bytes& iterationInteger) {
  DerElement pfx;
  EXPECT_TRUE(derReadTlv(pfxWithoutMac.data(), pfxWithoutMac.size(), pfx));
  // The body is the content of the outer SEQUENCE, and MacData is appended to it as the last
  // field.
  const Bytes body(pfx.content, pfx.content + pfx.contentLength);
  // Builds MacData { DigestInfo { SHA-1 AlgorithmIdentifier, 20-byte digest }, 8-byte salt,
  // iterations }; the digest is never computed, so these files can only be refused.
  const Bytes macData = sequence({sequence({sequence({tests::fromHex("06 05 2B 0E 03 02 1A 05 00")}),
                                            tlv(0x04, Bytes(20, 0))}),
                                  tlv(0x04, Bytes(8, 1)), iterationInteger});
  return tlv(0x30, concat({body, macData}));
}

TEST(Pkcs12Parse, MacIterationCountAboveLimitIsRefusedAtOnce) {
  PfxOptions options;
  options.mac = MacHash::None;
  options.iterations = 10;
  const Bytes plain = tests::makePfx(ecCertificate(), {}, options);
  P12ParseResult result;
  ASSERT_TRUE(parse(plain, options.password.cString(), result));
  const auto start = std::chrono::steady_clock::now();
  P12ParseResult refused;
  // "02 04 00 98 96 81" encodes 10000001; the two-second bound shows the count is rejected before
  // it is iterated.
  EXPECT_FALSE(parse(withMacIterations(plain, tests::fromHex("02 04 00 98 96 81")), options.password.cString(),
                     refused));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // An eight-byte count near 2^63 must also be refused, here with an empty password.
  EXPECT_FALSE(parse(withMacIterations(plain, tests::fromHex("02 08 7F FF FF FF FF FF FF FF")), "", refused));
}

TEST(Pkcs12Parse, ResultIsEmptyWithoutCertificateOrKey) {
  PfxLayout onlyKey;
  onlyKey.iterations = 10;
  // A key without a certificate, or a certificate without a key, is a failed parse that leaves the
  // result empty.
  onlyKey.parts = {PfxPart{{PfxBag::plainKey(ecCertificate().key())}, std::nullopt}};
  P12ParseResult result;
  EXPECT_FALSE(parse(tests::buildPfx(onlyKey), onlyKey.password.cString(), result));
  expectEmpty(result);
  PfxLayout onlyCertificate;
  onlyCertificate.parts = {PfxPart{{PfxBag::certificate(ecCertificate())}, std::nullopt}};
  EXPECT_FALSE(parse(tests::buildPfx(onlyCertificate), onlyCertificate.password.cString(), result));
  expectEmpty(result);
}

}  // namespace
