/*
 * Wraps OpenSSL's EC_GROUP and BIGNUM arithmetic as a reference for curve tests. Points travel as
 * pairs of 32-byte big-endian coordinate vectors. toPoint turns them into EC_POINTs, the group and
 * the shared BN_CTX compute on them, and fromPoint turns them back, writing the point at infinity
 * as two all-zero coordinates. Scalars and curve constants pass as BIGNUMs built from bytes and
 * are written back padded to 32 bytes, so a value needing more than 32 bytes makes the call throw,
 * as does every failing OpenSSL call through check. deriveEvp instead builds EVP keys from
 * parameters, so ECDH results can also be compared with the high-level API.
 */
#include "tests/crypto_curves/CurveOracle.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace curves_test {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Reads the bytes as an unsigned big-endian number; leading zero bytes do not change it, so a
// 16-byte scalar equals its 32-byte zero-padded form.
BnPtr toBn(const Bytes& bytes) {
  return BnPtr(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr), BN_free);
}

// Writes the number left-padded with zeros to exactly 32 bytes, e.g. the value 2 becomes 31 zero
// bytes then 0x02; a number needing 33 bytes or more makes BN_bn2binpad fail and the call throw.
Bytes fromBn(const BIGNUM* bn) {
  Bytes out(32);
  if (BN_bn2binpad(bn, out.data(), 32) != 32) throw std::runtime_error("BN too long");
  return out;
}

// The OpenSSL calls used here report success as 1; any other value, including 0 and negative
// errors, becomes an exception naming the step.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

}  // namespace

// Takes each pair of hex digits as one byte; an odd trailing digit is dropped, and a non-hex pair
// makes std::stoi throw.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const Bytes& bytes) {
  // Upper-case digits, so results compare directly with the upper-case hex literals in the tests.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes randomBytes(size_t length) {
  Bytes out(length);
  check(RAND_bytes(out.data(), int(length)), "RAND_bytes");
  return out;
}

// Prefix 0x04 then x then y, so 32-byte coordinates give a 65-byte encoding.
Bytes uncompressed(const EcPoint& p) {
  Bytes out{0x04};
  out.insert(out.end(), p.x.begin(), p.x.end());
  out.insert(out.end(), p.y.begin(), p.y.end());
  return out;
}

// Both handles are owned and released in the destructor; copying is deleted in the header so they
// are never freed twice.
CurveOracle::CurveOracle(int nid) : nid_(nid), group_(EC_GROUP_new_by_curve_name(nid)), ctx_(BN_CTX_new()) {
  if (!group_ || !ctx_) throw std::runtime_error("curve");
}

CurveOracle::~CurveOracle() {
  EC_GROUP_free(group_);
  BN_CTX_free(ctx_);
}

// Returns an owned EC_POINT the caller must free. Setting affine coordinates checks that the point
// lies on the curve, so the all-zero infinity form or an off-curve pair throws here.
EC_POINT* CurveOracle::toPoint(const EcPoint& p) const {
  EC_POINT* point = EC_POINT_new(group_);
  auto x = toBn(p.x);
  auto y = toBn(p.y);
  check(EC_POINT_set_affine_coordinates(group_, point, x.get(), y.get(), ctx_), "set coordinates");
  return point;
}

EcPoint CurveOracle::fromPoint(const EC_POINT* p) const {
  // Infinity has no affine coordinates, so it is mapped to the all-zero pair before asking for
  // them.
  if (EC_POINT_is_at_infinity(group_, p)) return EcPoint{Bytes(32, 0), Bytes(32, 0)};
  BnPtr x(BN_new(), BN_free), y(BN_new(), BN_free);
  check(EC_POINT_get_affine_coordinates(group_, p, x.get(), y.get(), ctx_), "get coordinates");
  return EcPoint{fromBn(x.get()), fromBn(y.get())};
}

EcPoint CurveOracle::generator() const { return fromPoint(EC_GROUP_get0_generator(group_)); }

Bytes CurveOracle::order() const { return fromBn(EC_GROUP_get0_order(group_)); }

// n - k is computed on a copy of the group order, leaving the group untouched; orderPlus does the
// same for n + k, which throws in fromBn if it no longer fits in 32 bytes.
Bytes CurveOracle::orderMinus(unsigned long k) const {
  BnPtr n(BN_dup(EC_GROUP_get0_order(group_)), BN_free);
  check(BN_sub_word(n.get(), k), "sub");
  return fromBn(n.get());
}

Bytes CurveOracle::orderPlus(unsigned long k) const {
  BnPtr n(BN_dup(EC_GROUP_get0_order(group_)), BN_free);
  check(BN_add_word(n.get(), k), "add");
  return fromBn(n.get());
}

Bytes CurveOracle::prime() const {
  BnPtr p(BN_new(), BN_free);
  // Only the field prime p is fetched; the null pointers skip the coefficients a and b.
  check(EC_GROUP_get_curve(group_, p.get(), nullptr, nullptr, ctx_), "curve");
  return fromBn(p.get());
}

EcPoint CurveOracle::multiply(const EcPoint& point, const Bytes& scalar) const {
  PointPtr p(toPoint(point), EC_POINT_free);
  PointPtr r(EC_POINT_new(group_), EC_POINT_free);
  auto k = toBn(scalar);
  // With a null generator scalar EC_POINT_mul computes k * p alone; k is passed as given, not
  // reduced modulo the order first.
  check(EC_POINT_mul(group_, r.get(), nullptr, p.get(), k.get(), ctx_), "mul");
  return fromPoint(r.get());
}

EcPoint CurveOracle::add(const EcPoint& a, const EcPoint& b) const {
  PointPtr p(toPoint(a), EC_POINT_free), q(toPoint(b), EC_POINT_free);
  PointPtr r(EC_POINT_new(group_), EC_POINT_free);
  check(EC_POINT_add(group_, r.get(), p.get(), q.get(), ctx_), "add");
  return fromPoint(r.get());
}

EcPoint CurveOracle::negate(const EcPoint& a) const {
  PointPtr p(toPoint(a), EC_POINT_free);
  // Inverts in place, so the returned point is -a.
  check(EC_POINT_invert(group_, p.get(), ctx_), "invert");
  return fromPoint(p.get());
}

EcPoint CurveOracle::randomPoint(Bytes* scalar) const {
  BnPtr k(BN_new(), BN_free);
  // BN_rand_range draws from 0 to n - 1; replacing 0 with 1 keeps the scalar in 1 .. n - 1, so the
  // point is never at infinity.
  check(BN_rand_range(k.get(), EC_GROUP_get0_order(group_)), "rand");
  if (BN_is_zero(k.get())) BN_one(k.get());
  Bytes kBytes = fromBn(k.get());
  // The caller gets the same 32-byte scalar that produced the point, for use as a private key.
  if (scalar) *scalar = kBytes;
  return multiply(generator(), kBytes);
}

Bytes CurveOracle::deriveEvp(const Bytes& ownScalar, const EcPoint& peer) const {
  // Builds an EVP EC key from the curve short name, the uncompressed public point and, when priv
  // is given, the private scalar; a public-only key serves as the peer.
  auto makeKey = [this](const Bytes* priv, const EcPoint& pub) {
    Bytes encoded = uncompressed(pub);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid_), 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size());
    // Declared outside the if because the builder keeps a reference to d until
    // OSSL_PARAM_BLD_to_param copies it.
    BnPtr d(nullptr, BN_free);
    if (priv) {
      d = toBn(*priv);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_fromdata_init(ctx.get()), "fromdata init");
    check(EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), "fromdata");
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return PkeyPtr(key, EVP_PKEY_free);
  };
  // An EVP key pair needs a public half matching the private scalar, so it is computed here as
  // ownScalar * G.
  EcPoint ownPublic = multiply(generator(), ownScalar);
  PkeyPtr own = makeKey(&ownScalar, ownPublic);
  PkeyPtr other = makeKey(nullptr, peer);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
  check(EVP_PKEY_derive_init(ctx.get()), "derive init");
  check(EVP_PKEY_derive_set_peer(ctx.get(), other.get()), "set peer");
  size_t length = 0;
  // The first derive call, with a null buffer, only reports the secret length; the second fills
  // it, and resize keeps the length actually written.
  check(EVP_PKEY_derive(ctx.get(), nullptr, &length), "derive size");
  Bytes secret(length);
  check(EVP_PKEY_derive(ctx.get(), secret.data(), &length), "derive");
  secret.resize(length);
  return secret;
}

}  // namespace curves_test
