// The own curve code run with its scalar marked undefined for valgrind's memcheck, which then
// reports every branch and every memory address that depends on the scalar: under
// `valgrind --error-exitcode=1` a clean run shows that the scalar multiplications take the same
// path and touch the same memory whatever the scalar. Outside valgrind the marks do nothing.
// Results are checked against OpenSSL as well, so that a quiet run is also a correct one.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/BrainpoolP256r1.h"
#include "crypto/CryptoECC.h"
#include "crypto/EccP256.h"
#include "tests/crypto_curves/CurveOracle.h"

namespace {

using curves_test::Bytes;
using curves_test::CurveOracle;
using curves_test::fromHex;
using curves_test::toHex;

int failures = 0;

void expectEqual(const std::string& what, const Bytes& own, const Bytes& expected) {
  if (own == expected) return;
  ++failures;
  std::printf("FAIL %s: own %s, expected %s\n", what.c_str(), toHex(own).c_str(), toHex(expected).c_str());
}

// A copy that memcheck treats as never written: whatever is computed from it is undefined too.
Bytes secretCopy(const Bytes& value) {
  Bytes secret = value;
  VALGRIND_MAKE_MEM_UNDEFINED(secret.data(), secret.size());
  return secret;
}

// The caller may look at a result: that it depends on the scalar is the point of it.
template <typename T>
void declassify(T* data, size_t length) {
  VALGRIND_MAKE_MEM_DEFINED(data, length);
}

Bytes leftPadded(const Bytes& value) {
  Bytes padded(32 - value.size(), 0);
  padded.insert(padded.end(), value.begin(), value.end());
  return padded;
}

// 0, 1, n - 1, n, above n, 2^256 - 1, a 16-byte scalar and a random one, all as 32 bytes.
std::vector<Bytes> scalarTable(const CurveOracle& oracle) {
  return {Bytes(32, 0),
          leftPadded(Bytes{1}),
          oracle.orderMinus(1),
          oracle.order(),
          oracle.orderPlus(1),
          Bytes(32, 0xFF),
          leftPadded(fromHex("A5C3E1F00F1E3C5A96C3E1F00F1E3C5A")),
          curves_test::randomBytes(32)};
}

bool isInfinity(const EcPoint& p) { return p.x == Bytes(32, 0) && p.y == Bytes(32, 0); }

void checkBrainpool() {
  CurveOracle oracle{NID_brainpoolP256r1};
  const EcPoint infinity{Bytes(32, 0), Bytes(32, 0)};
  for (const EcPoint& point : {oracle.generator(), oracle.randomPoint(), infinity}) {
    for (const Bytes& k : scalarTable(oracle)) {
      Bytes secret = secretCopy(k);
      Bytes x(32), y(32);
      brainpool::scalarMultiply(point.x.data(), point.y.data(), secret.data(), x.data(), y.data());
      declassify(x.data(), x.size());
      declassify(y.data(), y.size());
      const EcPoint expected = isInfinity(point) ? infinity : oracle.multiply(point, k);
      expectEqual("brainpool x " + toHex(k), x, expected.x);
      expectEqual("brainpool y " + toHex(k), y, expected.y);
    }
  }

  // Through CryptoECC as PACE calls it: a 16-byte nonce and a 32-byte shared-secret scalar.
  CryptoECC ecc;
  EcPoint g = oracle.generator();
  const Bytes nonce = fromHex("3F00C4D39D153F2B2A214A078D899B22");
  Bytes secretNonce = secretCopy(nonce);
  EcPoint product = ecc.eccScalarMultiply(g, secretNonce);
  declassify(product.x.data(), product.x.size());
  declassify(product.y.data(), product.y.size());
  expectEqual("eccScalarMultiply 16 bytes", product.x, oracle.multiply(g, leftPadded(nonce)).x);

  Bytes peerScalar;
  const EcPoint peer = oracle.randomPoint(&peerScalar);
  Bytes peerEncoded = curves_test::uncompressed(peer);
  const Bytes own = curves_test::randomBytes(32);
  Bytes shared = ecc.eccSharedSecret(peerEncoded, secretCopy(own));
  declassify(shared.data(), shared.size());
  expectEqual("eccSharedSecret", shared, oracle.multiply(peer, own).x);
}

void checkP256() {
  CurveOracle oracle{NID_X9_62_prime256v1};
  for (const EcPoint& peer : {oracle.generator(), oracle.randomPoint()}) {
    Bytes peerXy = peer.x;
    peerXy.insert(peerXy.end(), peer.y.begin(), peer.y.end());
    for (const Bytes& d : scalarTable(oracle)) {
      Bytes secret = secretCopy(d);
      Bytes out(32, 0xAA);
      bool ok = ecdhRawP256(secret.data(), peerXy.data(), out.data());
      declassify(&ok, sizeof ok);
      declassify(out.data(), out.size());
      const EcPoint expected = oracle.multiply(peer, d);
      // At infinity the result is false and the output keeps its bytes.
      const Bytes expectedOut = isInfinity(expected) ? Bytes(32, 0xAA) : expected.x;
      if (ok == isInfinity(expected)) {
        ++failures;
        std::printf("FAIL ecdhRawP256 result %d for %s\n", int(ok), toHex(d).c_str());
      }
      expectEqual("ecdhRawP256 " + toHex(d), out, expectedOut);
    }
  }
}

}  // namespace

int main() {
  try {
    checkBrainpool();
    checkP256();
  } catch (const std::exception& error) {
    std::printf("FAIL %s\n", error.what());
    return 1;
  }
  std::printf("%s (%s valgrind)\n", failures == 0 ? "ok" : "FAILED", RUNNING_ON_VALGRIND ? "under" : "not under");
  return failures == 0 ? 0 : 1;
}
