/*
 * Builds the EC domain parameter record described in EcCurveParams.h from OpenSSL's group for the
 * curve, under the platform library context. Each OpenSSL object is owned by a unique_ptr, so
 * every early return frees it. Any failure, from an unknown key size to an encoding of the wrong
 * size, yields an empty vector.
 */
#include "card/EcCurveParams.h"

#include "platform/cng/LibraryContext.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace cardkeys {

namespace {

using Bytes = std::vector<uint8_t>;

struct Curve {
  int bits;
  int nid;
  // Bytes per coordinate, rounded up from the bits: 521 bits need 66 bytes.
  size_t fieldLength;
};

constexpr Curve kCurves[] = {
    {256, NID_X9_62_prime256v1, 32},
    {384, NID_secp384r1, 48},
    {521, NID_secp521r1, 66},
};

void appendLength(Bytes& out, size_t length) {
  // A 16-bit big-endian length, high byte first.
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length & 0xFF));
}

bool appendNumber(Bytes& out, const BIGNUM* number, size_t length) {
  appendLength(out, length);
  const size_t at = out.size();
  out.resize(at + length);
  // Writes the number left-padded with zeros to exactly length bytes; a number too large for the
  // field makes the result false.
  return BN_bn2binpad(number, out.data() + at, static_cast<int>(length)) == static_cast<int>(length);
}

}  // namespace

Bytes eccCurveParams(int keySizeBits) {
  const Curve* curve = nullptr;
  for (const Curve& candidate : kCurves) {
    if (candidate.bits == keySizeBits) curve = &candidate;
  }
  if (curve == nullptr) return {};
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name_ex(platform::cng::libraryContext(), nullptr, curve->nid), EC_GROUP_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new_ex(platform::cng::libraryContext()), BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_new(), BN_free), a(BN_new(), BN_free), b(BN_new(), BN_free);
  if (!group || !context || !p || !a || !b) return {};
  if (EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), context.get()) != 1) return {};
  const size_t length = curve->fieldLength;
  // An uncompressed point is 04, x and y, which is 65 bytes for P-256; an encoding of any other
  // size fails.
  Bytes base(2 * length + 1);
  if (EC_POINT_point2oct(group.get(), EC_GROUP_get0_generator(group.get()), POINT_CONVERSION_UNCOMPRESSED,
                         base.data(), base.size(), context.get()) != base.size()) {
    return {};
  }
  // For P-256 the record is 240 bytes: the type byte, p, a and b at 34 bytes each, the base point
  // at 67, the order at 34, the cofactor at 2 and the private field at 34.
  Bytes out{0x0C};
  if (!appendNumber(out, p.get(), length) || !appendNumber(out, a.get(), length) ||
      !appendNumber(out, b.get(), length)) {
    return {};
  }
  appendLength(out, base.size());
  out.insert(out.end(), base.begin(), base.end());
  if (!appendNumber(out, EC_GROUP_get0_order(group.get()), length)) return {};
  out.push_back(0x00);
  out.push_back(0x01);
  // Any value serves: the card generates the key into the object. A scalar of 1 keeps the record
  // a well-formed key should a card check it.
  appendLength(out, length);
  out.insert(out.end(), length - 1, 0x00);
  out.push_back(0x01);
  return out;
}

}  // namespace cardkeys
