// The input forms a certificate arrives in (PEM, bare base64, DER), refused input, and the folder scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "crypto/CryptoUtils.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using tests::Bytes;

// Checks that the certificate input parser gives the same details and the same DER bytes whether a
// certificate arrives as PEM, as bare base64 (on one line or wrapped) or as raw DER. It also
// checks that malformed, truncated or zero-length input returns an error code and leaves the
// caller's record as it was, and how the folder scan and readPemFile turn files into DER. The
// tests share one lazily built self-signed RSA certificate from rsaCertificate, and each test
// makes its own CryptoUtils. writeFile puts fixture files into a TempFolder before they are
// scanned or read.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Compares the twelve members listed here one by one, and any mismatch fails. Members not named
// here are never compared, so a parser difference in them would pass unnoticed.
bool sameDetails(const CertificateDetails& a, const CertificateDetails& b) {
  return a.serial == b.serial && a.subject == b.subject && a.issuer == b.issuer && a.validFrom == b.validFrom &&
         a.validTo == b.validTo && a.keyType == b.keyType && a.usageClass == b.usageClass && a.version == b.version &&
         a.keyUsage == b.keyUsage && a.subjectDN == b.subjectDN && a.issuerDN == b.issuerDN && a.publicKey == b.publicKey;
}

const tests::Certificate& rsaCertificate() {
  // This function-local static is built on the first call only, so every test reuses one RSA-2048
  // key and certificate instead of generating a new key each time.
  static tests::Certificate cert = [] {
    tests::CertificateTemplate wanted;
    wanted.subject = {{"C", "FR"}, {"O", "Example"}, {"CN", "Alice"}};
    // The leading 00 is needed because 0x8F has its top bit set, which would make the DER INTEGER
    // negative without it.
    wanted.serial = {0x00, 0x8F, 0x01};
    return tests::makeSelfSigned(wanted, tests::makeKey(tests::KeyKind::Rsa2048));
  }();
  return cert;
}

void writeFile(const std::string& path, const Bytes& content) {
  // Binary mode writes the bytes verbatim, so DER and CRLF-wrapped base64 reach disk unchanged.
  // The file closes when the stream leaves scope, before the scan reads it.
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

TEST(CertificateInputTest, PemBase64AndDerGiveTheSameRecord) {
  const tests::Certificate& cert = rsaCertificate();
  CryptoUtils utils;
  Bytes der = cert.der();
  CertificateDetails fromDer;
  // The DER parse is the reference that every textual form below must match field for field and
  // byte for byte.
  ASSERT_EQ(0, utils.getCertificateDetails(der.data(), static_cast<uint32_t>(der.size()), fromDer));
  EXPECT_EQ("Alice", fromDer.subject);

  // The second entry appends a malformed second PEM block, which shows that text after the first
  // END line is ignored. The last entry shows that trailing blank lines are tolerated.
  const std::string inputs[] = {
      cert.pem(),
      cert.pem() + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
      cert.base64(0),   // one line
      cert.base64(64),  // CRLF every 64 characters
      cert.base64(76) + "\n\n",
  };
  for (const std::string& text : inputs) {
    Bytes input = bytesOf(text);
    CertificateDetails details;
    EXPECT_EQ(0, utils.getCertificateDetails(input.data(), static_cast<uint32_t>(input.size()), details)) << text;
    EXPECT_TRUE(sameDetails(fromDer, details)) << text;
    EXPECT_EQ(der, utils.certificateInputToDer(input.data(), static_cast<uint32_t>(input.size())));
  }
}

TEST(CertificateInputTest, PemWithTextBeforeItIsReadAsDerAndRefused) {
  // The text before the BEGIN line stops the input from being recognised as PEM, so the bytes go
  // to the DER path and fail with 26, the result every undecodable case in this file gets.
  Bytes input = bytesOf("junk\n" + rsaCertificate().pem());
  CertificateDetails details;
  EXPECT_EQ(26, CryptoUtils().getCertificateDetails(input.data(), static_cast<uint32_t>(input.size()), details));
}

TEST(CertificateInputTest, OnlyTheFirstPemBlockIsRead) {
  tests::Certificate other = tests::makeCertificate(tests::KeyKind::EcP256, "Other");
  Bytes input = bytesOf(rsaCertificate().pem() + other.pem());
  // With two PEM blocks, only the first (RSA) certificate comes back as DER, and the EC one is
  // dropped.
  EXPECT_EQ(rsaCertificate().der(), CryptoUtils().certificateInputToDer(input.data(), static_cast<uint32_t>(input.size())));
}

TEST(CertificateInputTest, Base64EndsAtAZeroByte) {
  std::string text = rsaCertificate().base64(64);
  Bytes input = bytesOf(text);
  input.push_back(0);
  // The base64 decoder must stop at the zero byte. Otherwise the "MII" bytes after it would be
  // decoded and appended to the DER.
  input.insert(input.end(), {'M', 'I', 'I'});
  EXPECT_EQ(rsaCertificate().der(), CryptoUtils().certificateInputToDer(input.data(), static_cast<uint32_t>(input.size())));
}

TEST(CertificateInputTest, RefusedInputLeavesTheRecordUntouched) {
  const Bytes der = rsaCertificate().der();
  const struct {
    Bytes input;
    // The length field decides the result, not the buffer: the full DER with length 0 gives 4, the
    // same as an empty input, while a 100-byte prefix gives 26.
    int64_t length;  // -1: the whole input
    int result;
  } cases[] = {
      {Bytes(), 0, 4},
      {der, 0, 4},
      {bytesOf("hello world"), -1, 26},
      {bytesOf("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"), -1, 26},
      {bytesOf("-----BEGIN CERTIFICATE-----\nMIIB"), -1, 26},  // no END line
      {bytesOf("MIIBnotbase64???"), -1, 26},
      {Bytes(der.begin(), der.begin() + 100), 100, 26},
  };
  for (const auto& c : cases) {
    CertificateDetails details;
    // These sentinel values show that a refused input writes nothing into the record, not even
    // partially parsed fields.
    details.subject = "untouched";
    details.keyType = 99;
    uint32_t length = c.length < 0 ? static_cast<uint32_t>(c.input.size()) : static_cast<uint32_t>(c.length);
    // An empty case passes nullptr, so the first case checks a null pointer together with zero
    // length.
    const unsigned char* data = c.input.empty() ? nullptr : c.input.data();
    EXPECT_EQ(c.result, CryptoUtils().getCertificateDetails(data, length, details));
    EXPECT_EQ("untouched", details.subject);
    EXPECT_EQ(99, details.keyType);
  }
  CryptoUtils utils;
  // The single-field getters report refusal as an empty result rather than an error code. The
  // inputs cover a null pointer, a zero length and a 50-byte prefix.
  EXPECT_TRUE(utils.getCertificateSubject(nullptr, 10).empty());
  EXPECT_TRUE(utils.getCertificateIssuer(der.data(), 0).empty());
  EXPECT_TRUE(utils.getCertificateSerialDER(der.data(), 50).empty());
}

TEST(CertificateInputTest, EveryTruncationIsRefusedCleanly) {
  const Bytes der = tests::makeCertificate(tests::KeyKind::EcP256).der();
  CryptoUtils utils;
  // This covers every prefix from 1 to size-1 bytes, so each cut inside any TLV header or body is
  // tried. An EC certificate keeps the loop short.
  for (size_t length = 1; length < der.size(); ++length) {
    CertificateDetails details;
    EXPECT_EQ(26, utils.getCertificateDetails(der.data(), static_cast<uint32_t>(length), details)) << length;
  }
}

TEST(CertificateInputTest, FolderScanKeepsPemAndDerFiles) {
  tests::TempFolder folder;
  const tests::Certificate& cert = rsaCertificate();
  writeFile(folder.path() + "/a.PEM", bytesOf(cert.pem()));
  writeFile(folder.path() + "/b.cer", cert.der());
  writeFile(folder.path() + "/c.der", cert.der());
  writeFile(folder.path() + "/d.txt", bytesOf("text"));
  writeFile(folder.path() + "/e.crt", bytesOf(cert.pem()));
  std::filesystem::create_directory(folder.path() + "/sub.pem");

  // The extension list mixes case: ".DER" must match "c.der" and ".pem" must match "a.PEM".
  auto found = CryptoUtils().getFilesWithExtensionsAndConvertDER(folder.path(), {".pem", ".cer", ".DER"});
  std::map<std::string, Bytes> byPath(found.begin(), found.end());
  // The result holds exactly two entries: b.cer, d.txt, e.crt and the directory sub.pem are not
  // returned for this list.
  ASSERT_EQ(2u, byPath.size());
  EXPECT_EQ(cert.der(), byPath[folder.path() + "/a.PEM"]);
  EXPECT_EQ(cert.der(), byPath[folder.path() + "/c.der"]);

  auto withText = CryptoUtils().getFilesWithExtensionsAndConvertDER(folder.path(), {".txt", ".crt"});
  std::map<std::string, Bytes> textByPath(withText.begin(), withText.end());
  ASSERT_EQ(2u, textByPath.size());
  // A file that matches the extension but holds no certificate is still listed, with an empty DER
  // value.
  EXPECT_TRUE(textByPath[folder.path() + "/d.txt"].empty());
  EXPECT_EQ(cert.der(), textByPath[folder.path() + "/e.crt"]);

  // A folder that does not exist gives an empty result, not an error.
  EXPECT_TRUE(CryptoUtils().getFilesWithExtensionsAndConvertDER(folder.path() + "/missing", {".pem"}).empty());
}

TEST(CertificateInputTest, ReadPemFile) {
  tests::TempFolder folder;
  writeFile(folder.path() + "/ok.pem", bytesOf(rsaCertificate().pem()));
  writeFile(folder.path() + "/empty.pem", Bytes());
  writeFile(folder.path() + "/raw.pem", rsaCertificate().der());
  CryptoUtils utils;
  Bytes der;
  EXPECT_TRUE(utils.readPemFile(folder.path() + "/ok.pem", der));
  EXPECT_EQ(rsaCertificate().der(), der);
  EXPECT_FALSE(utils.readPemFile(folder.path() + "/empty.pem", der));
  EXPECT_FALSE(utils.readPemFile(folder.path() + "/raw.pem", der));
  // der was filled by ok.pem first, so this shows that a failed read clears the output instead of
  // keeping the earlier value.
  EXPECT_TRUE(der.empty());
  EXPECT_FALSE(utils.readPemFile(folder.path() + "/none.pem", der));
}

}  // namespace
