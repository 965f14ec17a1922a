/*
 * Checks CryptoECC's brainpoolP256r1 scalar multiplication, point addition and ECDH against
 * OpenSSL through CurveOracle, with each test getting a fresh oracle and CryptoECC from the
 * fixture. Points are compared as hex text, so a mismatch prints both coordinates. The tests pin
 * down the behaviour the implementation must keep. Infinity is two 32-byte zero coordinates.
 * Scalars shorter than 32 bytes are read as left-padded, and longer ones are cut to their first 32
 * bytes. Coordinates of wrong length are refused with empty coordinates, and shared secrets are 32
 * bytes or empty on bad input.
 */
#include <gtest/gtest.h>

#include "crypto/CryptoECC.h"
#include "tests/crypto_curves/CurveOracle.h"

namespace {

using curves_test::Bytes;
using curves_test::CurveOracle;
using curves_test::fromHex;
using curves_test::toHex;
using curves_test::uncompressed;

// The all-zero pair that both CryptoECC and CurveOracle use for the point at infinity.
const EcPoint kInfinity{Bytes(32, 0), Bytes(32, 0)};

std::string text(const EcPoint& p) { return toHex(p.x) + "/" + toHex(p.y); }

// A refused call returns a point whose coordinates are both empty, unlike infinity, whose
// coordinates are 32 zero bytes each.
bool isRefused(const EcPoint& p) { return p.x.empty() && p.y.empty(); }

class Brainpool : public ::testing::Test {
 protected:
  CurveOracle oracle{NID_brainpoolP256r1};
  CryptoECC ecc;
};

TEST_F(Brainpool, ScalarMultiplyMatchesOpenSslForRandomScalars) {
  for (int round = 0; round < 12; ++round) {
    // Odd rounds use a random point, even rounds the generator.
    EcPoint point = round % 2 ? oracle.randomPoint() : oracle.generator();
    // Random 32-byte scalars are often at or above the order, so both sides must also agree on
    // unreduced scalars.
    Bytes k = curves_test::randomBytes(32);
    EXPECT_EQ(text(ecc.eccScalarMultiply(point, k)), text(oracle.multiply(point, k))) << toHex(k);
  }
}

TEST_F(Brainpool, ScalarMultiplyEdgeScalarsMatchOpenSsl) {
  // Scalars around the order and with all or most bits set; on both sides the order itself must
  // give infinity.
  const std::vector<Bytes> scalars = {
      fromHex("0000000000000000000000000000000000000000000000000000000000000001"),
      fromHex("0000000000000000000000000000000000000000000000000000000000000002"),
      oracle.orderMinus(1),
      oracle.order(),     // infinity
      oracle.orderPlus(1),
      oracle.orderPlus(2),  // the last addition meets P itself and doubles
      fromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"),
      fromHex("0000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00"),
      fromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000000000000000000000000000"),
      fromHex("8000000000000000000000000000000000000000000000000000000000000001"),
  };
  EcPoint g = oracle.generator();
  for (Bytes k : scalars) {
    EXPECT_EQ(text(ecc.eccScalarMultiply(g, k)), text(oracle.multiply(g, k))) << toHex(k);
  }
}

// Every scalar of the table on the generator, a random point and the point at infinity (written
// (0, 0), whose every multiple is itself); 16-byte scalars as PACE passes its nonce.
TEST_F(Brainpool, ScalarTableOverPointsMatchesOpenSsl) {
  const Bytes shortScalar = curves_test::randomBytes(16);
  Bytes shortPadded(16, 0);
  shortPadded.insert(shortPadded.end(), shortScalar.begin(), shortScalar.end());
  const std::vector<std::pair<Bytes, Bytes>> scalars = {  // as passed, as 32 bytes
      {Bytes(32, 0), Bytes(32, 0)},
      {Bytes{1}, fromHex("0000000000000000000000000000000000000000000000000000000000000001")},
      {oracle.orderMinus(1), oracle.orderMinus(1)},
      {oracle.order(), oracle.order()},
      {oracle.orderPlus(1), oracle.orderPlus(1)},
      {Bytes(32, 0xFF), Bytes(32, 0xFF)},
      {shortScalar, shortPadded},
  };
  const std::vector<EcPoint> points = {oracle.generator(), oracle.randomPoint(), kInfinity};
  for (EcPoint point : points) {
    for (const auto& [passed, padded] : scalars) {
      Bytes k = passed;
      // The oracle cannot take the all-zero infinity form as input, since setting it as affine
      // coordinates fails, so for that point the expected result is written directly.
      const EcPoint expected = text(point) == text(kInfinity) ? kInfinity : oracle.multiply(point, padded);
      EXPECT_EQ(text(ecc.eccScalarMultiply(point, k)), text(expected)) << toHex(passed) << " on " << text(point);
    }
  }
}

TEST_F(Brainpool, SmallScalars) {
  EcPoint g = oracle.generator();
  Bytes one{1};
  // A one-byte scalar 1 must be read as 1, giving g back unchanged.
  EXPECT_EQ(text(ecc.eccScalarMultiply(g, one)), text(g));
  Bytes two(32, 0);
  two[31] = 2;
  EcPoint gAgain = oracle.generator();
  // Doubling through the multiplier must match adding g to a separate copy of itself.
  EXPECT_EQ(text(ecc.eccScalarMultiply(g, two)), text(ecc.eccPointAdd(g, gAgain)));
  // Zero scalars of each length must give infinity, including 40 bytes, which is longer than 32;
  // for 40 bytes the first 32 kept are all zero anyway.
  for (size_t length : {1u, 16u, 32u, 40u}) {
    Bytes zero(length, 0);
    EXPECT_EQ(text(ecc.eccScalarMultiply(g, zero)), text(kInfinity)) << length;
  }
}

TEST_F(Brainpool, ShortScalarIsLeftPaddedAndLongScalarTruncated) {
  EcPoint g = oracle.generator();
  Bytes shortK = curves_test::randomBytes(16);
  Bytes padded(16, 0);
  padded.insert(padded.end(), shortK.begin(), shortK.end());
  EXPECT_EQ(text(ecc.eccScalarMultiply(g, shortK)), text(ecc.eccScalarMultiply(g, padded)));
  Bytes longK = curves_test::randomBytes(32);
  // Copied before the extra byte is appended, so it holds exactly the first 32 bytes the
  // multiplier is expected to keep.
  Bytes firstBytes = longK;
  longK.push_back(0x55);
  EXPECT_EQ(text(ecc.eccScalarMultiply(g, longK)), text(oracle.multiply(g, firstBytes)));
}

// x + p names the same field element as x; the result must not depend on the representation.
TEST_F(Brainpool, CoordinatesAbovePrimeAreTakenModuloP) {
  const Bytes p = oracle.prime();
  EcPoint point;
  Bytes shiftedX;
  // The byte-wise big-endian sum x + p is kept only when there is no carry out of the top byte,
  // that is, when it still fits in 32 bytes; up to 64 random points are tried.
  for (int attempt = 0; attempt < 64 && shiftedX.empty(); ++attempt) {
    point = oracle.randomPoint();
    Bytes sum(32);
    unsigned carry = 0;
    for (int i = 31; i >= 0; --i) {
      unsigned value = unsigned(point.x[size_t(i)]) + p[size_t(i)] + carry;
      sum[size_t(i)] = uint8_t(value);
      carry = value >> 8;
    }
    if (carry == 0) shiftedX = sum;
  }
  ASSERT_FALSE(shiftedX.empty());
  EcPoint shifted{shiftedX, point.y};
  Bytes k = curves_test::randomBytes(32);
  // The shifted point is not valid oracle input, so the expected value comes from the original
  // point.
  EXPECT_EQ(text(ecc.eccScalarMultiply(shifted, k)), text(oracle.multiply(point, k)));
}

TEST_F(Brainpool, BadLengthsAreRefused) {
  EcPoint g = oracle.generator();
  Bytes k{5};
  Bytes empty;
  // A 31-byte x and a 33-byte y; the one-byte scalar {5} is valid on its own, so only the bad
  // lengths cause these refusals, and an empty scalar is refused too.
  EcPoint shortX{Bytes(g.x.begin() + 1, g.x.end()), g.y};
  EcPoint longY{g.x, Bytes(33, 1)};
  EXPECT_TRUE(isRefused(ecc.eccScalarMultiply(shortX, k)));
  EXPECT_TRUE(isRefused(ecc.eccScalarMultiply(longY, k)));
  EXPECT_TRUE(isRefused(ecc.eccScalarMultiply(g, empty)));
  EXPECT_TRUE(isRefused(ecc.eccPointAdd(g, shortX)));
  EXPECT_TRUE(isRefused(ecc.eccPointAdd(longY, g)));
}

TEST_F(Brainpool, PointAddMatchesOpenSsl) {
  for (int round = 0; round < 6; ++round) {
    EcPoint p = oracle.randomPoint();
    EcPoint q = oracle.randomPoint();
    EXPECT_EQ(text(ecc.eccPointAdd(p, q)), text(oracle.add(p, q)));
  }
  EcPoint p = oracle.randomPoint();
  EcPoint same = p;
  // Adding a point to an equal copy takes the doubling case; adding its negation must give
  // infinity.
  EXPECT_EQ(text(ecc.eccPointAdd(p, same)), text(oracle.add(p, p)));
  EcPoint negated = oracle.negate(p);
  EXPECT_EQ(text(ecc.eccPointAdd(p, negated)), text(kInfinity));
}

TEST_F(Brainpool, SharedSecretAgreesOnBothSidesAndWithOpenSsl) {
  Bytes a, b;
  EcPoint publicA = oracle.randomPoint(&a);
  EcPoint publicB = oracle.randomPoint(&b);
  Bytes encodedA = uncompressed(publicA);
  Bytes encodedB = uncompressed(publicB);
  // Peers are passed in the 65-byte uncompressed form; the secret is compared with OpenSSL's EVP
  // derivation, which yields the x coordinate of the product.
  Bytes secretA = ecc.eccSharedSecret(encodedB, a);
  ASSERT_EQ(secretA.size(), 32u);
  EXPECT_EQ(secretA, ecc.eccSharedSecret(encodedA, b));
  EXPECT_EQ(toHex(secretA), toHex(oracle.deriveEvp(a, publicB)));
}

TEST_F(Brainpool, PublishedKeyExchangeVector) {
  // RFC 7027, appendix A.1.
  Bytes dA = fromHex("81DB1EE100150FF2EA338D708271BE38300CB54241D79950F77B063039804F1D");
  Bytes dB = fromHex("55E40BC41E37E3E2AD25C3C6654511FFA8474A91A0032087593852D3E7D76BD3");
  EcPoint g = oracle.generator();
  // The first side's public key is checked first, then each side must derive the same secret from
  // the other's public key.
  EcPoint qA = ecc.eccScalarMultiply(g, dA);
  EXPECT_EQ(toHex(qA.x), "44106E913F92BC02A1705D9953A8414DB95E1AAA49E81D9E85F929A8E3100BE5");
  EXPECT_EQ(toHex(qA.y), "8AB4846F11CACCB73CE49CBDD120F5A900A69FD32C272223F789EF10EB089BDC");
  Bytes qB = fromHex(
      "04"
      "8D2D688C6CF93E1160AD04CC4429117DC2C41825E1E9FCA0ADDD34E6F1B39F7B"
      "990C57520812BE512641E47034832106BC7D3E8DD0E4C7F1136D7006547CEC6A");
  EXPECT_EQ(toHex(ecc.eccSharedSecret(qB, dA)), "89AB6FF5202F14A19FCF1A46677B4F6BFA658B12D068A16E5325B6A4D5C65B11");
  Bytes encodedA = uncompressed(qA);
  EXPECT_EQ(toHex(ecc.eccSharedSecret(encodedA, dB)), "89AB6FF5202F14A19FCF1A46677B4F6BFA658B12D068A16E5325B6A4D5C65B11");
}

TEST_F(Brainpool, SharedSecretAtInfinityIsAllZero) {
  Bytes peer = uncompressed(oracle.randomPoint());
  // Scalars 0 and n put the product at infinity, and the shared secret is then 32 zero bytes
  // rather than a refusal.
  EXPECT_EQ(ecc.eccSharedSecret(peer, Bytes(32, 0)), Bytes(32, 0));
  EXPECT_EQ(ecc.eccSharedSecret(peer, oracle.order()), Bytes(32, 0));
}

TEST_F(Brainpool, SharedSecretRefusesBadInput) {
  Bytes scalar = curves_test::randomBytes(32);
  EcPoint point = oracle.randomPoint();
  Bytes good = uncompressed(point);
  // The bad peers in turn: no prefix (64 bytes), the 0x02 prefix, y with its last bit flipped so
  // the point leaves the curve, the all-zero pair, and x equal to p.
  Bytes withoutPrefix(good.begin() + 1, good.end());
  Bytes compressedPrefix = good;
  compressedPrefix[0] = 0x02;
  Bytes offCurve = good;
  offCurve[64] ^= 0x01;
  Bytes zeros(65, 0);
  zeros[0] = 0x04;
  Bytes xAbovePrime{0x04};
  Bytes p = oracle.prime();
  xAbovePrime.insert(xAbovePrime.end(), p.begin(), p.end());
  xAbovePrime.insert(xAbovePrime.end(), point.y.begin(), point.y.end());
  for (Bytes* peer : {&withoutPrefix, &compressedPrefix, &offCurve, &zeros, &xAbovePrime}) {
    EXPECT_TRUE(ecc.eccSharedSecret(*peer, scalar).empty()) << toHex(*peer);
  }
  // Scalars of 31 and 33 bytes are refused, while the same good peer with a 32-byte scalar gives
  // 32 bytes.
  EXPECT_TRUE(ecc.eccSharedSecret(good, Bytes(31, 1)).empty());
  EXPECT_TRUE(ecc.eccSharedSecret(good, Bytes(33, 1)).empty());
  EXPECT_EQ(ecc.eccSharedSecret(good, scalar).size(), 32u);
}

}  // namespace
