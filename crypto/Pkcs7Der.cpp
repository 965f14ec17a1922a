/*
 * Encodes the DER pieces that SignedData needs. Every public writer goes through appendTagged,
 * which writes one tag octet, the length from derAppendLength and then the content. Only
 * derAppendInteger checks or reshapes its content.
 */
#include "crypto/Pkcs7Der.h"

#include <cstddef>

namespace {

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOid = 0x06;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kContextConstructed = 0xA0;

void appendTagged(std::vector<unsigned char>& out, unsigned char tag, const std::vector<unsigned char>& content) {
  out.push_back(tag);
  derAppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

}  // namespace

// Short form below 128, otherwise 0x80 plus the count of big-endian length octets: 127 gives 7F
// and 300 gives 82 01 2C.
void derAppendLength(std::vector<unsigned char>& out, uint64_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
    return;
  }
  int octets = length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : length <= 0xFFFFFF ? 3 : 4;
  out.push_back(static_cast<unsigned char>(0x80 | octets));
  for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(length >> (8 * i)));
}

// A leading 00 is dropped only while the next byte's high bit is clear, so the value stays
// positive. 00 00 7F gives 02 01 7F, 00 80 stays 02 02 00 80, and 80 gains a sign byte to become
// 02 02 00 80.
void derAppendInteger(std::vector<unsigned char>& out, const std::vector<unsigned char>& integer) {
  size_t start = 0;
  while (start + 1 < integer.size() && integer[start] == 0x00 && !(integer[start + 1] & 0x80)) ++start;
  std::vector<unsigned char> content;
  // An empty input is encoded as zero, 02 01 00.
  if (integer.empty()) {
    content.push_back(0x00);  // an INTEGER holds at least one octet
  } else {
    if (integer[start] & 0x80) content.push_back(0x00);
    content.insert(content.end(), integer.begin() + static_cast<std::ptrdiff_t>(start), integer.end());
  }
  appendTagged(out, kInteger, content);
}

void derAppendOid(std::vector<unsigned char>& out, const std::vector<unsigned char>& oidContent) {
  appendTagged(out, kOid, oidContent);
}

void derAppendSequence(std::vector<unsigned char>& out, const std::vector<unsigned char>& content) {
  appendTagged(out, kSequence, content);
}

void derAppendSet(std::vector<unsigned char>& out, const std::vector<unsigned char>& content) {
  appendTagged(out, kSet, content);
}

// Only the low five bits of number are used, so 0 gives A0 and 3 gives A3; higher bits are
// dropped.
void derAppendContextTag(std::vector<unsigned char>& out, int number, const std::vector<unsigned char>& content) {
  appendTagged(out, static_cast<unsigned char>(kContextConstructed | (number & 0x1F)), content);
}

// Wraps content in a fresh SET; buildSignerInfo uses it to re-tag the signed attributes for
// hashing.
std::vector<unsigned char> derWrapSet(const std::vector<unsigned char>& content) {
  std::vector<unsigned char> out;
  derAppendSet(out, content);
  return out;
}
