/*
 * Checks the claim and token wire codec against fixed bytes and through round trips. A byte-order
 * flag of 1 means little-endian and any other value means big-endian, except for the payload
 * plaintext's length, which is little-endian whatever the flag. A claim is a two-byte tag, a type
 * byte and a value; a token adds an eight-byte head and, when signed, a signature. Malformed heads
 * and claim lists must be refused with a reason.
 */
#include <gtest/gtest.h>

#include "tests/emulator/ClaimCodec.h"

namespace velqor::emulator {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(EmulatorClaimCodec, UnsignedClaimInBothByteOrders) {
  // Tag 6, type byte 00 and a four-byte value give seven bytes. Only the multi-byte fields flip
  // with the order.
  ClaimList claims{Claim::uint32(6, 1)};
  EXPECT_EQ(encodeClaims(claims, 0), (Bytes{0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(encodeClaims(claims, 1), (Bytes{0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
  // Any flag other than 1 is big-endian.
  EXPECT_EQ(encodeClaims(claims, 7), encodeClaims(claims, 0));
}

// Tag, type 60, a two-byte length of 3 and then "abc" with its NUL: the length counts the
// characters but not the NUL.
TEST(EmulatorClaimCodec, StringClaimIsNineBytesWithItsNul) {
  Bytes big = encodeClaims({Claim::text(2, "abc")}, 0);
  EXPECT_EQ(big, (Bytes{0x00, 0x02, 0x60, 0x00, 0x03, 'a', 'b', 'c', 0x00}));
  Bytes little = encodeClaims({Claim::text(2, "abc")}, 1);
  EXPECT_EQ(little, (Bytes{0x02, 0x00, 0x60, 0x03, 0x00, 'a', 'b', 'c', 0x00}));
}

TEST(EmulatorClaimCodec, FixedBytesDecodeToTheSameClaims) {
  for (uint8_t order : {uint8_t{0}, uint8_t{1}}) {
    // The same two claims as in the tests above, laid end to end in each byte order.
    Bytes wire = order ? Bytes{0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x60, 0x03, 0x00, 'a', 'b', 'c', 0}
                       : Bytes{0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x60, 0x00, 0x03, 'a', 'b', 'c', 0};
    ClaimList out;
    ASSERT_TRUE(decodeClaims(wire.data(), wire.size(), 2, order, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].tag, 6);
    EXPECT_EQ(out[0].number, 1u);
    EXPECT_EQ(out[1].asText(), "abc");
  }
}

// One claim of each kind. The float keeps its raw bits in number, and the nested claim holds an
// already encoded little-endian list plus its count. The unknown type 7 and the empty blob test
// zero-length values.
ClaimList everyType() {
  Claim f;
  f.tag = 300;
  f.type = kTypeFloat;
  f.number = 0x01020304;
  Claim nested;
  nested.tag = 301;
  nested.type = kTypeNested;
  nested.nestedCount = 1;
  nested.bytes = encodeClaims({Claim::uint32(5, 9)}, 1);
  Claim bare;
  bare.tag = 302;
  bare.type = 7;  // unknown type: no value bytes
  return {Claim::uint32(1, 0xDEADBEEF), Claim::int32(41, -5), Claim::blob(10, Bytes(300, 0xAB)),
          Claim::text(7, "0f8fad5b-d9cb-469f-a165-70867728950e"), f, nested, bare, Claim::blob(9, {})};
}

TEST(EmulatorClaimCodec, TokenRoundTripsInBothOrders) {
  for (uint8_t order : {uint8_t{0}, uint8_t{1}}) {
    WireToken t;
    t.byteOrder = order;
    t.signedFlag = 2;
    t.claims = everyType();
    t.signature = Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};
    Bytes wire = encodeToken(t);
    size_t claimBytes = encodeClaims(t.claims, order).size();
    // The wire size is the eight-byte head, then the claims, then the signature, with nothing
    // between them.
    ASSERT_EQ(wire.size(), 8 + claimBytes + t.signature.size());
    WireToken back;
    size_t consumed = 0;
    ASSERT_TRUE(decodeToken(wire.data(), wire.size(), back, &consumed));
    EXPECT_EQ(consumed, wire.size());
    EXPECT_EQ(back.signedFlag, 2);
    EXPECT_EQ(back.signature, t.signature);
    ASSERT_EQ(back.claims.size(), t.claims.size());
    for (size_t i = 0; i < t.claims.size(); ++i) {
      EXPECT_EQ(back.claims[i].tag, t.claims[i].tag);
      EXPECT_EQ(back.claims[i].type, t.claims[i].type);
      EXPECT_EQ(back.claims[i].number, t.claims[i].number);
      EXPECT_EQ(back.claims[i].bytes, t.claims[i].bytes);
      EXPECT_EQ(back.claims[i].nestedCount, t.claims[i].nestedCount);
    }
    // The signed portion starts at the version byte, offset 3, and ends with the last claim,
    // leaving out the flag, L and the signature.
    EXPECT_EQ(signedPortion(wire), Bytes(wire.begin() + 3, wire.begin() + 8 + claimBytes));
  }
}

TEST(EmulatorClaimCodec, HeadFieldsOfAnUnsignedToken) {
  WireToken t;
  t.byteOrder = 0;
  t.claims = {Claim::uint32(6, 1)};
  Bytes wire = encodeToken(t);
  // flag, L = T + 5 = 12, version 1, unsigned, one claim, T = 7.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), (Bytes{0x00, 0x00, 0x0C, 0x01, 0x00, 0x01, 0x00, 0x07}));
}

TEST(EmulatorClaimCodec, RepeatedTagFindsTheFirst) {
  ClaimList claims{Claim::uint32(5, 1), Claim::uint32(5, 2)};
  EXPECT_EQ(findClaim(claims, 5)->number, 1u);
  EXPECT_EQ(findClaim(claims, 6), nullptr);
}

// The plaintext starts with byte 1, then the length of everything after the three-byte head, low
// byte first. For example, used = 0x013A would be stored as 3A 01.
TEST(EmulatorClaimCodec, PayloadLengthIsLittleEndianWhateverTheOrder) {
  ClaimList payload{Claim::blob(123, Bytes(300, 1))};
  Bytes plain = encodePayloadPlaintext(payload, 0);
  size_t used = plain.size() - 3;
  EXPECT_EQ(plain[0], 1);
  EXPECT_EQ(plain[1], used & 0xFF);
  EXPECT_EQ(plain[2], used >> 8);
  ClaimList back;
  ASSERT_TRUE(decodePayloadPlaintext(plain, 0, back));
  EXPECT_EQ(back[0].bytes.size(), 300u);
  // Flipping the low bit makes the stored length differ from the actual one by one, which must
  // fail the decode.
  plain[1] ^= 1;  // length field that disagrees with the plaintext
  EXPECT_FALSE(decodePayloadPlaintext(plain, 0, back));
}

struct MalformedCase {
  const char* name;
  Bytes bytes;
};

class EmulatorClaimCodecMalformed : public ::testing::TestWithParam<MalformedCase> {};

// Every case must fail and fill in a non-empty reason.
TEST_P(EmulatorClaimCodecMalformed, IsRefused) {
  const Bytes& b = GetParam().bytes;
  WireToken t;
  std::string why;
  EXPECT_FALSE(decodeToken(b.data(), b.size(), t, nullptr, &why));
  EXPECT_FALSE(why.empty());
}

// All cases use flag 1, so L and T are little-endian. Each one breaks a single rule: L beyond the
// buffer, L smaller than T, a claim count that differs from the claims in T, a value that runs
// past the claim list, or a string without its NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorClaimCodecMalformed,
    ::testing::Values(
        MalformedCase{"short_head", {0x01, 0x05, 0x00}},
        MalformedCase{"L_past_end", {0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        MalformedCase{"L_below_T", {0x01, 0x05, 0x00, 0x01, 0x00, 0x01, 0x07, 0x00, 0x06, 0x00, 0x00, 1, 0, 0, 0}},
        MalformedCase{"count_too_large", {0x01, 0x0C, 0x00, 0x01, 0x00, 0x02, 0x07, 0x00, 0x06, 0x00, 0x00, 1, 0, 0, 0}},
        MalformedCase{"count_too_small", {0x01, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x07, 0x00, 0x06, 0x00, 0x00, 1, 0, 0, 0}},
        MalformedCase{"value_past_claim_list", {0x01, 0x0A, 0x00, 0x01, 0x00, 0x01, 0x05, 0x00, 0x06, 0x00, 0x40, 0xFF, 0x00}},
        MalformedCase{"string_without_nul", {0x01, 0x0B, 0x00, 0x01, 0x00, 0x01, 0x06, 0x00, 0x02, 0x00, 0x60, 0x01, 0x00, 'a', 'b'}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velqor::emulator
