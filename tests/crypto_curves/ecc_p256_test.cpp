/*
 * Checks ecdhRawP256 against OpenSSL on P-256 through CurveOracle; it takes a 32-byte scalar and a
 * 64-byte x||y peer point and writes a 32-byte shared x coordinate. ownEcdh wraps it so that a
 * refusal becomes an empty vector and any write to the output on failure is caught. Unlike the
 * Brainpool secret, a product at infinity is refused here rather than given as zeros. Peers off
 * the curve, coordinates at or above p and null pointers are refused too.
 */
#include "crypto/EccP256.h"

#include <gtest/gtest.h>

#include "tests/crypto_curves/CurveOracle.h"

namespace {

using curves_test::Bytes;
using curves_test::CurveOracle;
using curves_test::fromHex;
using curves_test::toHex;

// The raw 64-byte peer form: x then y, with no prefix byte.
Bytes xy(const EcPoint& p) {
  Bytes out = p.x;
  out.insert(out.end(), p.y.begin(), p.y.end());
  return out;
}

// Runs the own ECDH; empty when it refuses.
Bytes ownEcdh(const Bytes& scalar, const Bytes& peerXy) {
  // Pre-filled with 0xAA so that a failing call that still wrote the output is detected.
  Bytes out(32, 0xAA);
  if (!ecdhRawP256(scalar.data(), peerXy.data(), out.data())) {
    EXPECT_EQ(out, Bytes(32, 0xAA)) << "output written on failure";
    return {};
  }
  return out;
}

class EcdhRawP256 : public ::testing::Test {
 protected:
  CurveOracle oracle{NID_X9_62_prime256v1};
};

TEST_F(EcdhRawP256, MatchesOpenSslForRandomScalarsAndPoints) {
  for (int round = 0; round < 24; ++round) {
    EcPoint peer = oracle.randomPoint();
    Bytes d = curves_test::randomBytes(32);
    d[0] &= 0x7F;  // keep it below n so that EVP accepts it as a private key
    // The expected secret comes from EVP derivation, which builds a real key pair from d and so
    // needs d to be a valid private key.
    EXPECT_EQ(toHex(ownEcdh(d, xy(peer))), toHex(oracle.deriveEvp(d, peer))) << toHex(d);
  }
}

TEST_F(EcdhRawP256, EdgeScalarsMatchOpenSsl) {
  const std::vector<Bytes> scalars = {
      fromHex("0000000000000000000000000000000000000000000000000000000000000001"),
      fromHex("0000000000000000000000000000000000000000000000000000000000000002"),
      fromHex("0000000000000000000000000000000000000000000000000000000000000003"),
      oracle.orderMinus(1),
      oracle.orderMinus(2),
      oracle.orderPlus(1),
      oracle.orderPlus(2),
      fromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"),
      fromHex("00000000000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"),
      fromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000000000000000000000000000"),
      fromHex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"),
      fromHex("8000000000000000000000000000000000000000000000000000000000000000"),
  };
  // Expected values come from oracle.multiply rather than deriveEvp, since scalars at or above n,
  // such as n + 1 or all 0xFF bytes, are not valid EVP private keys.
  const EcPoint peers[] = {oracle.generator(), oracle.randomPoint()};
  for (const EcPoint& peer : peers) {
    for (const Bytes& d : scalars) {
      EXPECT_EQ(toHex(ownEcdh(d, xy(peer))), toHex(oracle.multiply(peer, d).x)) << toHex(d);
    }
  }
}

// The scalar table on two points: products at infinity (0, n) are refused, the others match.
TEST_F(EcdhRawP256, ScalarTableMatchesOpenSslIncludingInfinity) {
  Bytes sixteenBytes(16, 0);
  Bytes random16 = curves_test::randomBytes(16);
  sixteenBytes.insert(sixteenBytes.end(), random16.begin(), random16.end());
  const std::vector<Bytes> scalars = {Bytes(32, 0),         oracle.order(),    oracle.orderMinus(1),
                                      oracle.orderPlus(1),  Bytes(32, 0xFF),   sixteenBytes,
                                      curves_test::randomBytes(32)};
  for (const EcPoint& peer : {oracle.generator(), oracle.randomPoint()}) {
    for (const Bytes& d : scalars) {
      const EcPoint product = oracle.multiply(peer, d);
      // The oracle returns infinity as the all-zero pair; for 0 and n on either point the own ECDH
      // must refuse, so the expected hex is empty.
      const bool atInfinity = product.x == Bytes(32, 0) && product.y == Bytes(32, 0);
      EXPECT_EQ(toHex(ownEcdh(d, xy(peer))), atInfinity ? "" : toHex(product.x)) << toHex(d);
    }
  }
}

TEST_F(EcdhRawP256, ScalarOneGivesThePeersXAndNMinusOneToo) {
  EcPoint peer = oracle.randomPoint();
  EXPECT_EQ(ownEcdh(fromHex("0000000000000000000000000000000000000000000000000000000000000001"), xy(peer)), peer.x);
  // (n - 1) * P = -P, which has the same x as P, so both scalars give the peer's x.
  EXPECT_EQ(ownEcdh(oracle.orderMinus(1), xy(peer)), peer.x);
}

TEST_F(EcdhRawP256, BothSidesAgree) {
  Bytes a, b;
  EcPoint publicA = oracle.randomPoint(&a);
  EcPoint publicB = oracle.randomPoint(&b);
  // Each side uses its own scalar with the other's public point; both must get 32 bytes and the
  // same value.
  Bytes secretA = ownEcdh(a, xy(publicB));
  ASSERT_EQ(secretA.size(), 32u);
  EXPECT_EQ(secretA, ownEcdh(b, xy(publicA)));
}

TEST_F(EcdhRawP256, PublishedVector) {
  // NIST CAVS ECC CDH primitive, P-256, COUNT = 0.
  Bytes peer = fromHex(
      "700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"
      "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac");
  Bytes d = fromHex("7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534");
  EXPECT_EQ(toHex(ownEcdh(d, peer)), "46FC62106420FF012E54A434FBDD2D25CCC5852060561E68040DD7778997BD7B");
}

TEST_F(EcdhRawP256, RefusesZeroScalarAndProductsAtInfinity) {
  EcPoint peer = oracle.randomPoint();
  // Scalar 0 and the order n both give infinity and must be refused, with the output left
  // untouched.
  EXPECT_TRUE(ownEcdh(Bytes(32, 0), xy(peer)).empty());
  EXPECT_TRUE(ownEcdh(oracle.order(), xy(peer)).empty());
}

TEST_F(EcdhRawP256, RefusesPointsOffTheCurve) {
  EcPoint peer = oracle.randomPoint();
  Bytes d = fromHex("0000000000000000000000000000000000000000000000000000000000000005");
  Bytes moved = xy(peer);
  // Flipping the last bit of y moves the point off the curve; (0, 0), x = p and y = p are refused
  // as well, the last two as values not below p.
  moved[63] ^= 0x01;
  EXPECT_TRUE(ownEcdh(d, moved).empty());
  EXPECT_TRUE(ownEcdh(d, Bytes(64, 0)).empty());
  Bytes xAtPrime = oracle.prime();
  xAtPrime.insert(xAtPrime.end(), peer.y.begin(), peer.y.end());
  EXPECT_TRUE(ownEcdh(d, xAtPrime).empty());
  Bytes yAtPrime = peer.x;
  Bytes p = oracle.prime();
  yAtPrime.insert(yAtPrime.end(), p.begin(), p.end());
  EXPECT_TRUE(ownEcdh(d, yAtPrime).empty());
  // Coordinates above p.
  EXPECT_TRUE(ownEcdh(d, Bytes(64, 0xFF)).empty());
}

TEST_F(EcdhRawP256, RefusesNullBuffers) {
  Bytes d(32, 1), out(32);
  Bytes peer = xy(oracle.generator());
  // Each of the three pointers set to null in turn must make the call return false.
  EXPECT_FALSE(ecdhRawP256(nullptr, peer.data(), out.data()));
  EXPECT_FALSE(ecdhRawP256(d.data(), nullptr, out.data()));
  EXPECT_FALSE(ecdhRawP256(d.data(), peer.data(), nullptr));
}

}  // namespace
