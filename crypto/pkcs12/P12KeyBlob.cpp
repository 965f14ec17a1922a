/*
 * Turns a DER PrivateKeyInfo into the byte layout of a CNG private-key blob and reads the public
 * part back out of such a blob. rsaPrivateKeyToBlob finds the optional version, the algorithm
 * identifier and the key octets, then hands RSA keys to rsaBlob and EC keys to ecBlob. ecBlob
 * picks the curve with curveOf and, when the key carries no usable public point, computes one with
 * OpenSSL in computePublicPoint. The blob headers are little-endian 32-bit fields written by
 * appendLe32, and publicKeyOfBlob reads them back at fixed offsets with readLe32, so both sides
 * depend on one layout.
 */
#include "crypto/pkcs12/P12KeyBlob.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <memory>

#include "crypto/der/DerReader.h"
#include "crypto/pkcs12/P12Oids.h"
#include "platform/cng/LibraryContext.h"

namespace {

// Per-curve values: the blob magic, the byte length L of each coordinate and of the scalar, and
// the OpenSSL curve id used to compute a missing public point.
struct EcCurve {
  uint32_t magic;
  size_t coordinateLength;
  int nid;
};

// Writes the low 32 bits of value, least significant byte first, and drops any higher bits; 256
// becomes 00 01 00 00.
void appendLe32(std::vector<unsigned char>& out, size_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>((value >> shift) & 0xFF));
}

uint32_t readLe32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void append(std::vector<unsigned char>& out, const std::vector<unsigned char>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// RSAPrivateKey must have at least nine fields, but only n (1), e (2), p (4) and q (5) are used.
// The header is the magic, a bit length of 8 times the modulus byte count (256 bytes give 2048),
// then the byte counts of e, n, p and q. The values follow in that same order.
bool rsaBlob(const DerElement& keyOctets, std::vector<unsigned char>& blob) {
  DerElement rsaKey;
  if (!der::readInner(keyOctets, rsaKey) || rsaKey.tag != der::kSequence) return false;
  const auto fields = derChildren(rsaKey);
  if (fields.size() < 9) return false;
  const auto n = derIntegerBytes(fields[1]);
  const auto e = derIntegerBytes(fields[2]);
  const auto p = derIntegerBytes(fields[4]);
  const auto q = derIntegerBytes(fields[5]);
  blob.clear();
  appendLe32(blob, kRsaPrivateMagic);
  appendLe32(blob, 8 * n.size());
  appendLe32(blob, e.size());
  appendLe32(blob, n.size());
  appendLe32(blob, p.size());
  appendLe32(blob, q.size());
  append(blob, e);
  append(blob, n);
  append(blob, p);
  append(blob, q);
  return true;
}

// A missing curve parameter means P-256, as the files of the platform's own exporter assume.
bool curveOf(const std::vector<DerElement>& algorithm, EcCurve& curve) {
  // P-256 is set first so every early true keeps it, and a second element that is not an OID
  // counts like a missing one.
  curve = {kEcdhP256PrivateMagic, 32, NID_X9_62_prime256v1};
  if (algorithm.size() < 2 || algorithm[1].tag != der::kObjectIdentifier) return true;
  if (der::isOid(algorithm[1], p12oid::kPrime256v1)) return true;
  if (der::isOid(algorithm[1], p12oid::kSecp384r1)) {
    curve = {kEcdhP384PrivateMagic, 48, NID_secp384r1};
    return true;
  }
  if (der::isOid(algorithm[1], p12oid::kSecp521r1)) {
    curve = {kEcdhP521PrivateMagic, 66, NID_secp521r1};
    return true;
  }
  return false;  // another curve: its scalar must not be imported as a P-256 key
}

// d left-padded with zeros to L bytes, or its last L bytes when longer.
std::vector<unsigned char> fitScalar(const DerElement& scalar, size_t length) {
  // With L = 32, a 31-byte scalar gets one leading zero byte and a 33-byte scalar loses its first
  // byte; P-521 uses L = 66.
  std::vector<unsigned char> d(length, 0);
  const size_t take = std::min(scalar.contentLength, length);
  std::copy(scalar.content + scalar.contentLength - take, scalar.content + scalar.contentLength,
            d.begin() + static_cast<std::ptrdiff_t>(length - take));
  return d;
}

bool computePublicPoint(const EcCurve& curve, const std::vector<unsigned char>& d, std::vector<unsigned char>& x,
                        std::vector<unsigned char>& y) {
  // Each OpenSSL object is owned by a unique_ptr so every return frees it; BN_clear_free zeroes
  // the scalar's copy of d before freeing it.
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name_ex(platform::cng::libraryContext(), nullptr, curve.nid), EC_GROUP_free);
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> scalar(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr),
                                                           BN_clear_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bx(BN_new(), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> by(BN_new(), BN_free);
  if (!group || !scalar || !bx || !by) return false;
  // A scalar of zero or beyond the group order is no private key.
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), point.get(), bx.get(), by.get(), nullptr) != 1) {
    return false;
  }
  const int length = static_cast<int>(curve.coordinateLength);
  // x and y must already hold L bytes. BN_bn2binpad left-pads each coordinate to L and returns -1
  // when a value does not fit, which fails the comparison.
  return BN_bn2binpad(bx.get(), x.data(), length) == length && BN_bn2binpad(by.get(), y.data(), length) == length;
}

bool ecBlob(const std::vector<DerElement>& algorithm, const DerElement& keyOctets, std::vector<unsigned char>& blob) {
  EcCurve curve;
  if (!curveOf(algorithm, curve)) return false;
  DerElement ecKey;
  if (!der::readInner(keyOctets, ecKey) || ecKey.tag != der::kSequence) return false;
  const auto fields = derChildren(ecKey);
  // In ECPrivateKey, fields[1] is the private key OCTET STRING; the optional context-tagged fields
  // come after it.
  if (fields.size() < 2 || fields[1].tag != der::kOctetString) return false;
  const size_t l = curve.coordinateLength;
  std::vector<unsigned char> d = fitScalar(fields[1], l);
  std::vector<unsigned char> x(l, 0);
  std::vector<unsigned char> y(l, 0);
  bool havePoint = false;
  // Takes the [1] field holding a BIT STRING at least 2L + 2 bytes long whose second byte is 04,
  // since byte 0 counts unused bits. X and Y are the L bytes each that follow those two. Fields
  // that do not fit are skipped, and a later match overwrites an earlier one.
  for (const auto& field : fields) {
    DerElement bits;
    if (field.tag != der::kContextConstructed1 || !der::readInner(field, bits) || bits.tag != der::kBitString ||
        bits.contentLength < 2 * l + 2 || bits.content[1] != 0x04) {
      continue;
    }
    std::copy(bits.content + 2, bits.content + 2 + l, x.begin());
    std::copy(bits.content + 2 + l, bits.content + 2 + 2 * l, y.begin());
    havePoint = true;
  }
  // The point is derived from d only when none was found; that path also rejects a zero or
  // out-of-range scalar.
  if (!havePoint && !computePublicPoint(curve, d, x, y)) return false;
  blob.clear();
  // The blob is the magic and L, then X, Y and d of L bytes each, so a P-384 blob is 8 + 3 × 48 =
  // 152 bytes.
  appendLe32(blob, curve.magic);
  appendLe32(blob, l);
  append(blob, x);
  append(blob, y);
  append(blob, d);
  std::fill(d.begin(), d.end(), 0);
  return true;
}

}  // namespace

bool rsaPrivateKeyToBlob(const unsigned char* privateKeyInfo, size_t length, std::vector<unsigned char>& keyBlob,
                         const char16_t*& blobType, bool& isRSA) {
  DerElement info;
  // Three or more children with an INTEGER first put the algorithm at index 1, and any other shape
  // puts it at 0. The key OCTET STRING must follow the algorithm in both cases.
  if (!derReadTlv(privateKeyInfo, length, info) || info.tag != der::kSequence) return false;
  const auto children = derChildren(info);
  const bool versioned = children.size() >= 3 && children[0].tag == der::kInteger;
  const size_t algorithmIndex = versioned ? 1 : 0;
  if (children.size() < algorithmIndex + 2) return false;
  const DerElement& algorithmElement = children[algorithmIndex];
  const DerElement& keyOctets = children[algorithmIndex + 1];
  const auto algorithm = derChildren(algorithmElement);
  if (algorithm.empty() || keyOctets.tag != der::kOctetString || algorithm[0].tag != der::kObjectIdentifier) {
    return false;
  }
  // blobType and isRSA are set before the blob is built, so they name the detected algorithm even
  // when the conversion then fails.
  if (der::isOid(algorithm[0], p12oid::kRsaEncryption)) {
    isRSA = true;
    blobType = kRsaPrivateBlobType;
    return rsaBlob(keyOctets, keyBlob);
  }
  if (der::isOid(algorithm[0], p12oid::kEcPublicKey)) {
    isRSA = false;
    blobType = kEccPrivateBlobType;
    return ecBlob(algorithm, keyOctets, keyBlob);
  }
  return false;
}

std::vector<unsigned char> publicKeyOfBlob(const std::vector<unsigned char>& keyBlob, bool isRSA) {
  if (isRSA) {
    // The exponent and modulus byte counts sit at offsets 8 and 12. The bounds are checked by
    // subtraction so a huge count cannot wrap a sum: a blob with e = 3 and n = 256 must be at
    // least 24 + 3 + 256 = 283 bytes.
    if (keyBlob.size() < kRsaBlobHeaderLength) return {};
    const size_t exponentLength = readLe32(keyBlob.data() + 8);
    const size_t modulusLength = readLe32(keyBlob.data() + 12);
    if (exponentLength > keyBlob.size() - kRsaBlobHeaderLength ||
        modulusLength > keyBlob.size() - kRsaBlobHeaderLength - exponentLength) {
      return {};
    }
    const auto begin = keyBlob.begin() + static_cast<std::ptrdiff_t>(kRsaBlobHeaderLength + exponentLength);
    return std::vector<unsigned char>(begin, begin + static_cast<std::ptrdiff_t>(modulusLength));
  }
  // L at offset 4 must leave room for X, Y and d (3L bytes); X || Y are the first 2L bytes after
  // the 8-byte header.
  if (keyBlob.size() < kEcBlobHeaderLength) return {};
  const size_t l = readLe32(keyBlob.data() + 4);
  if (l > (keyBlob.size() - kEcBlobHeaderLength) / 3) return {};
  const auto begin = keyBlob.begin() + kEcBlobHeaderLength;
  return std::vector<unsigned char>(begin, begin + static_cast<std::ptrdiff_t>(2 * l));
}
