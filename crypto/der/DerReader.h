#pragma once
// A minimal DER reader for outside bytes (PFX files, certificates, key containers). Elements point
// into the caller's buffer and copy nothing, so the buffer must outlive them. Every length is
// checked against what the enclosing element still holds: a bad length ends that element, never
// the bounds of the input.
#include <cstddef>
#include <cstdint>
#include <vector>

struct DerElement {
  uint8_t tag = 0;                       // identifier octet as found; multi-byte tags are not decoded
  const unsigned char* content = nullptr;
  size_t contentLength = 0;
  size_t totalLength = 0;                // identifier + length octets + content
};

namespace der {
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kObjectIdentifier = 0x06;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kContextConstructed0 = 0xA0;
constexpr uint8_t kContextConstructed1 = 0xA1;

// Context-specific and constructed, whatever the tag number.
inline bool isContextConstructed(const DerElement& element) { return (element.tag & 0xE0) == 0xA0; }
inline bool isConstructed(const DerElement& element) { return (element.tag & 0x20) != 0; }

// True when the element is an OBJECT IDENTIFIER whose content is exactly these bytes.
bool isOid(const DerElement& element, const unsigned char* oidContent, size_t oidLength);
template <size_t N>
bool isOid(const DerElement& element, const unsigned char (&oidContent)[N]) {
  return isOid(element, oidContent, N);
}

// First byte of the element's identifier, i.e. the element with its header.
inline const unsigned char* elementStart(const DerElement& element) {
  return element.content - (element.totalLength - element.contentLength);
}

// Reads the single element at the start of an element's content (e.g. inside [0] or an OCTET STRING).
bool readInner(const DerElement& outer, DerElement& inner);
}  // namespace der

// Reads one TLV from the start of `data`, which holds `available` bytes.
bool derReadTlv(const unsigned char* data, size_t available, DerElement& out);

// The consecutive elements of the parent's content, up to the first one that does not read.
std::vector<DerElement> derChildren(const DerElement& parent);

// A non-negative INTEGER of 1 to 8 content bytes (the sign bit is not interpreted).
bool derReadUInt(const DerElement& element, uint64_t& value);

// The INTEGER's magnitude bytes, without the one leading 0x00 that keeps it positive.
std::vector<unsigned char> derIntegerBytes(const DerElement& element);
