/*
 * Walks DER bytes in place: derReadTlv reads one header and bounds its content, derChildren
 * repeats that across an element's content, and the other functions read integers and OIDs from
 * elements obtained this way.
 */
#include "crypto/der/DerReader.h"

#include <cstring>

namespace {
// At most four length octets, so a content length stays within 0xFFFFFFFF before it is checked
// against the input.
constexpr size_t kMaxLengthOctets = 4;
}

bool derReadTlv(const unsigned char* data, size_t available, DerElement& out) {
  if (data == nullptr || available < 2) return false;
  const uint8_t tag = data[0];
  const uint8_t first = data[1];
  size_t headerLength = 2;
  size_t contentLength = 0;
  if (first < 0x80) {
    contentLength = first;
  } else {
    // 0x80 (indefinite form) reads as empty content: DER never uses it and BER input is not
    // followed into its end-of-contents octets.
    const size_t lengthOctets = first & 0x7F;
    if (lengthOctets > kMaxLengthOctets || lengthOctets + 2 > available) return false;
    // Big-endian: 30 82 01 00 gives 256 content bytes after a four-byte header, 260 in total.
    for (size_t i = 0; i < lengthOctets; ++i) contentLength = (contentLength << 8) | data[2 + i];
    headerLength += lengthOctets;
  }
  // headerLength is at most available here, so this subtraction cannot wrap.
  if (contentLength > available - headerLength) return false;
  out.tag = tag;
  out.content = data + headerLength;
  out.contentLength = contentLength;
  out.totalLength = headerLength + contentLength;
  return true;
}

std::vector<DerElement> derChildren(const DerElement& parent) {
  std::vector<DerElement> children;
  if (parent.content == nullptr) return children;
  size_t offset = 0;
  // Fewer than two remaining bytes cannot hold a header and end the walk quietly.
  while (parent.contentLength - offset >= 2) {
    DerElement child;
    if (!derReadTlv(parent.content + offset, parent.contentLength - offset, child)) break;
    children.push_back(child);
    offset += child.totalLength;
  }
  return children;
}

bool derReadUInt(const DerElement& element, uint64_t& value) {
  if (element.tag != der::kInteger || element.contentLength < 1 || element.contentLength > 8) return false;
  uint64_t result = 0;
  // Big-endian as well: 02 02 01 00 reads as 256.
  for (size_t i = 0; i < element.contentLength; ++i) result = (result << 8) | element.content[i];
  value = result;
  return true;
}

std::vector<unsigned char> derIntegerBytes(const DerElement& element) {
  if (element.tag != der::kInteger || element.contentLength == 0) return {};
  const unsigned char* begin = element.content;
  size_t length = element.contentLength;
  // 02 03 00 FF 01 gives FF 01; a lone 00 stays as the single byte 00.
  if (length > 1 && begin[0] == 0x00) {
    ++begin;
    --length;
  }
  return std::vector<unsigned char>(begin, begin + length);
}

namespace der {

bool isOid(const DerElement& element, const unsigned char* oidContent, size_t oidLength) {
  // Lengths are compared first, so memcmp never reads past the element's content.
  return element.tag == kObjectIdentifier && element.contentLength == oidLength &&
         std::memcmp(element.content, oidContent, oidLength) == 0;
}

bool readInner(const DerElement& outer, DerElement& inner) {
  return derReadTlv(outer.content, outer.contentLength, inner);
}

}  // namespace der
