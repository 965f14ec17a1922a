/*
 * Pins down how DerReader parses. derReadTlv is run on single elements from a parameterized table,
 * derChildren walks the content of a constructed element, and the tests also cover derReadUInt,
 * derIntegerBytes, der::isOid and der::isContextConstructed. The table records leniencies the
 * reader keeps, such as non-minimal long-form lengths and reading the indefinite form as empty
 * content, so any change to them fails a case.
 */
#include <gtest/gtest.h>

#include "crypto/der/DerReader.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using tests::Bytes;
using tests::fromHex;

// One table row: name becomes the test name, and tag and the two lengths are checked only when ok
// is true.
struct TlvCase {
  const char* name;
  const char* hex;
  bool ok;
  uint8_t tag;
  size_t contentLength;
  size_t totalLength;
};

class DerReadTlvTest : public ::testing::TestWithParam<TlvCase> {};

TEST_P(DerReadTlvTest, ReadsOrRefuses) {
  const TlvCase& c = GetParam();
  const Bytes bytes = fromHex(c.hex);
  DerElement element;
  element.tag = 0x77;
  ASSERT_EQ(derReadTlv(bytes.data(), bytes.size(), element), c.ok);
  if (!c.ok) {
    EXPECT_EQ(element.tag, 0x77) << "a failed read leaves the output alone";
    return;
  }
  EXPECT_EQ(element.tag, c.tag);
  EXPECT_EQ(element.contentLength, c.contentLength);
  EXPECT_EQ(element.totalLength, c.totalLength);
  // content must point just past the header, whose size is totalLength minus contentLength; "30 81
  // 02 05 00" has a 3-byte header.
  EXPECT_EQ(element.content, bytes.data() + (c.totalLength - c.contentLength));
}

// At most four length octets are accepted, and the content must fit in the input: "30 84 FF FF FF
// FF 00" claims about 4 GiB with one byte left.
INSTANTIATE_TEST_SUITE_P(
    Cases, DerReadTlvTest,
    ::testing::Values(TlvCase{"short_form", "04 03 01 02 03", true, 0x04, 3, 5},
                      TlvCase{"empty_content", "05 00", true, 0x05, 0, 2},
                      TlvCase{"trailing_bytes_ignored", "02 01 07 FF FF", true, 0x02, 1, 3},
                      TlvCase{"long_form_one_octet", "30 81 02 05 00", true, 0x30, 2, 5},
                      TlvCase{"long_form_two_octets", "30 82 00 02 05 00", true, 0x30, 2, 6},
                      TlvCase{"non_minimal_long_form_accepted", "30 84 00 00 00 01 00", true, 0x30, 1, 7},
                      TlvCase{"indefinite_form_reads_empty", "30 80 00 00", true, 0x30, 0, 2},
                      TlvCase{"one_byte", "30", false, 0, 0, 0},
                      TlvCase{"nothing", "", false, 0, 0, 0},
                      TlvCase{"content_beyond_input", "04 05 01 02", false, 0, 0, 0},
                      TlvCase{"length_octets_beyond_input", "30 82 01", false, 0, 0, 0},
                      TlvCase{"five_length_octets", "30 85 00 00 00 00 01 00", false, 0, 0, 0},
                      TlvCase{"huge_length", "30 84 FF FF FF FF 00", false, 0, 0, 0}),
    [](const ::testing::TestParamInfo<TlvCase>& info) { return std::string(info.param.name); });

DerElement readWhole(const Bytes& bytes) {
  DerElement element;
  EXPECT_TRUE(derReadTlv(bytes.data(), bytes.size(), element));
  return element;
}

TEST(DerChildren, ReadsSiblingsInOrder) {
  const Bytes bytes = fromHex("30 08 02 01 05 04 00 06 01 2A");
  const auto children = derChildren(readWhole(bytes));
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].tag, 0x02);
  EXPECT_EQ(children[1].tag, 0x04);
  EXPECT_EQ(children[2].tag, 0x06);
  EXPECT_EQ(children[2].content[0], 0x2A);
}

TEST(DerChildren, StopsAtFirstBadElementAndDropsTheRest) {
  // The second child claims 9 bytes where only 4 remain; the valid third is never reached.
  const Bytes bytes = fromHex("30 09 02 01 05 04 09 01 02 05 00");
  const auto children = derChildren(readWhole(bytes));
  // derChildren reports no error, only a shorter list, so the count is the only sign of damage.
  ASSERT_EQ(children.size(), 1u);
}

TEST(DerChildren, ChildCannotReachPastItsParent) {
  // Parent content is 3 bytes; the child claims 3 content bytes that lie outside the parent.
  const Bytes bytes = fromHex("30 03 04 03 01 02 03");
  DerElement parent = readWhole(bytes);
  // The parent's content is just "04 03 01", so the child's length runs past it even though the
  // bytes exist in the input.
  EXPECT_TRUE(derChildren(parent).empty());
}

TEST(DerChildren, SingleTrailingByteIgnored) {
  // The parent content "05 00 FF" leaves one byte, too short for a header, after the NULL; that
  // byte is skipped and the NULL is kept.
  const Bytes bytes = fromHex("30 03 05 00 FF");
  EXPECT_EQ(derChildren(readWhole(bytes)).size(), 1u);
}

TEST(DerReadUInt, ReadsOneToEightBytes) {
  struct Case {
    const char* hex;
    bool ok;
    uint64_t value;
  };
  // Content is read as an unsigned big-endian number of one to eight bytes, so "08 00" gives 2048;
  // nine bytes, empty content or a non-INTEGER tag fail and leave value at 12345.
  for (const Case& c : {Case{"02 01 00", true, 0}, Case{"02 02 08 00", true, 2048},
                        Case{"02 08 FF FF FF FF FF FF FF FF", true, UINT64_MAX},
                        Case{"02 01 FF", true, 255},  // sign not interpreted
                        Case{"02 09 00 01 02 03 04 05 06 07 08", false, 0}, Case{"02 00", false, 0},
                        Case{"04 01 05", false, 0}}) {
    const Bytes bytes = fromHex(c.hex);
    uint64_t value = 12345;
    EXPECT_EQ(derReadUInt(readWhole(bytes), value), c.ok) << c.hex;
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.hex;
  }
}

TEST(DerIntegerBytes, DropsOneLeadingZero) {
  // Only one leading zero is removed, so "00 00 01" keeps "00 01" and a lone "00" stays; empty
  // content or a non-INTEGER tag gives nothing.
  EXPECT_EQ(derIntegerBytes(readWhole(fromHex("02 03 00 8F 01"))), fromHex("8F 01"));
  EXPECT_EQ(derIntegerBytes(readWhole(fromHex("02 03 00 00 01"))), fromHex("00 01"));
  EXPECT_EQ(derIntegerBytes(readWhole(fromHex("02 01 00"))), fromHex("00"));
  EXPECT_EQ(derIntegerBytes(readWhole(fromHex("02 02 7F 01"))), fromHex("7F 01"));
  EXPECT_TRUE(derIntegerBytes(readWhole(fromHex("02 00"))).empty());
  EXPECT_TRUE(derIntegerBytes(readWhole(fromHex("04 02 00 01"))).empty());
}

TEST(DerHelpers, OidMatchIsExact) {
  const unsigned char sha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
  EXPECT_TRUE(der::isOid(readWhole(fromHex("06 05 2B 0E 03 02 1A")), sha1));
  // The tag must be 0x06 and the content must equal the OID byte for byte, so a longer OID with
  // the same prefix does not match.
  EXPECT_FALSE(der::isOid(readWhole(fromHex("06 06 2B 0E 03 02 1A 00")), sha1));
  EXPECT_FALSE(der::isOid(readWhole(fromHex("04 05 2B 0E 03 02 1A")), sha1));
}

TEST(DerHelpers, ContextConstructedIgnoresTagNumber) {
  // Any context-specific constructed tag matches: 0xA0 and 0xA3 do, while primitive 0x80 and
  // universal 0x30 do not.
  EXPECT_TRUE(der::isContextConstructed(readWhole(fromHex("A0 00"))));
  EXPECT_TRUE(der::isContextConstructed(readWhole(fromHex("A3 00"))));
  EXPECT_FALSE(der::isContextConstructed(readWhole(fromHex("80 00"))));
  EXPECT_FALSE(der::isContextConstructed(readWhole(fromHex("30 00"))));
}

}  // namespace
