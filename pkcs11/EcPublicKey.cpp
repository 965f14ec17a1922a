/*
 * Converts an EC public key between the bare uncompressed point and a DER SubjectPublicKeyInfo.
 * ecUncompressedPoint accepts either form. It parses a SubjectPublicKeyInfo strictly with
 * readElement: each nested element must end exactly where its parent does, and the algorithm and
 * curve identifiers must match byte for byte. The two attribute builders start from that point and
 * wrap it with tagged, which chooses a short or long DER length through appendLength.
 */
#include "pkcs11/EcPublicKey.h"

#include <algorithm>

namespace p11 {

namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kObjectIdentifier = 0x06;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kUncompressed = 0x04;

// id-ecPublicKey, 1.2.840.10045.2.1, with its tag and length.
const Bytes kEcPublicKeyIdentifier = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

// One DER element inside a byte range.
struct Element {
  unsigned char tag = 0;
  const unsigned char* start = nullptr;  // of the whole element
  const unsigned char* content = nullptr;
  const unsigned char* end = nullptr;
};

// Reads the element at `at`; false when its header or content does not fit before `limit`.
bool readElement(const unsigned char* at, const unsigned char* limit, Element& element) {
  // A tag plus one length byte is the smallest header there can be.
  if (limit - at < 2) return false;
  element.start = at;
  element.tag = *at++;
  size_t length = *at++;
  if (length & 0x80) {
    const size_t digits = length & 0x7F;
    // Only long-form lengths of one or two bytes are accepted, so content is at most 65535 bytes;
    // for example 82 01 2C gives 300.
    if (digits == 0 || digits > 2 || static_cast<size_t>(limit - at) < digits) return false;
    length = 0;
    for (size_t i = 0; i < digits; ++i) length = (length << 8) | *at++;
  }
  // The content must fit before the limit, so element.end never passes it.
  if (static_cast<size_t>(limit - at) < length) return false;
  element.content = at;
  element.end = at + length;
  return true;
}

bool isPointFor(const unsigned char* begin, const unsigned char* end, const EcCurve& curve) {
  // With fieldBytes 32 the point must be 65 bytes long: 04, then X, then Y.
  return static_cast<size_t>(end - begin) == 1 + 2 * curve.fieldBytes && *begin == kUncompressed;
}

// The point inside a SubjectPublicKeyInfo of an EC key on the curve; empty otherwise.
Bytes pointOfKeyInfo(const Bytes& keyInfo, const EcCurve& curve) {
  const unsigned char* limit = keyInfo.data() + keyInfo.size();
  Element outer, algorithm, identifier, parameters, key;
  if (!readElement(keyInfo.data(), limit, outer) || outer.tag != kSequence || outer.end != limit) return {};
  if (!readElement(outer.content, outer.end, algorithm) || algorithm.tag != kSequence) return {};
  if (!readElement(algorithm.content, algorithm.end, identifier) ||
      !std::equal(identifier.start, identifier.end, kEcPublicKeyIdentifier.begin(), kEcPublicKeyIdentifier.end()))
    return {};
  // The parameters must be the last element of the AlgorithmIdentifier and must equal the curve's
  // namedCurve identifier, tag and length included.
  if (!readElement(identifier.end, algorithm.end, parameters) || parameters.tag != kObjectIdentifier ||
      parameters.end != algorithm.end ||
      !std::equal(parameters.start, parameters.end, curve.params.begin(), curve.params.end()))
    return {};
  // The key's BIT STRING follows the algorithm and must close the outer sequence.
  if (!readElement(algorithm.end, outer.end, key) || key.tag != kBitString || key.end != outer.end) return {};
  // The BIT STRING's first content byte counts unused bits: none in a key.
  if (key.content == key.end || *key.content != 0 || !isPointFor(key.content + 1, key.end, curve)) return {};
  return Bytes(key.content + 1, key.end);
}

void appendLength(Bytes& out, size_t length) {
  // Lengths from 256 are written as 82 plus two bytes and lengths from 128 as 81 plus one; for
  // example 300 gives 82 01 2C and 130 gives 81 82.
  if (length >= 0x100) {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
  } else if (length >= 0x80) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(length)});
  } else {
    out.push_back(static_cast<unsigned char>(length));
  }
}

Bytes tagged(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace

Bytes ecUncompressedPoint(const Bytes& publicKey, const EcCurve& curve) {
  if (curve.fieldBytes == 0 || curve.params.empty() || publicKey.empty()) return {};
  // A bare point of the right size comes back unchanged; anything else is tried as a
  // SubjectPublicKeyInfo.
  if (isPointFor(publicKey.data(), publicKey.data() + publicKey.size(), curve)) return publicKey;
  return pointOfKeyInfo(publicKey, curve);
}

Bytes ecPointAttribute(const Bytes& publicKey, const EcCurve& curve) {
  const Bytes point = ecUncompressedPoint(publicKey, curve);
  return point.empty() ? Bytes() : tagged(kOctetString, point);
}

Bytes ecSubjectPublicKeyInfo(const Bytes& publicKey, const EcCurve& curve) {
  Bytes key = ecUncompressedPoint(publicKey, curve);
  if (key.empty()) return {};
  key.insert(key.begin(), 0x00);  // no unused bits
  Bytes algorithm = kEcPublicKeyIdentifier;
  algorithm.insert(algorithm.end(), curve.params.begin(), curve.params.end());
  Bytes content = tagged(kSequence, algorithm);
  const Bytes bitString = tagged(kBitString, key);
  content.insert(content.end(), bitString.begin(), bitString.end());
  return tagged(kSequence, content);
}

}  // namespace p11
