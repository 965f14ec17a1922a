// The DER writers and fixed builders of SignedData, byte for byte.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>

#include "crypto/Pkcs7Der.h"
#include "crypto/Pkcs7SignerInfo.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using tests::Bytes;
using tests::fromHex;
using tests::toHex;

// Pins the exact bytes written by the Pkcs7Der writers and the fixed SignedData builders, compared
// as uppercase hex through toHex and fromHex. It covers DER length forms, minimal INTEGER encoding
// (cross-checked against OpenSSL's i2d_ASN1_INTEGER), context tags, OIDs, SEQUENCE and SET,
// AlgorithmIdentifiers per hash length and key type, signed attributes and ECDSA raw-to-DER
// conversion. The signing-time tests read the UTCTime at a fixed byte offset inside the
// buildSignedAttributes output.
TEST(Pkcs7DerTest, LengthForms) {
  const struct {
    uint64_t length;
    const char* der;
  } cases[] = {
      {0, "00"},       {127, "7F"},          {128, "8180"},          {255, "81FF"},         {256, "820100"},
      {65535, "82FFFF"}, {65536, "83010000"}, {16777215, "83FFFFFF"}, {16777216, "8401000000"}, {0xFFFFFFFF, "84FFFFFFFF"},
  };
  for (const auto& c : cases) {
    // The 0xAA prefix shows that derAppendLength appends and keeps existing bytes. Up to 127 the
    // length is one byte; beyond that it is 0x80 plus a count, followed by big-endian bytes, e.g.
    // 256 gives 82 01 00.
    Bytes out = {0xAA};
    derAppendLength(out, c.length);
    EXPECT_EQ(std::string("AA") + c.der, toHex(out)) << c.length;
  }
}

// Leading zero bytes are stripped down to one byte, then a 00 is put back only if the first
// remaining byte has its top bit set. For example, "000080" becomes 80, which needs the sign byte,
// giving 02 02 00 80, while "0000" collapses to 02 01 00.
TEST(Pkcs7DerTest, IntegerKeepsOnlyTheNeededSignByte) {
  const struct {
    const char* in;
    const char* der;
  } cases[] = {
      {"01", "020101"},     {"000080", "02020080"}, {"007F", "02017F"}, {"80", "02020080"},
      {"00", "020100"},     {"0000", "020100"},     {"00008F01", "0203008F01"},
      {"FF", "020200FF"},   {"0102", "02020102"},
  };
  for (const auto& c : cases) {
    Bytes out;
    derAppendInteger(out, fromHex(c.in));
    EXPECT_EQ(c.der, toHex(out)) << c.in;
  }
}

TEST(Pkcs7DerTest, IntegersAgreeWithOpenSsl) {
  // The sizes run 1, 8, ... up to 127. With a first byte of 0x80 or 0xFF at size 127, the sign
  // byte makes the content 128 bytes, so the length moves to the long form 81 80.
  for (int size = 1; size <= 130; size += 7) {
    for (unsigned char first : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      Bytes magnitude(static_cast<size_t>(size), 0x5A);
      magnitude[0] = first;
      Bytes ours;
      derAppendInteger(ours, magnitude);
      BIGNUM* bn = BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr);
      ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(bn, nullptr);
      unsigned char* encoded = nullptr;
      int length = i2d_ASN1_INTEGER(integer, &encoded);
      EXPECT_EQ(Bytes(encoded, encoded + length), ours) << size << " " << int(first);
      // All three OpenSSL objects are freed in each iteration, so 95 iterations do not pile up
      // allocations.
      OPENSSL_free(encoded);
      ASN1_INTEGER_free(integer);
      BN_free(bn);
    }
  }
}

TEST(Pkcs7DerTest, TaggedWriters) {
  Bytes out;
  // Tag 0 is written as A0, a constructed context-specific tag, and an empty body still gets the
  // 00 length.
  derAppendContextTag(out, 0, {1, 2, 3});
  EXPECT_EQ("A003010203", toHex(out));
  out.clear();
  derAppendContextTag(out, 1, {});
  EXPECT_EQ("A100", toHex(out));
  out.clear();
  derAppendOid(out, fromHex("2A864886F70D010701"));
  EXPECT_EQ("06092A864886F70D010701", toHex(out));
  out.clear();
  derAppendSequence(out, Bytes(200, 0x11));
  EXPECT_EQ("3081C8", toHex(Bytes(out.begin(), out.begin() + 3)));
  // That is 1 tag byte, plus 2 length bytes (81 C8 for 200), plus the 200 content bytes.
  EXPECT_EQ(203u, out.size());
  out.clear();
  derAppendSet(out, {0x05, 0x00});
  EXPECT_EQ("31020500", toHex(out));
  EXPECT_EQ("3100", toHex(derWrapSet({})));
}

TEST(Pkcs7DerTest, AlgorithmIdentifiers) {
  EXPECT_EQ("300D06096086480165030402010500", toHex(buildDigestAlgorithm()));
  EXPECT_EQ("300D06092A864886F70D0101010500", toHex(buildSignatureAlgorithm()));
  // The digest identifier depends on the hash length: 20, 32, 48 and 64 give distinct encodings,
  // and 32 equals the default.
  EXPECT_EQ("300906052B0E03021A0500", toHex(buildDigestAlgorithm(20)));
  EXPECT_EQ(toHex(buildDigestAlgorithm()), toHex(buildDigestAlgorithm(32)));
  EXPECT_EQ("300D06096086480165030402020500", toHex(buildDigestAlgorithm(48)));
  EXPECT_EQ("300D06096086480165030402030500", toHex(buildDigestAlgorithm(64)));
  // Lengths with no matching digest yield an empty vector, which callers must check for.
  EXPECT_TRUE(buildDigestAlgorithm(28).empty());
  EXPECT_TRUE(buildDigestAlgorithm(16).empty());
  // For RSA the hash length is ignored, so 48 still gives the default signature identifier.
  EXPECT_EQ(toHex(buildSignatureAlgorithm()), toHex(buildSignatureAlgorithm(Pkcs7KeyAlgorithm::Rsa, 48)));
  EXPECT_EQ("300906072A8648CE3D0401", toHex(buildSignatureAlgorithm(Pkcs7KeyAlgorithm::Ec, 20)));
  EXPECT_EQ("300A06082A8648CE3D040302", toHex(buildSignatureAlgorithm(Pkcs7KeyAlgorithm::Ec, 32)));
  EXPECT_EQ("300A06082A8648CE3D040303", toHex(buildSignatureAlgorithm(Pkcs7KeyAlgorithm::Ec, 48)));
  EXPECT_EQ("300A06082A8648CE3D040304", toHex(buildSignatureAlgorithm(Pkcs7KeyAlgorithm::Ec, 64)));
  // For EC, the identifier follows the hash length, and any unsupported length gives an empty
  // vector.
  EXPECT_TRUE(buildSignatureAlgorithm(Pkcs7KeyAlgorithm::Ec, 33).empty());
}

TEST(Pkcs7DerTest, SignedAttributesForA32ByteHash) {
  Bytes hash(32, 0xAB);
  std::string hex = toHex(buildSignedAttributes(hash));
  const std::string contentType = "301806092A864886F70D010903310B06092A864886F70D010701";
  const std::string signingTimeHead = "301C06092A864886F70D010905310F170D";
  const std::string digest = "302F06092A864886F70D01090431220420" + toHex(hash);
  // contentType is 26 bytes and the signingTime head is 17 bytes, so the 13-byte UTCTime (26 hex
  // characters) starts at byte 43, followed by messageDigest.
  ASSERT_EQ(contentType.size() + signingTimeHead.size() + 26 + digest.size(), hex.size());
  EXPECT_EQ(contentType, hex.substr(0, contentType.size()));
  EXPECT_EQ(signingTimeHead, hex.substr(contentType.size(), signingTimeHead.size()));
  EXPECT_EQ(digest, hex.substr(hex.size() - digest.size()));
  Bytes all = buildSignedAttributes(hash);
  std::string time(all.begin() + 26 + 17, all.begin() + 26 + 17 + 13);
  EXPECT_EQ('Z', time.back());
  EXPECT_TRUE(std::all_of(time.begin(), time.end() - 1, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      << time;
}

TEST(Pkcs7DerTest, SigningTimeIsNowInUtcWhateverTheLocalZone) {
  const char* saved = std::getenv("TZ");
  std::string savedTz = saved ? saved : "";
  // A zone with a half-hour offset makes any use of local time show up as a 5.5-hour error rather
  // than passing by chance.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  Bytes all = buildSignedAttributes(Bytes(32, 0));
  time_t now = std::time(nullptr);
  // TZ is restored before any assertion, so a failure here cannot leak the zone into later tests.
  if (saved) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  // Only the 12 digits are read and the trailing Z is dropped. tm_year assumes the two-digit year
  // lies in the 2000s, and timegm reads the fields as UTC.
  std::string text(all.begin() + 26 + 17, all.begin() + 26 + 17 + 12);
  struct tm fields = {};
  fields.tm_year = 100 + std::stoi(text.substr(0, 2));
  fields.tm_mon = std::stoi(text.substr(2, 2)) - 1;
  fields.tm_mday = std::stoi(text.substr(4, 2));
  fields.tm_hour = std::stoi(text.substr(6, 2));
  fields.tm_min = std::stoi(text.substr(8, 2));
  fields.tm_sec = std::stoi(text.substr(10, 2));
  EXPECT_LE(std::llabs(static_cast<long long>(timegm(&fields) - now)), 5) << text;
}

TEST(Pkcs7DerTest, SignedAttributesFollowTheHashLength) {
  std::string hex = toHex(buildSignedAttributes(Bytes(20, 0x01)));
  // A 20-byte hash makes the messageDigest attribute 37 bytes, so its encoding is the last 74 hex
  // characters.
  EXPECT_EQ("302306092A864886F70D01090431160414" + toHex(Bytes(20, 0x01)), hex.substr(hex.size() - 2 * 37));
}

TEST(Pkcs7DerTest, EcdsaSignatureToDer) {
  Bytes raw = fromHex("00112233" "80AABBCC");
  // The raw signature is split into two halves for r and s. r 00112233 loses its leading zero, and
  // s 80AABBCC gains a sign byte, giving a 12-byte SEQUENCE.
  EXPECT_EQ("300C0203112233020500" "80AABBCC", toHex(ecdsaSignatureToDer(raw.data(), raw.size())));
  Bytes der = fromHex("3006020101020102");
  // Input that already parses as a DER signature is returned unchanged, while odd-length or null
  // input gives an empty result.
  EXPECT_EQ(toHex(der), toHex(ecdsaSignatureToDer(der.data(), der.size())));
  Bytes odd = fromHex("010203");
  EXPECT_TRUE(ecdsaSignatureToDer(odd.data(), odd.size()).empty());
  EXPECT_TRUE(ecdsaSignatureToDer(nullptr, 0).empty());
}

}  // namespace
