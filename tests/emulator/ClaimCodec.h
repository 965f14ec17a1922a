// The token's own reading and writing of claims tokens. Deliberately separate
// from the host's container code: a misunderstanding of the wire format must
// show up as a disagreement between the two, not be shared by both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velqor::emulator {

// Claim value types as they travel on the wire.
enum ClaimType : uint8_t {
  kTypeUInt32 = 0,
  kTypeInt32 = 32,
  kTypeBytes = 64,
  kTypeString = 96,
  kTypeFloat = 224,
  kTypeNested = 240,
};

struct Claim {
  uint16_t tag = 0;
  uint8_t type = kTypeUInt32;
  uint32_t number = 0;          // types 0, 32, 224 (224: the four bytes as read)
  std::vector<uint8_t> bytes;   // types 64, 96 (96: without the NUL), 240 (the nested claim bytes)
  uint8_t nestedCount = 0;      // type 240

  static Claim uint32(uint16_t tag, uint32_t value);
  static Claim int32(uint16_t tag, int32_t value);
  static Claim blob(uint16_t tag, std::vector<uint8_t> value);
  static Claim text(uint16_t tag, const std::string& value);

  std::string asText() const { return std::string(bytes.begin(), bytes.end()); }
  int32_t asInt32() const { return static_cast<int32_t>(number); }
};

using ClaimList = std::vector<Claim>;

// First claim with the tag, or null (a repeated tag yields its first occurrence).
const Claim* findClaim(const ClaimList& claims, uint16_t tag);

// Byte-order flag: 1 little-endian, any other value big-endian.
bool isLittleEndian(uint8_t byteOrderFlag);

std::vector<uint8_t> encodeClaims(const ClaimList& claims, uint8_t byteOrderFlag);
// Reads exactly `count` claims that must fill `bytes` without running past its end.
// On failure returns false and says why in `error`.
bool decodeClaims(const uint8_t* bytes, size_t size, size_t count, uint8_t byteOrderFlag,
                  ClaimList& out, std::string* error = nullptr);

// One claims token as it travels: 8-byte head, claim list, optional signature.
struct WireToken {
  uint8_t byteOrder = 0;
  uint8_t version = 1;
  uint8_t signedFlag = 0;  // 2 signed, 0 unsigned
  ClaimList claims;
  std::vector<uint8_t> signature;  // DER ECDSA, empty when absent
};

// The bytes from offset 3 up to the end of the claim list: what a signature covers.
std::vector<uint8_t> signedPortion(const std::vector<uint8_t>& encodedToken);

std::vector<uint8_t> encodeToken(const WireToken& token);
// Parses one token from the start of `bytes`; `consumed` receives L + 3, the token's
// length on the wire. Any length or count that does not fit the bytes is refused.
bool decodeToken(const uint8_t* bytes, size_t size, WireToken& out, size_t* consumed = nullptr,
                 std::string* error = nullptr);

// Plaintext of an encrypted payload: count, used length (always little-endian), claims.
std::vector<uint8_t> encodePayloadPlaintext(const ClaimList& claims, uint8_t byteOrderFlag);
bool decodePayloadPlaintext(const std::vector<uint8_t>& plaintext, uint8_t byteOrderFlag,
                            ClaimList& out, std::string* error = nullptr);

}  // namespace velqor::emulator
