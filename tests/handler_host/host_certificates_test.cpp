// Certificate fields and DER getters of the handler against OpenSSL's view of the same
// certificate; refused inputs; the PFX parser's guard.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "handler/PKSC11Handler.h"
#include "tests/handler_host/HostTestLog.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/CertificateFactory.h"
#include "tests/support/fixtures/PfxFactory.h"

namespace {

using tests::Bytes;

// i2d_ASN1_INTEGER allocates the DER of the serial, tag and length included, which is then copied
// and freed with OPENSSL_free. This is the form getCertificateSerialDER is compared against.
Bytes serialDer(X509* certificate) {
  unsigned char* out = nullptr;
  int length = i2d_ASN1_INTEGER(X509_get_serialNumber(certificate), &out);
  Bytes der(out, out + length);
  OPENSSL_free(out);
  return der;
}

class HostCertificatesTest : public tests::HostLogTest {
 protected:
  PKSC11Handler handler_;
};

TEST_F(HostCertificatesTest, GettersMatchOpenSslForEveryKeyKind) {
  // The same EC issuer signs a certificate for each subject key kind, so only the subject's key
  // changes from one pass to the next.
  for (tests::KeyKind kind : {tests::KeyKind::Rsa1024, tests::KeyKind::Rsa2048, tests::KeyKind::EcP256}) {
    tests::CertificateTemplate wanted;
    wanted.subject = {{"C", "FR"}, {"O", "Velqor"}, {"CN", "Host Services"}};
    // The leading 0x00 must survive into the hex serial, giving "008F0102" rather than "8F0102".
    wanted.serial = {0x00, 0x8F, 0x01, 0x02};
    tests::Certificate issuer = tests::makeCertificate(tests::KeyKind::EcP256, "Issuing CA");
    tests::Certificate certificate = tests::makeIssued(wanted, tests::makeKey(kind), issuer);
    const Bytes der = certificate.der();
    const int length = static_cast<int>(der.size());

    // The subject and issuer getters return the DER of the name, while the details structure below
    // holds only the common name.
    EXPECT_EQ(certificate.subjectDer(), handler_.getCertificateSubject(der.data(), length));
    EXPECT_EQ(certificate.issuerDer(), handler_.getCertificateIssuer(der.data(), length));
    EXPECT_EQ(serialDer(certificate.x509()), handler_.getCertificateSerialDER(der.data(), length));

    CertificateDetails details;
    ASSERT_EQ(0, handler_.getCertificateDetails(der.data(), length, details));
    EXPECT_EQ("008F0102", details.serial);
    EXPECT_EQ("Host Services", details.subject);
    EXPECT_EQ("Issuing CA", details.issuer);
    // The expected keyType is 11 for the P-256 key, 7 for RSA-1024 and 8 for RSA-2048. For EC,
    // publicKey holds the whole public key DER, while for RSA it holds only the modulus.
    if (kind == tests::KeyKind::EcP256) {
      EXPECT_EQ(11, details.keyType);
      EXPECT_EQ(certificate.key().publicKeyDer(), details.publicKey);
    } else {
      EXPECT_EQ(kind == tests::KeyKind::Rsa1024 ? 7 : 8, details.keyType);
      EXPECT_EQ(certificate.key().rsaModulus(), details.publicKey);
    }
  }
}

TEST_F(HostCertificatesTest, RefusedInputsAreLoggedAndAnswerEmpty) {
  const Bytes der = tests::makeCertificate(tests::KeyKind::EcP256).der();
  CertificateDetails details;
  // A sentinel that must survive every refused call, showing that refusals leave the details
  // untouched.
  details.subject = "untouched";
  // Zero and negative lengths are refused even though the pointer is valid.
  for (int length : {0, -1, -3000}) {
    EXPECT_EQ(-1, handler_.getCertificateDetails(der.data(), length, details));
    EXPECT_TRUE(handler_.getCertificateSubject(der.data(), length).empty());
    EXPECT_TRUE(handler_.getCertificateIssuer(der.data(), length).empty());
    EXPECT_TRUE(handler_.getCertificateSerialDER(der.data(), length).empty());
  }
  EXPECT_EQ(-1, handler_.getCertificateDetails(nullptr, 10, details));
  EXPECT_TRUE(handler_.getCertificateIssuer(nullptr, 10).empty());
  EXPECT_EQ("untouched", details.subject);
  for (const char* line : {"getCertificateDetails: Invalid certificate data",
                           "getCertificateIssuer: Invalid certificate data",
                           "getCertificateSubject: Invalid certificate data",
                           "getCertificateSerialDER: Invalid certificate data"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
}

TEST_F(HostCertificatesTest, UnreadableBytesGiveTheParserCode) {
  // Five bytes that are not a certificate get past the argument check. The details call then
  // answers 26 instead of -1, and the getters answer empty.
  const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  CertificateDetails details;
  EXPECT_EQ(26, handler_.getCertificateDetails(junk.data(), static_cast<int>(junk.size()), details));
  EXPECT_TRUE(handler_.getCertificateIssuer(junk.data(), static_cast<int>(junk.size())).empty());
}

TEST_F(HostCertificatesTest, FolderScanPassesThroughTheDerOfEachFile) {
  tests::TempFolder folder;
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP256, "Folder");
  std::ofstream(folder.path() + "/one.pem") << certificate.pem();
  // Only the .pem file may be returned. Each result pairs the file's path with its content
  // converted to DER.
  std::ofstream(folder.path() + "/ignored.txt") << "nothing";
  auto files = handler_.getFilesWithExtensionsAndConvertDER(folder.path(), {".pem"});
  ASSERT_EQ(1u, files.size());
  EXPECT_NE(std::string::npos, files[0].first.find("one.pem"));
  EXPECT_EQ(certificate.der(), files[0].second);
}

TEST_F(HostCertificatesTest, PfxWithoutPathOrPasswordIsNotOpened) {
  // With an empty password the path is never opened, so even a nonexistent file returns an empty
  // KeyDetails instead of throwing.
  KeyDetails empty = handler_.parsePfxFile("/nonexistent/file.pfx", "");
  EXPECT_FALSE(empty.isRSA);
  EXPECT_TRUE(empty.rsa.modulus.empty());
  EXPECT_TRUE(empty.certificate.empty());
  EXPECT_TRUE(handler_.parsePfxFile("", "secret").certificate.empty());
  EXPECT_TRUE(logged("parsePfxFile: Empty pfx path or password"));
}

TEST_F(HostCertificatesTest, PfxFromTheFactoryIsParsed) {
  tests::TempFolder folder;
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa2048, "Pfx Owner");
  // The test takes the PFX password from the same default PfxOptions used to build the file.
  const Bytes pfx = tests::makePfx(certificate, {}, tests::PfxOptions{});
  const std::string path = folder.path() + "/owner.pfx";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pfx.data()),
                                              static_cast<std::streamsize>(pfx.size()));
  KeyDetails details = handler_.parsePfxFile(path, tests::PfxOptions{}.password.text);
  EXPECT_TRUE(details.isRSA);
  EXPECT_EQ(certificate.der(), details.certificate);
  // A parsed RSA PFX carries the private exponent as well as the certificate.
  EXPECT_FALSE(details.rsa.privateExponent.empty());
}

TEST_F(HostCertificatesTest, PfxReaderErrorsReachTheHandlersCaller) {
  tests::TempFolder folder;
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP256, "Pfx Owner");
  const Bytes pfx = tests::makePfx(certificate, {}, tests::PfxOptions{});
  const std::string path = folder.path() + "/owner.pfx";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pfx.data()),
                                              static_cast<std::streamsize>(pfx.size()));
  // A wrong password throws a std::runtime_error with the reader's message rather than returning
  // empty details. A missing file throws as well.
  try {
    handler_.parsePfxFile(path, "wrong password");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Failed to parse PFX file (wrong password)", error.what());
  }
  EXPECT_THROW(handler_.parsePfxFile(folder.path() + "/missing.pfx", "x"), std::runtime_error);
}

}  // namespace

namespace {

TEST(ParsePfxExport, PassesTheReadersErrorToTheCaller) {
  try {
    // Called with a null handler instance, the export still rethrows the reader's open failure.
    velqor_parsePfxFile("/nonexistent/velqor/missing.pfx", "x", nullptr);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to open PFX file");
  }
}

}  // namespace
