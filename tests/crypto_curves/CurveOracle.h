#pragma once
// OpenSSL as the reference for the own curve code: point products and sums on a named curve,
// with points as 32-byte big-endian coordinates (infinity: both all zero).
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "crypto/EcPoint.h"

namespace curves_test {

using Bytes = std::vector<unsigned char>;

Bytes fromHex(const std::string& hex);
std::string toHex(const Bytes& bytes);

class CurveOracle {
 public:
  explicit CurveOracle(int nid);
  ~CurveOracle();
  CurveOracle(const CurveOracle&) = delete;
  CurveOracle& operator=(const CurveOracle&) = delete;

  EcPoint generator() const;
  Bytes order() const;                     // 32 bytes
  Bytes orderMinus(unsigned long k) const;  // n - k, 32 bytes
  Bytes orderPlus(unsigned long k) const;   // n + k, 32 bytes
  Bytes prime() const;                     // 32 bytes
  // scalar * point for any 32-byte scalar (not reduced beforehand).
  EcPoint multiply(const EcPoint& point, const Bytes& scalar) const;
  EcPoint add(const EcPoint& p, const EcPoint& q) const;
  EcPoint negate(const EcPoint& p) const;
  // A random point: a random scalar times the generator; the scalar is returned too.
  EcPoint randomPoint(Bytes* scalar = nullptr) const;
  // ECDH through EVP: X of own * peer, 32 bytes.
  Bytes deriveEvp(const Bytes& ownScalar, const EcPoint& peer) const;

 private:
  EC_POINT* toPoint(const EcPoint& p) const;
  EcPoint fromPoint(const EC_POINT* p) const;
  int nid_;
  EC_GROUP* group_;
  BN_CTX* ctx_;
};

Bytes randomBytes(size_t length);
Bytes uncompressed(const EcPoint& p);

}  // namespace curves_test
