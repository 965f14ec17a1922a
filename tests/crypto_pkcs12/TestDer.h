/*
 * Builds DER bytes by hand for tests: tlv wraps content in a tag and a definite length, concat and
 * sequence join the pieces, and le32 and slice read fields back out of little-endian binary blobs.
 */
#pragma once
// Small DER writing helpers for hand-made test inputs.
#include <cstdint>
#include <initializer_list>

#include "tests/support/fixtures/CertificateFactory.h"

namespace p12test {

using tests::Bytes;

inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  // Lengths below 128 use the short form; longer ones use 0x81 with one length byte or 0x82 with
  // two, so content must stay under 65536 bytes.
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes sequence(std::initializer_list<Bytes> parts) { return tlv(0x30, concat(parts)); }

inline uint32_t le32(const Bytes& bytes, size_t offset) {
  // Reads bytes[offset] through bytes[offset + 3] as a little-endian number, so offset + 4 must
  // not exceed bytes.size().
  return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

inline Bytes slice(const Bytes& bytes, size_t offset, size_t length) {
  // offset plus length must not exceed bytes.size().
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

}  // namespace p12test
