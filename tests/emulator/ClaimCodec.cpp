/*
 * Encodes and decodes claims, claims tokens and encrypted-payload plaintexts, with Writer and
 * Reader doing every multi-byte field in the order the byte-order flag picks (1 little-endian, any
 * other value big-endian). A claim is a 2-byte tag, a 1-byte type and a value whose form depends
 * on the type. A token is an 8-byte head followed by the claim list and the signature, and a
 * payload plaintext is a 3-byte head followed by the claim list. Decoders check each length
 * against the remaining bytes before Reader reads, since Reader's own reads do no bounds checks.
 */
#include "tests/emulator/ClaimCodec.h"

namespace velqor::emulator {
namespace {

class Writer {
 public:
  explicit Writer(uint8_t flag) : little_(isLittleEndian(flag)) {}
  void u8(uint8_t v) { out_.push_back(v); }
  // 0x1234 is written 34 12 little-endian and 12 34 big-endian.
  void u16(uint16_t v) {
    if (little_) {
      out_.push_back(static_cast<uint8_t>(v));
      out_.push_back(static_cast<uint8_t>(v >> 8));
    } else {
      out_.push_back(static_cast<uint8_t>(v >> 8));
      out_.push_back(static_cast<uint8_t>(v));
    }
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      int shift = little_ ? 8 * i : 8 * (3 - i);
      out_.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  void bytes(const std::vector<uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  std::vector<uint8_t>& result() { return out_; }

 private:
  bool little_;
  std::vector<uint8_t> out_;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size, uint8_t flag)
      : data_(data), size_(size), little_(isLittleEndian(flag)) {}
  // Written as n <= size_ - pos_ so that a huge n cannot overflow pos_ + n; it relies on pos_
  // never passing size_, which holds only while callers check has() before every read.
  bool has(size_t n) const { return n <= size_ - pos_; }
  size_t pos() const { return pos_; }
  uint8_t u8() { return data_[pos_++]; }
  uint16_t u16() {
    uint16_t a = data_[pos_], b = data_[pos_ + 1];
    pos_ += 2;
    return little_ ? static_cast<uint16_t>(a | (b << 8)) : static_cast<uint16_t>((a << 8) | b);
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      uint32_t byte = data_[pos_ + i];
      v |= little_ ? byte << (8 * i) : byte << (8 * (3 - i));
    }
    pos_ += 4;
    return v;
  }
  std::vector<uint8_t> take(size_t n) {
    std::vector<uint8_t> v(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool little_;
};

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

bool hasFourByteValue(uint8_t type) {
  return type == kTypeUInt32 || type == kTypeInt32 || type == kTypeFloat;
}

// Writes the 3-byte head (tag, type) and then the value in the form its type needs; a type outside
// the six known ones gets the head alone, and decodeClaim reads such a claim back as the head
// alone too.
void encodeClaim(Writer& w, const Claim& c) {
  w.u16(c.tag);
  w.u8(c.type);
  if (hasFourByteValue(c.type)) {
    w.u32(c.number);
  } else if (c.type == kTypeBytes) {
    w.u16(static_cast<uint16_t>(c.bytes.size()));
    w.bytes(c.bytes);
  } else if (c.type == kTypeString) {
    w.u16(static_cast<uint16_t>(c.bytes.size()));
    w.bytes(c.bytes);
    w.u8(0);
  } else if (c.type == kTypeNested) {
    w.u8(c.nestedCount);
    w.u16(static_cast<uint16_t>(c.bytes.size()));
    w.bytes(c.bytes);
  }
}

bool decodeClaim(Reader& r, Claim& c, std::string* error) {
  if (!r.has(3)) return fail(error, "claim head past the end");
  c.tag = r.u16();
  c.type = r.u8();
  if (hasFourByteValue(c.type)) {
    if (!r.has(4)) return fail(error, "claim value past the end");
    c.number = r.u32();
  } else if (c.type == kTypeBytes || c.type == kTypeString) {
    if (!r.has(2)) return fail(error, "claim length past the end");
    size_t n = r.u16();
    // The NUL of a string is counted before reading, so the read of it two steps later stays
    // inside the buffer.
    size_t needed = n + (c.type == kTypeString ? 1 : 0);
    if (!r.has(needed)) return fail(error, "claim value past the end");
    c.bytes = r.take(n);
    if (c.type == kTypeString && r.u8() != 0) return fail(error, "string claim without its NUL");
  } else if (c.type == kTypeNested) {
    // Three bytes: the nested count and the 2-byte length of the nested claim bytes, which are
    // kept as raw bytes and not parsed here.
    if (!r.has(3)) return fail(error, "nested claim head past the end");
    c.nestedCount = r.u8();
    size_t n = r.u16();
    if (!r.has(n)) return fail(error, "nested claims past the end");
    c.bytes = r.take(n);
  }
  return true;
}

}  // namespace

Claim Claim::uint32(uint16_t tag, uint32_t value) {
  Claim c;
  c.tag = tag;
  c.type = kTypeUInt32;
  c.number = value;
  return c;
}

Claim Claim::int32(uint16_t tag, int32_t value) {
  Claim c;
  c.tag = tag;
  c.type = kTypeInt32;
  // The bit pattern is kept and asInt32 casts it back, so -1 travels as FF FF FF FF.
  c.number = static_cast<uint32_t>(value);
  return c;
}

Claim Claim::blob(uint16_t tag, std::vector<uint8_t> value) {
  Claim c;
  c.tag = tag;
  c.type = kTypeBytes;
  c.bytes = std::move(value);
  return c;
}

Claim Claim::text(uint16_t tag, const std::string& value) {
  Claim c;
  c.tag = tag;
  c.type = kTypeString;
  c.bytes.assign(value.begin(), value.end());
  return c;
}

const Claim* findClaim(const ClaimList& claims, uint16_t tag) {
  for (const Claim& c : claims)
    if (c.tag == tag) return &c;
  return nullptr;
}

bool isLittleEndian(uint8_t byteOrderFlag) { return byteOrderFlag == 1; }

std::vector<uint8_t> encodeClaims(const ClaimList& claims, uint8_t byteOrderFlag) {
  Writer w(byteOrderFlag);
  for (const Claim& c : claims) encodeClaim(w, c);
  return std::move(w.result());
}

bool decodeClaims(const uint8_t* bytes, size_t size, size_t count, uint8_t byteOrderFlag,
                  ClaimList& out, std::string* error) {
  // out is cleared first, so on failure it holds the claims read before the bad one.
  out.clear();
  Reader r(bytes, size, byteOrderFlag);
  for (size_t i = 0; i < count; ++i) {
    Claim c;
    if (!decodeClaim(r, c, error)) return false;
    out.push_back(std::move(c));
  }
  // Every byte must belong to a claim: one uint32 claim is seven bytes, so a size of eight with
  // count 1 is refused.
  if (r.pos() != size) return fail(error, "claim list longer than its claims");
  return true;
}

std::vector<uint8_t> encodeToken(const WireToken& token) {
  std::vector<uint8_t> claims = encodeClaims(token.claims, token.byteOrder);
  Writer w(token.byteOrder);
  w.u8(token.byteOrder);
  // L counts the bytes after itself: version, signed flag, count and the 2-byte claim length (5),
  // plus claims and signature. With one uint32 claim and no signature L is 12 and the token is 15
  // bytes on the wire.
  w.u16(static_cast<uint16_t>(5 + claims.size() + token.signature.size()));
  w.u8(token.version);
  w.u8(token.signedFlag);
  w.u8(static_cast<uint8_t>(token.claims.size()));
  w.u16(static_cast<uint16_t>(claims.size()));
  w.bytes(claims);
  w.bytes(token.signature);
  return std::move(w.result());
}

std::vector<uint8_t> signedPortion(const std::vector<uint8_t>& encodedToken) {
  if (encodedToken.size() < 8) return {};
  // The claim-list length sits at offsets 6–7 in the order named by byte 0. The covered bytes run
  // from the version at offset 3 to the end of the claim list, leaving out the byte-order flag, L
  // and the signature. The result is empty if the head or the claim list runs past the end.
  Reader r(encodedToken.data() + 6, 2, encodedToken[0]);
  size_t claimBytes = r.u16();
  size_t end = 8 + claimBytes;
  if (end > encodedToken.size()) return {};
  return std::vector<uint8_t>(encodedToken.begin() + 3, encodedToken.begin() + end);
}

bool decodeToken(const uint8_t* bytes, size_t size, WireToken& out, size_t* consumed,
                 std::string* error) {
  if (size < 8) return fail(error, "shorter than the token head");
  Reader r(bytes, size, bytes[0]);
  out.byteOrder = r.u8();
  size_t total = r.u16();
  out.version = r.u8();
  out.signedFlag = r.u8();
  size_t count = r.u8();
  size_t claimBytes = r.u16();
  // L must hold the 5 head bytes after it plus the claim list, and L + 3 must fit the buffer;
  // whatever L leaves after the claim list is taken as the signature.
  if (total < 5 + claimBytes) return fail(error, "L smaller than the claim list");
  if (total + 3 > size) return fail(error, "L past the end of the message");
  if (!decodeClaims(bytes + 8, claimBytes, count, out.byteOrder, out.claims, error)) return false;
  out.signature.assign(bytes + 8 + claimBytes, bytes + total + 3);
  if (consumed) *consumed = total + 3;
  return true;
}

std::vector<uint8_t> encodePayloadPlaintext(const ClaimList& claims, uint8_t byteOrderFlag) {
  std::vector<uint8_t> body = encodeClaims(claims, byteOrderFlag);
  std::vector<uint8_t> out;
  // The count is one byte and the used length is written low byte first whatever the flag, while
  // the claims themselves follow the flag.
  out.push_back(static_cast<uint8_t>(claims.size()));
  out.push_back(static_cast<uint8_t>(body.size()));
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool decodePayloadPlaintext(const std::vector<uint8_t>& plaintext, uint8_t byteOrderFlag,
                            ClaimList& out, std::string* error) {
  if (plaintext.size() < 3) return fail(error, "payload shorter than its head");
  size_t count = plaintext[0];
  size_t used = plaintext[1] | (static_cast<size_t>(plaintext[2]) << 8);
  // The length must match the bytes after the 3-byte head exactly, so trailing bytes are refused
  // rather than ignored.
  if (used != plaintext.size() - 3) return fail(error, "payload length field disagrees with the plaintext");
  return decodeClaims(plaintext.data() + 3, used, count, byteOrderFlag, out, error);
}

}  // namespace velqor::emulator
