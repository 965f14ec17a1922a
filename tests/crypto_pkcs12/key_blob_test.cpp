/*
 * Checks rsaPrivateKeyToBlob, which turns a PKCS #8 PrivateKeyInfo into a little-endian key blob,
 * and publicKeyOfBlob, which reads the public part back. Expected values come from OpenSSL
 * parameters of generated keys. RSA blobs are a 24-byte header followed by e, n, p and q. EC blobs
 * are an 8-byte header followed by X, Y and the private scalar, each one coordinate long.
 * Hand-built EC keys cover the point being computed and the refused cases.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "crypto/pkcs12/P12KeyBlob.h"
#include "tests/crypto_pkcs12/TestDer.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using namespace p12test;
using tests::fromHex;
using tests::KeyKind;

// A padTo of zero gives the number's minimal length; otherwise it is left-padded with zeros to
// padTo bytes, as fixed-width EC scalars need. BN_clear_free wipes the number before freeing it.
Bytes bnParam(EVP_PKEY* key, const char* name, size_t padTo = 0) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
  const size_t length = padTo ? padTo : static_cast<size_t>(BN_num_bytes(bn));
  Bytes out(length);
  BN_bn2binpad(bn, out.data(), static_cast<int>(length));
  BN_clear_free(bn);
  return out;
}

Bytes publicPoint(EVP_PKEY* key) {
  // 200 bytes holds an uncompressed P-521 point of 1 + 2 × 66 = 133 bytes, and the buffer is then
  // cut to the reported length.
  Bytes out(200);
  size_t length = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length), 1);
  out.resize(length);
  return out;
}

struct Converted {
  bool ok = false;
  Bytes blob;
  const char16_t* type = nullptr;
  bool isRsa = false;
};

Converted convert(const Bytes& privateKeyInfo) {
  Converted c;
  c.ok = rsaPrivateKeyToBlob(privateKeyInfo.data(), privateKeyInfo.size(), c.blob, c.type, c.isRsa);
  return c;
}

TEST(KeyBlob, RsaBlobCarriesExponentModulusAndPrimes) {
  for (KeyKind kind : {KeyKind::Rsa1024, KeyKind::Rsa2048}) {
    const auto key = tests::makeKey(kind);
    const Converted c = convert(key.privateKeyDer());
    ASSERT_TRUE(c.ok);
    EXPECT_TRUE(c.isRsa);
    EXPECT_EQ(std::u16string(c.type), u"RSAPRIVATEBLOB");
    const Bytes e = bnParam(key.pkey(), OSSL_PKEY_PARAM_RSA_E);
    const Bytes n = bnParam(key.pkey(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes p = bnParam(key.pkey(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    const Bytes q = bnParam(key.pkey(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    // Six 32-bit header fields make 24 bytes; a 2048-bit key with a 3-byte exponent and 128-byte
    // primes gives 24 + 3 + 256 + 128 + 128 = 539.
    ASSERT_EQ(c.blob.size(), 24 + e.size() + n.size() + p.size() + q.size());
    EXPECT_EQ(le32(c.blob, 0), kRsaPrivateMagic);
    // The bit length is taken as eight times the modulus byte count.
    EXPECT_EQ(le32(c.blob, 4), 8 * n.size());
    EXPECT_EQ(le32(c.blob, 8), e.size());
    EXPECT_EQ(le32(c.blob, 12), n.size());
    EXPECT_EQ(le32(c.blob, 16), p.size());
    EXPECT_EQ(le32(c.blob, 20), q.size());
    EXPECT_EQ(slice(c.blob, 24, e.size()), e);
    EXPECT_EQ(slice(c.blob, 24 + e.size(), n.size()), n);
    EXPECT_EQ(slice(c.blob, 24 + e.size() + n.size(), p.size()), p);
    EXPECT_EQ(slice(c.blob, 24 + e.size() + n.size() + p.size(), q.size()), q);
    // For RSA the public part read back is the modulus alone.
    EXPECT_EQ(publicKeyOfBlob(c.blob, true), n);
  }
}

TEST(KeyBlob, Rsa2048ModulusWithSignByteGivesBitLength2048) {
  const auto key = tests::makeKey(KeyKind::Rsa2048);
  const Converted c = convert(key.privateKeyDer());
  ASSERT_TRUE(c.ok);
  // The DER INTEGER of a 2048-bit modulus carries a leading zero sign byte, which must not be
  // counted: 256 bytes and 2048 bits.
  EXPECT_EQ(le32(c.blob, 12), 256u);
  EXPECT_EQ(le32(c.blob, 4), 2048u);
}

struct EcCase {
  KeyKind kind;
  size_t coordinate;
  uint32_t magic;
};

TEST(KeyBlob, EcBlobPerCurve) {
  for (const EcCase& ec : {EcCase{KeyKind::EcP256, 32, kEcdhP256PrivateMagic},
                           EcCase{KeyKind::EcP384, 48, kEcdhP384PrivateMagic},
                           EcCase{KeyKind::EcP521, 66, kEcdhP521PrivateMagic}}) {
    const auto key = tests::makeKey(ec.kind);
    const Converted c = convert(key.privateKeyDer());
    ASSERT_TRUE(c.ok);
    EXPECT_FALSE(c.isRsa);
    EXPECT_EQ(std::u16string(c.type), u"ECCPRIVATEBLOB");
    // 8 header bytes plus X, Y and d at the coordinate size, e.g. 8 + 3 × 66 = 206 for P-521.
    ASSERT_EQ(c.blob.size(), 8 + 3 * ec.coordinate);
    EXPECT_EQ(le32(c.blob, 0), ec.magic);
    EXPECT_EQ(le32(c.blob, 4), ec.coordinate);
    const Bytes point = publicPoint(key.pkey());
    // The encoded point starts with the 0x04 uncompressed marker, so one byte is skipped to
    // compare X||Y.
    EXPECT_EQ(slice(c.blob, 8, 2 * ec.coordinate), slice(point, 1, 2 * ec.coordinate));
    EXPECT_EQ(slice(c.blob, 8 + 2 * ec.coordinate, ec.coordinate),
              bnParam(key.pkey(), OSSL_PKEY_PARAM_PRIV_KEY, ec.coordinate));
  }
}

// Builds PrivateKeyInfo { 0, AlgorithmIdentifier { id-ecPublicKey, curve OID }, OCTET STRING of
// ECPrivateKey { 1, d } } with no public key field, so the converter must derive the point itself;
// an empty curveOid leaves the curve parameter out.
Bytes ecKeyInfoWithoutPoint(const Bytes& curveOid, const Bytes& scalar) {
  const Bytes ecPublicKeyOid = fromHex("06 07 2A 86 48 CE 3D 02 01");
  Bytes algorithm = curveOid.empty() ? sequence({ecPublicKeyOid}) : sequence({ecPublicKeyOid, curveOid});
  const Bytes ecPrivateKey = sequence({fromHex("02 01 01"), tlv(0x04, scalar)});
  return sequence({fromHex("02 01 00"), algorithm, tlv(0x04, ecPrivateKey)});
}

TEST(KeyBlob, EcKeyWithoutPublicPointGetsItComputed) {
  struct Case {
    KeyKind kind;
    const char* oid;
    size_t coordinate;
  };
  for (const Case& ec : {Case{KeyKind::EcP256, "06 08 2A 86 48 CE 3D 03 01 07", 32},
                         Case{KeyKind::EcP384, "06 05 2B 81 04 00 22", 48},
                         Case{KeyKind::EcP521, "06 05 2B 81 04 00 23", 66}}) {
    const auto key = tests::makeKey(ec.kind);
    const Bytes d = bnParam(key.pkey(), OSSL_PKEY_PARAM_PRIV_KEY, ec.coordinate);
    const Converted c = convert(ecKeyInfoWithoutPoint(fromHex(ec.oid), d));
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(slice(c.blob, 8, 2 * ec.coordinate), slice(publicPoint(key.pkey()), 1, 2 * ec.coordinate));
  }
}

TEST(KeyBlob, EcWithoutCurveParameterIsP256AndShortScalarIsPadded) {
  const auto key = tests::makeKey(KeyKind::EcP256);
  const Bytes d = bnParam(key.pkey(), OSSL_PKEY_PARAM_PRIV_KEY);  // may be shorter than 32 bytes
  Bytes shortD = d;
  while (shortD.size() > 1 && shortD[0] == 0) shortD.erase(shortD.begin());
  const Converted c = convert(ecKeyInfoWithoutPoint({}, shortD));
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(le32(c.blob, 0), kEcdhP256PrivateMagic);
  // Offset 8 + 64 skips the header and X and Y to reach d.
  EXPECT_EQ(slice(c.blob, 8 + 64, 32), bnParam(key.pkey(), OSSL_PKEY_PARAM_PRIV_KEY, 32));
}

TEST(KeyBlob, RefusesWhatItCannotConvert) {
  // Another curve (brainpoolP256r1) must not pass for P-256.
  EXPECT_FALSE(convert(ecKeyInfoWithoutPoint(fromHex("06 09 2B 24 03 03 02 08 01 01 07"), Bytes(32, 1))).ok);
  // A zero scalar and one beyond the group order are no keys.
  EXPECT_FALSE(convert(ecKeyInfoWithoutPoint({}, Bytes(32, 0))).ok);
  // 32 bytes of 0xFF exceed the P-256 group order.
  EXPECT_FALSE(convert(ecKeyInfoWithoutPoint({}, Bytes(32, 0xFF))).ok);
  // DSA, truncated RSA key, non-OCTET-STRING key.
  const Bytes dsa = sequence({fromHex("02 01 00"), sequence({fromHex("06 07 2A 86 48 CE 38 04 01")}),
                              tlv(0x04, fromHex("02 01 05"))});
  EXPECT_FALSE(convert(dsa).ok);
  // This RSA key holds only a version and one INTEGER, far fewer fields than an RSAPrivateKey has.
  const Bytes rsaShort = sequence({fromHex("02 01 00"), sequence({fromHex("06 09 2A 86 48 86 F7 0D 01 01 01 05 00")}),
                                   tlv(0x04, sequence({fromHex("02 01 00"), fromHex("02 01 05")}))});
  EXPECT_FALSE(convert(rsaShort).ok);
  EXPECT_FALSE(convert(fromHex("30 00")).ok);
  EXPECT_FALSE(convert(Bytes{}).ok);
}

TEST(KeyBlob, PublicKeyOfMalformedBlobIsEmpty) {
  // Ten bytes are shorter than either header.
  EXPECT_TRUE(publicKeyOfBlob(Bytes(10, 0), true).empty());
  Bytes rsa(24, 0);
  rsa[12] = 0xFF;  // modulus length beyond the blob
  EXPECT_TRUE(publicKeyOfBlob(rsa, true).empty());
  // An EC header claims 32-byte coordinates, but no coordinate data follows it.
  Bytes ec(8, 0);
  ec[4] = 32;
  EXPECT_TRUE(publicKeyOfBlob(ec, false).empty());
}

}  // namespace
