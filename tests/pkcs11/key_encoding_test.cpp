// The host-side encodings: RSA SubjectPublicKeyInfo, EC points, ECDSA signature forms, DigestInfo.
#include <gtest/gtest.h>

#include "pkcs11/KeyEncoding.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using p11::Bytes;

TEST(KeyEncoding, RsaPublicKeyInfo) {
  const Bytes exponent = {1, 0, 1};
  // The expected DER is written out in full, so any change in a tag, a length or the handling of
  // the one-byte modulus 0x80 shows up here.
  EXPECT_EQ(p11::buildRsaPublicKeyInfo({0x80}, exponent),
            (Bytes{0x30, 0x1D, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05,
                   0x00, 0x03, 0x0C, 0x00, 0x30, 0x09, 0x02, 0x02, 0x00, 0x80, 0x02, 0x03, 0x01, 0x00, 0x01}));
  // A leading 00 is kept as given.
  Bytes withZero = p11::buildRsaPublicKeyInfo({0x00, 0x80}, exponent);
  // A modulus that already starts with a zero byte and the bare 0x80 must produce the same bytes.
  EXPECT_EQ(withZero, p11::buildRsaPublicKeyInfo({0x80}, exponent));
  // A real 2048-bit modulus with its top bit set gives the key OpenSSL writes.
  tests::KeyPair key = tests::makeKey(tests::KeyKind::Rsa2048);
  // The result is checked against the fixture's DER for a freshly made key, whose modulus has its
  // top bit set.
  EXPECT_EQ(p11::buildRsaPublicKeyInfo(key.rsaModulus(), exponent), key.publicKeyDer());
}

TEST(KeyEncoding, EcPointAndSignatureForms) {
  tests::KeyPair key = tests::makeKey(tests::KeyKind::EcP256);
  Bytes point = p11::ecPointOctetString(key.publicKeyDer());
  // 67 bytes: a two-byte OCTET STRING header and a 65-byte uncompressed point, which is one prefix
  // byte plus two 32-byte coordinates.
  ASSERT_EQ(point.size(), 67u);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(point[1], 65);
  EXPECT_EQ(point[2], 0x04);
  // An RSA key and a truncated sequence both give an empty point, not an error.
  EXPECT_TRUE(p11::ecPointOctetString(tests::makeKey(tests::KeyKind::Rsa1024).publicKeyDer()).empty());
  EXPECT_TRUE(p11::ecPointOctetString({0x30, 0x03, 0x01}).empty());
  EXPECT_EQ(p11::ecFieldBytes(key.publicKeyDer()), 32u);
  // P-521 needs 66 bytes per coordinate, which is (521 + 7) / 8.
  EXPECT_EQ(p11::ecFieldBytes(tests::makeKey(tests::KeyKind::EcP521).publicKeyDer()), 66u);
  // DER with short r and s: padded to the field width.
  Bytes der = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07};
  // r is 5 and s is 7. Each is padded on the left to 32 bytes, so each lands in the last byte of
  // its half.
  Bytes raw = p11::rawEcdsaSignature(der, 32);
  ASSERT_EQ(raw.size(), 64u);
  EXPECT_EQ(raw[31], 5);
  EXPECT_EQ(raw[63], 7);
  // An input that is already 2 × 32 bytes long is taken as raw and returned unchanged.
  EXPECT_EQ(p11::rawEcdsaSignature(raw, 32), raw);
  EXPECT_TRUE(p11::rawEcdsaSignature({1, 2, 3}, 32).empty());
  // A made-up signature must not verify, whether over an arbitrary digest or over an empty one.
  EXPECT_FALSE(p11::verifyEcdsa(key.publicKeyDer(), Bytes(32, 1), raw));
  EXPECT_FALSE(p11::verifyEcdsa(key.publicKeyDer(), {}, raw));
}

TEST(KeyEncoding, DigestInfoHash) {
  Bytes digestInfo = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  digestInfo.resize(digestInfo.size() + 20, 0xEE);
  auto hash = p11::digestInfoHash(digestInfo.data(), digestInfo.size());
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, Bytes(20, 0xEE));
  Bytes trailing = digestInfo;
  trailing.push_back(0);
  // The parse must cover the input exactly: one extra byte or one missing byte fails.
  EXPECT_FALSE(p11::digestInfoHash(trailing.data(), trailing.size()));
  Bytes cut(digestInfo.begin(), digestInfo.end() - 1);
  EXPECT_FALSE(p11::digestInfoHash(cut.data(), cut.size()));
  EXPECT_FALSE(p11::digestInfoHash(digestInfo.data(), 1));
  Bytes bare(32, 0x30);
  // 32 bytes of 0x30 do not form a DigestInfo whose lengths agree.
  EXPECT_FALSE(p11::digestInfoHash(bare.data(), bare.size()));
}

}  // namespace
