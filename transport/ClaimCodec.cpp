/*
 * Reads and writes claims as tag, type and value records laid end to end in one claim area, in the
 * byte order the caller names. claimSize is the bounds check: find and wellFormedAt call it before
 * decode touches a claim, so decode reads without checks of its own. append writes the value first
 * and the tag and type last, and moves used and count only once every check has passed. wellFormed
 * recurses into nested lists through the areas decode builds, down to a fixed depth.
 */
#include "transport/ClaimCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace claim_codec {
namespace {

constexpr size_t kFixedClaimSize = 7;  // tag, type, 4 value bytes
constexpr size_t kVariableHead = 5;    // tag, type, 2-byte length
constexpr size_t kNestedHead = 6;      // tag, type, count, 2-byte length
// wellFormed accepts depths 0 through 8; a list nested more deeply makes wellFormedAt return false
// instead of recursing further.
constexpr int kMaxNesting = 8;

// Only 1 selects little-endian; 0, 2 or any other value reads and writes big-endian.
bool littleEndian(uint8_t byteOrder) { return byteOrder == 1; }

// The 32-bit value the writer puts on the wire for a type-224 claim: the float (its bits carried
// in the element's value) truncated toward zero.
uint32_t truncatedFloat(uint32_t bits) {
  float value = 0;
  // The bits are read as a float in host representation; memcpy does this without the aliasing a
  // pointer cast would break.
  std::memcpy(&value, &bits, sizeof(value));
  // NaN, infinities and values outside the int32 range go out as 0, since converting them to
  // int32_t is undefined. Example: 3.7f gives 3, and -2.5f gives -2, which goes out as 0xFFFFFFFE.
  if (!std::isfinite(value) || value >= 2147483648.0f || value < -2147483648.0f) return 0;
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

// Declared here so that it stays in the anonymous namespace; its body follows find below.
bool wellFormedAt(const ClaimBuffer& area, uint8_t byteOrder, int depth);

}  // namespace

// Example: bytes 0x12 0x34 give 0x3412 with byte order 1 and 0x1234 with any other.
uint16_t readU16(const uint8_t* bytes, uint8_t byteOrder) {
  return littleEndian(byteOrder) ? static_cast<uint16_t>(bytes[0] | (bytes[1] << 8))
                                 : static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint32_t readU32(const uint8_t* bytes, uint8_t byteOrder) {
  if (littleEndian(byteOrder)) {
    // Each byte is cast to uint32_t before shifting, so a byte of 0x80 or more shifted by 24 does
    // not overflow a signed int.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  }
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void writeU16(uint8_t* bytes, uint16_t value, uint8_t byteOrder) {
  if (littleEndian(byteOrder)) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
  } else {
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
  }
}

void writeU32(uint8_t* bytes, uint32_t value, uint8_t byteOrder) {
  for (int i = 0; i < 4; ++i) {
    // The byte at position 0 takes the low 8 bits in little-endian and the top 8 bits in
    // big-endian.
    int shift = littleEndian(byteOrder) ? 8 * i : 8 * (3 - i);
    bytes[i] = static_cast<uint8_t>(value >> shift);
  }
}

std::optional<size_t> claimSize(const uint8_t* bytes, size_t offset, size_t end, uint8_t byteOrder) {
  // offset > end is tested first so that end - offset cannot wrap; at least the 2-byte tag and the
  // 1-byte type must lie before end.
  if (offset > end || end - offset < 3) return std::nullopt;
  const uint8_t type = bytes[offset + 2];
  size_t size = 3;
  switch (type) {
    case kClaimUInt32:
    case kClaimInt32:
    case kClaimFloat:
      size = kFixedClaimSize;
      break;
    case kClaimBytes:
    case kClaimString: {
      // The 2-byte length is read only once its bytes are known to lie before end.
      if (end - offset < kVariableHead) return std::nullopt;
      // A string carries a terminating zero that its length does not count: a 5-byte string takes
      // 5 + 5 + 1 = 11 bytes.
      size = kVariableHead + readU16(bytes + offset + 3, byteOrder) + (type == kClaimString ? 1 : 0);
      break;
    }
    case kClaimNested: {
      if (end - offset < kNestedHead) return std::nullopt;
      // The nested head keeps the inner claim count in byte 3, so the length sits in bytes 4 and
      // 5.
      size = kNestedHead + readU16(bytes + offset + 4, byteOrder);
      break;
    }
    // An unknown type is sized as its 3-byte head alone, so a walk steps over it and goes on.
    default:
      break;
  }
  // This holds for every type, so a claim whose stated length runs past end gives no size at all.
  if (size > end - offset) return std::nullopt;
  return size;
}

ClaimElement decode(const uint8_t* bytes, size_t offset, uint8_t byteOrder) {
  ClaimElement element;
  const uint8_t* head = bytes + offset;
  element.tag = readU16(head, byteOrder);
  element.type = head[2];
  switch (element.type) {
    case kClaimUInt32:
    case kClaimInt32:
      element.value = readU32(head + 3, byteOrder);
      break;
    case kClaimFloat:
      // Handed on as the four bytes stand, without conversion.
      std::memcpy(&element.value, head + 3, 4);
      break;
    case kClaimBytes:
    case kClaimString:
      element.value = readU16(head + 3, byteOrder);
      // Points into the caller's bytes; for a string the terminating zero follows at bytes[value].
      element.bytes = head + kVariableHead;
      break;
    case kClaimNested: {
      uint16_t length = readU16(head + 4, byteOrder);
      element.value = length;
      // Capacity and used are both the length, so a walk of the nested area stops at the end of
      // this claim; the count comes from byte 3. The cast drops const to fit ClaimBuffer's
      // non-const pointer.
      element.nested = ClaimBuffer{const_cast<uint8_t*>(head + kNestedHead), length, head[3], length};
      break;
    }
    default:
      break;
  }
  return element;
}

int append(ClaimBuffer& area, const ClaimElement& element, uint8_t byteOrder) {
  // used > capacity is tested before the subtraction so it cannot wrap. The 7-byte minimum applies
  // to every type, even one whose claim takes only 3 bytes.
  if (!area.data || area.used > area.capacity || static_cast<size_t>(area.capacity - area.used) < kFixedClaimSize) return -1;
  const size_t free = area.capacity - area.used;
  const uint8_t type = static_cast<uint8_t>(element.type);
  uint8_t* head = area.data + area.used;
  size_t size = 3;
  switch (type) {
    case kClaimUInt32:
    case kClaimInt32:
      writeU32(head + 3, element.value, byteOrder);
      size = kFixedClaimSize;
      break;
    case kClaimFloat:
      writeU32(head + 3, truncatedFloat(element.value), byteOrder);
      size = kFixedClaimSize;
      break;
    case kClaimBytes:
    case kClaimString: {
      const size_t length = element.value;
      const size_t terminator = type == kClaimString ? 1 : 0;
      // Checked before anything is written, so a -2 leaves the area unchanged. Example: a 4-byte
      // value needs 5 + 4 = 9 free bytes.
      if (length > 0xFFFF || kVariableHead + length + terminator > free) return -2;
      if (length > 0 && !element.bytes) return -2;
      writeU16(head + 3, static_cast<uint16_t>(length), byteOrder);
      // memmove also copies correctly when the value overlaps this area, as a claim decoded from
      // it would.
      if (length > 0) std::memmove(head + kVariableHead, element.bytes, length);
      if (terminator) head[kVariableHead + length] = 0;
      size = kVariableHead + length + terminator;
      break;
    }
    case kClaimNested: {
      // Only the nested area's used bytes are copied, so its unused tail is dropped.
      const size_t length = element.nested.used;
      if (kNestedHead + length > free || (length > 0 && !element.nested.data)) return -2;
      head[3] = element.nested.count;
      writeU16(head + 4, static_cast<uint16_t>(length), byteOrder);
      if (length > 0) std::memmove(head + kNestedHead, element.nested.data, length);
      size = kNestedHead + length;
      break;
    }
    default:
      break;
  }
  // The tag and type are written last, and used and count advance only here, after every check has
  // passed.
  writeU16(head, element.tag, byteOrder);
  head[2] = type;
  area.used = static_cast<uint16_t>(area.used + size);
  area.count = static_cast<uint8_t>(area.count + 1);
  return 0;
}

std::optional<ClaimElement> find(const ClaimBuffer& area, uint16_t tag, uint8_t byteOrder) {
  if (!area.data) return std::nullopt;
  // The walk is bounded by the smaller of used and capacity, so bytes past capacity are never
  // read.
  const size_t end = std::min<size_t>(area.used, area.capacity);
  size_t offset = 0;
  for (unsigned i = 0; i < area.count; ++i) {
    auto size = claimSize(area.data, offset, end, byteOrder);
    // A claim running past end stops the search with nothing, even when a later tag would have
    // matched.
    if (!size) return std::nullopt;
    // Only the first match is returned; later claims with the same tag are never reached.
    if (readU16(area.data + offset, byteOrder) == tag) return decode(area.data, offset, byteOrder);
    offset += *size;
  }
  return std::nullopt;
}

namespace {

bool wellFormedAt(const ClaimBuffer& area, uint8_t byteOrder, int depth) {
  if (depth > kMaxNesting) return false;
  if (area.count > 0 && !area.data) return false;
  if (area.used > area.capacity) return false;
  size_t offset = 0;
  for (unsigned i = 0; i < area.count; ++i) {
    // Unlike find, this walk uses used directly, which is safe only because used > capacity was
    // rejected above.
    auto size = claimSize(area.data, offset, area.used, byteOrder);
    if (!size) return false;
    // Byte offset + 2 is in range because claimSize returned a size of at least 3.
    if (area.data[offset + 2] == kClaimNested) {
      ClaimElement nested = decode(area.data, offset, byteOrder);
      // The nested area lies inside this claim's bytes, which claimSize has already bounded, so
      // its walk stays within the parent.
      if (!wellFormedAt(nested.nested, byteOrder, depth + 1)) return false;
    }
    offset += *size;
  }
  return true;
}

}  // namespace

bool wellFormed(const ClaimBuffer& area, uint8_t byteOrder) { return wellFormedAt(area, byteOrder, 0); }

}  // namespace claim_codec
