// CertificateDetails of certificates made at test time, field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "crypto/CryptoUtils.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using tests::Bytes;
using tests::CertificateTemplate;

// Each key is generated once in a function-local static and then shared by every test that asks
// for it.
const tests::KeyPair& rsa2048() {
  static tests::KeyPair key = tests::makeKey(tests::KeyKind::Rsa2048);
  return key;
}
const tests::KeyPair& p256() {
  static tests::KeyPair key = tests::makeKey(tests::KeyKind::EcP256);
  return key;
}

// A result different from expectedResult is recorded as a non-fatal failure; the details are
// returned either way, so later checks still run.
CertificateDetails detailsOf(const Bytes& input, int expectedResult = 0) {
  CertificateDetails details;
  EXPECT_EQ(expectedResult, CryptoUtils().getCertificateDetails(input.data(), static_cast<uint32_t>(input.size()), details));
  return details;
}

CertificateDetails detailsOf(const tests::Certificate& cert) { return detailsOf(cert.der()); }

// notAfter is 20:00 UTC so that adding 5:30 moves the shown date to the next day and month,
// 2034/07/01 01:30.
CertificateTemplate aliceTemplate() {
  CertificateTemplate wanted;
  wanted.subject = {{"C", "FR"}, {"O", "Example"}, {"CN", "Alice"}};
  wanted.serial = {0x00, 0x8F, 0x01};
  wanted.notBefore = tests::utcTime(2024, 1, 1, 0, 0, 0);
  wanted.notAfter = tests::utcTime(2034, 6, 30, 20, 0, 0);
  wanted.keyUsage = tests::kDigitalSignature | tests::kKeyEncipherment;
  return wanted;
}

TEST(CertificateDetailsTest, RsaCertificateGivesEveryFieldExactly) {
  tests::Certificate cert = tests::makeSelfSigned(aliceTemplate(), rsa2048());
  CertificateDetails details = detailsOf(cert);
  EXPECT_EQ("008F01", details.serial);
  EXPECT_EQ("Alice", details.subject);
  // The certificate is self-signed, so issuer and subject are the same name.
  EXPECT_EQ("Alice", details.issuer);
  EXPECT_EQ("2024/01/01 05:30:00", details.validFrom);
  EXPECT_EQ("2034/07/01 01:30:00", details.validTo);
  EXPECT_EQ(8, details.keyType);
  EXPECT_EQ(3, details.usageClass);
  EXPECT_EQ(3, details.version);
  EXPECT_EQ("Digital Signature, Key Encipherment", details.keyUsage);
  // The two name texts differ in form: subjectDN uses "=" with no trailing newline, while issuerDN
  // uses " = " and ends every line with a newline.
  EXPECT_EQ("C=FR\nO=Example\nCN=Alice", details.subjectDN);
  EXPECT_EQ("C = FR\nO = Example\nCN = Alice\n", details.issuerDN);
  // For RSA the public key is the bare modulus: 2048 bits give 256 bytes with the top bit set, so
  // no leading zero byte is kept.
  ASSERT_EQ(256u, details.publicKey.size());
  EXPECT_TRUE(details.publicKey[0] & 0x80);
  EXPECT_EQ(rsa2048().rsaModulus(), details.publicKey);
}

TEST(CertificateDetailsTest, EcCertificateGivesItsSubjectPublicKeyInfo) {
  CertificateTemplate wanted = aliceTemplate();
  wanted.keyUsage.reset();
  wanted.serial = {0x05};
  CertificateDetails details = detailsOf(tests::makeSelfSigned(wanted, p256()));
  // For EC the public key is the whole SubjectPublicKeyInfo DER, 91 bytes for P-256. Without a
  // keyUsage extension the text is "Not Present" and the class is 0.
  EXPECT_EQ(11, details.keyType);
  EXPECT_EQ(91u, details.publicKey.size());
  EXPECT_EQ(p256().publicKeyDer(), details.publicKey);
  EXPECT_EQ("Not Present", details.keyUsage);
  EXPECT_EQ(0, details.usageClass);
  EXPECT_EQ("05", details.serial);
}

// The key type follows algorithm and size: RSA 1024, 2048, 3072 and 4096 give 7, 8, 9 and 10, and
// every EC curve gives 11. An RSA size outside that list gives 0 while its 192-byte modulus is
// still returned.
TEST(CertificateDetailsTest, KeyTypeFollowsAlgorithmAndModulusSize) {
  const struct {
    tests::KeyKind kind;
    int32_t keyType;
    size_t publicKeyLength;
  } cases[] = {
      {tests::KeyKind::Rsa1024, 7, 128}, {tests::KeyKind::Rsa3072, 9, 384}, {tests::KeyKind::Rsa4096, 10, 512},
      {tests::KeyKind::EcP384, 11, 120}, {tests::KeyKind::EcP521, 11, 158},
  };
  for (const auto& c : cases) {
    CertificateDetails details = detailsOf(tests::makeCertificate(c.kind));
    EXPECT_EQ(c.keyType, details.keyType) << static_cast<int>(c.kind);
    EXPECT_EQ(c.publicKeyLength, details.publicKey.size()) << static_cast<int>(c.kind);
  }
  CertificateDetails odd = detailsOf(tests::makeSelfSigned(CertificateTemplate(), tests::makeRsaKey(1536)));
  EXPECT_EQ(0, odd.keyType);
  EXPECT_EQ(192u, odd.publicKey.size());
}

TEST(CertificateDetailsTest, UnreadableRsaKeyLeavesKeyTypeZeroAndPublicKeyAsItWas) {
  Bytes der = tests::makeSelfSigned(aliceTemplate(), rsa2048()).der();
  // The RSAPublicKey inside the subjectPublicKey BIT STRING: make its SEQUENCE a SET.
  const Bytes bitStringHead = tests::fromHex("038201 0F 00 3082010A");
  auto at = std::search(der.begin(), der.end(), bitStringHead.begin(), bitStringHead.end());
  ASSERT_NE(der.end(), at);
  *(at + 5) = 0x31;
  CertificateDetails details;
  details.publicKey = {0xEE};
  details.keyType = 99;
  // Parsing still succeeds with result 0. keyType is reset to 0, but publicKey keeps the caller's
  // {0xEE}, and the other fields such as subject are still filled.
  ASSERT_EQ(0, CryptoUtils().getCertificateDetails(der.data(), static_cast<uint32_t>(der.size()), details));
  EXPECT_EQ(0, details.keyType);
  EXPECT_EQ(Bytes{0xEE}, details.publicKey);
  EXPECT_EQ("Alice", details.subject);
}

// Names are listed in bit order and joined with ", "; an absent extension reads "Not Present" and
// an empty bit string "None". In these rows, sets holding Digital Signature give class 3 (even
// with all nine bits set), Key Cert Sign with CRL Sign gives 1, and the other usages give 2.
TEST(CertificateDetailsTest, KeyUsageNamesAndClass) {
  using namespace tests;
  const struct {
    std::optional<unsigned> bits;
    const char* names;
    int32_t usageClass;
  } cases[] = {
      {std::nullopt, "Not Present", 0},
      {0u, "None", 0},
      {kNonRepudiation, "Non Repudiation", 2},
      {kDigitalSignature | kKeyEncipherment, "Digital Signature, Key Encipherment", 3},
      {kKeyCertSign | kCrlSign, "Key Cert Sign, CRL Sign", 1},
      {kKeyAgreement | kDecipherOnly, "Key Agreement, Decipher Only", 2},
      {kDecipherOnly, "Decipher Only", 2},
      {kEncipherOnly, "Encipher Only", 2},
      {kDataEncipherment, "Data Encipherment", 2},
      {0x1FF,
       "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Key Agreement, Key Cert Sign, "
       "CRL Sign, Encipher Only, Decipher Only",
       3},
  };
  for (const auto& c : cases) {
    CertificateTemplate wanted;
    wanted.keyUsage = c.bits;
    CertificateDetails details = detailsOf(makeSelfSigned(wanted, p256()));
    EXPECT_EQ(c.names, details.keyUsage);
    EXPECT_EQ(c.usageClass, details.usageClass) << c.names;
  }
}

// The serial text is the stored content bytes in upper-case hex with leading 00 kept. serialDer is
// the whole INTEGER: tag 02, a length, then the content, so 05 gives 020105 and the 20-byte serial
// has length 14.
TEST(CertificateDetailsTest, SerialTextAndSerialDer) {
  const struct {
    const char* content;
    const char* serial;
    const char* serialDer;
  } cases[] = {
      {"05", "05", "020105"},
      {"008F01", "008F01", "0203008F01"},
      {"7F", "7F", "02017F"},
      {"0080", "0080", "02020080"},
      {"FF01", "FF01", "020300FF01"},  // a negative serial, read as unsigned bytes
      {"00C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3", "00C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3",
       "021400C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3"},
  };
  for (const auto& c : cases) {
    CertificateTemplate wanted;
    wanted.serial = tests::fromHex(c.content);
    tests::Certificate cert = tests::makeSelfSigned(wanted, p256());
    EXPECT_EQ(c.serial, detailsOf(cert).serial);
    Bytes der = cert.der();
    EXPECT_EQ(c.serialDer, tests::toHex(CryptoUtils().getCertificateSerialDER(der.data(), static_cast<uint32_t>(der.size()))));
  }
}

TEST(CertificateDetailsTest, NameTextsComeFromTheAttributeList) {
  CertificateTemplate wanted;
  wanted.subject = {{"C", "IN"},
                  {"ST", "Karnataka"},
                  {"L", "Bengaluru"},
                  {"O", "Example/Sub Org"},  // a "/" inside a value stays in that value
                  {"OU", "Signing"},
                  {"serialNumber", "1234", V_ASN1_PRINTABLESTRING},
                  {"emailAddress", "a@example.com", V_ASN1_IA5STRING},
                  {"CN", "Bob"},
                  {"1.3.6.1.4.1.99999.1", "custom", V_ASN1_UTF8STRING}};
  CertificateDetails details = detailsOf(tests::makeSelfSigned(wanted, p256()));
  EXPECT_EQ("Bob", details.subject);
  EXPECT_EQ(
      "C=IN\nST=Karnataka\nL=Bengaluru\nO=Example/Sub Org\nOU=Signing\n2.5.4.5=1234\nemailAddress=a@example.com\n"
      "CN=Bob\n1.3.6.1.4.1.99999.1=custom",
      details.subjectDN);
  EXPECT_EQ(
      "C = IN\nST = Karnataka\nL = Bengaluru\nO = Example/Sub Org\nOU = Signing\n2.5.4.5 = 1234\n"
      "emailAddress = a@example.com\nCN = Bob\n1.3.6.1.4.1.99999.1 = custom\n",
      details.issuerDN);
}

// The subject is the first component whose text contains "CN=", with every "CN=" removed.
// {"O","ACN=x"} is the text "O=ACN=x", which becomes "O=Ax". With no such component the subject is
// "".
TEST(CertificateDetailsTest, CommonNameIsTheFirstComponentHoldingCnEquals) {
  const struct {
    tests::DistinguishedName name;
    const char* commonName;
  } cases[] = {
      {{{"O", "No Common Name"}}, ""},
      {{{"CN", "First"}, {"CN", "Second"}}, "First"},
      {{{"O", "ACN=x"}, {"CN", "Later"}}, "O=Ax"},  // the first component holding "CN=", every "CN=" removed
      {{{"CN", "a/b"}}, "a/b"},
      {{{"CN", "Ünïcode"}}, "Ünïcode"},
  };
  for (const auto& c : cases) {
    CertificateTemplate wanted;
    wanted.subject = c.name;
    EXPECT_EQ(c.commonName, detailsOf(tests::makeSelfSigned(wanted, p256())).subject);
  }
}

TEST(CertificateDetailsTest, MultiValuedRdnKeepsStoredOrder) {
  CertificateTemplate wanted;
  wanted.subject = {{"O", "Org"}, {"CN", "Carol"}, {"OU", "Unit", 0, false}};
  CertificateDetails details = detailsOf(tests::makeSelfSigned(wanted, p256()));
  EXPECT_EQ("Carol", details.subject);
  // Three newlines in issuerDN means one line for each of the three attributes, including the one
  // sharing an RDN.
  EXPECT_EQ(3, static_cast<int>(std::count(details.issuerDN.begin(), details.issuerDN.end(), '\n')));
}

TEST(CertificateDetailsTest, IssuerComesFromTheIssuingCertificate) {
  tests::CertificateChain chain = tests::makeChain(tests::KeyKind::EcP256, tests::KeyKind::EcP256);
  // The leaf's issuer fields come from its issuer name, which the chain builder sets to the
  // sub-CA.
  CertificateDetails details = detailsOf(chain.leaf);
  EXPECT_EQ("Velqor Test Signer", details.subject);
  EXPECT_EQ("Velqor Test Sub CA", details.issuer);
  EXPECT_EQ("C = IN\nO = Velqor Test\nCN = Velqor Test Sub CA\n", details.issuerDN);
  EXPECT_EQ("009A1234", details.serial);
}

// Times are shown at UTC plus 5:30 from 1970-01-01 up to 3000-12-31 18:29:59 UTC; earlier or later
// times show "". The 2049 and 2050 rows cover both the UTCTime and GeneralizedTime encodings.
TEST(CertificateDetailsTest, ValidityIsShownInUtcPlusFiveThirtyWithoutTouchingTz) {
  const struct {
    time_t time;
    const char* shown;
  } cases[] = {
      {tests::utcTime(2024, 1, 1), "2024/01/01 05:30:00"},
      {tests::utcTime(2024, 3, 1, 12, 0, 0), "2024/03/01 17:30:00"},
      {tests::utcTime(2023, 12, 31, 18, 30, 0), "2024/01/01 00:00:00"},
      {tests::utcTime(2049, 12, 31, 23, 59, 59), "2050/01/01 05:29:59"},   // UTCTime
      {tests::utcTime(2050, 1, 1), "2050/01/01 05:30:00"},                 // GeneralizedTime
      {tests::utcTime(3000, 12, 31, 18, 29, 59), "3000/12/31 23:59:59"},  // last time that can be shown
      {tests::utcTime(3000, 12, 31, 18, 30, 0), ""},
      {tests::utcTime(9999, 12, 31, 23, 59, 59), ""},
      {tests::utcTime(1969, 12, 31, 23, 59, 59), ""},
      {tests::utcTime(1970, 1, 1), "1970/01/01 05:30:00"},
  };
  const char* tzBefore = std::getenv("TZ");
  // The value is copied because the pointer getenv returns may be overwritten by later environment
  // calls.
  std::string tzCopy = tzBefore ? tzBefore : "";
  for (const auto& c : cases) {
    CertificateTemplate wanted;
    wanted.notBefore = c.time;
    wanted.notAfter = c.time;
    CertificateDetails details = detailsOf(tests::makeSelfSigned(wanted, p256()));
    EXPECT_EQ(c.shown, details.validFrom);
    EXPECT_EQ(c.shown, details.validTo);
  }
  const char* tzAfter = std::getenv("TZ");
  // TZ must be neither set nor removed by the conversion, and if present its text must be
  // unchanged.
  EXPECT_EQ(tzBefore == nullptr, tzAfter == nullptr);
  if (tzBefore && tzAfter) {
    EXPECT_EQ(tzCopy, tzAfter);
  }
}

TEST(CertificateDetailsTest, VersionOneCertificate) {
  CertificateTemplate wanted;
  wanted.version = 1;
  CertificateDetails details = detailsOf(tests::makeSelfSigned(wanted, p256()));
  EXPECT_EQ(1, details.version);
  // The certificate carries no extensions, so key usage reads "Not Present" and the version is
  // reported as 1.
  EXPECT_EQ("Not Present", details.keyUsage);
}

TEST(CertificateDetailsTest, SubjectAndIssuerDerAreTheCertificatesOwnBytes) {
  tests::CertificateChain chain = tests::makeChain(tests::KeyKind::EcP256, tests::KeyKind::EcP256);
  Bytes der = chain.leaf.der();
  CryptoUtils utils;
  // Both calls return the encoded name bytes; the leaf's issuer must match the intermediate's
  // subject byte for byte.
  EXPECT_EQ(chain.leaf.subjectDer(), utils.getCertificateSubject(der.data(), static_cast<uint32_t>(der.size())));
  EXPECT_EQ(chain.intermediate.subjectDer(), utils.getCertificateIssuer(der.data(), static_cast<uint32_t>(der.size())));
}

}  // namespace
