/*
 * Exercises the Utils helpers: splitting, replacing and joining text, hex and base64 conversion,
 * big-endian integer bytes, version parsing and comparison, random identifiers, C-string copying,
 * platform calls and JSON. Each test builds its own Utils and mostly walks a table of inputs and
 * expected outputs. It streams the input into the failure message so a failing row names itself.
 * Two local checks, isLowerHex and isRandomUuid, judge the shape of generated identifiers. The
 * platform test relies on a TempFolder, an environment variable it sets and then removes, and a
 * test_common entry in the module's directory.
 */
#include "common/Utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "common/Constants.h"
#include "tests/support/TempFolder.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;

// True when every character is a lower-case hex digit; an empty string also passes, because
// find_first_not_of then finds nothing.
bool isLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool isRandomUuid(const std::string& text) {
  // Checks the length first, then the four dash positions. Only after that are the 32 digits
  // joined without dashes and tested.
  if (text.size() != 36) return false;
  for (size_t dash : {8u, 13u, 18u, 23u}) {
    if (text[dash] != '-') return false;
  }
  std::string digits = text.substr(0, 8) + text.substr(9, 4) + text.substr(14, 4) + text.substr(19, 4) + text.substr(24);
  // text[14] is the version digit and must be '4'; text[19] is the variant digit and must be one
  // of 8, 9, a or b.
  return isLowerHex(digits) && text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

// Adjacent delimiters yield an empty piece, and a delimiter at either end yields an empty piece at
// that end. Empty text yields one empty piece, and an empty delimiter returns the text whole. In
// "x---y" split at "--", the first match takes dashes 1 and 2, leaving "-y": matches never overlap
// and are found from the left.
TEST(UtilsSplit, PiecesBetweenNonOverlappingDelimitersFromTheLeft) {
  struct Case {
    std::string text, delimiter;
    Strings pieces;
  } cases[] = {
      {"a/b/c", "/", {"a", "b", "c"}},
      {"a//b", "/", {"a", "", "b"}},
      {"a/b/", "/", {"a", "b", ""}},
      {"/a", "/", {"", "a"}},
      {"", "/", {""}},
      {"abc", "abcd", {"abc"}},
      {"abc", "abc", {"", ""}},
      {"x--y", "--", {"x", "y"}},
      {"x---y", "--", {"x", "-y"}},
      {"1.4.6", ".", {"1", "4", "6"}},
      {"no delimiter", "/", {"no delimiter"}},
      {"abc", "", {"abc"}},
  };
  Utils utils;
  for (const Case& c : cases) EXPECT_EQ(utils.split(c.text, c.delimiter), c.pieces) << c.text << " at " << c.delimiter;
}

TEST(UtilsReplaceAndJoin, ReplaceEveryOccurrenceAlsoAtTheEnds) {
  Utils utils;
  EXPECT_EQ(utils.replaceAll("CN=a, CN=b", "CN=", ""), "a, b");
  EXPECT_EQ(utils.replaceAll("CN=a", "CN=", ""), "a");
  // After a replacement the scan resumes past the match, so "aaa" with "aa" becomes "b" plus the
  // last 'a', giving "ba".
  EXPECT_EQ(utils.replaceAll("aaa", "aa", "b"), "ba");
  // Inserted text is not searched again, so replacing "-" by "--" doubles each dash once instead
  // of growing without end.
  EXPECT_EQ(utils.replaceAll("a-b-c", "-", "--"), "a--b--c");
  Strings none;
  Strings three = {"x", "", "z"};
  // Joining an empty list gives ""; empty elements still get their separators on both sides, as in
  // "x, , z".
  EXPECT_EQ(utils.join(none, ","), "");
  EXPECT_EQ(utils.join(three, ", "), "x, , z");
}

TEST(UtilsHex, UpperCaseTextAndSpacedForm) {
  Utils utils;
  const unsigned char bytes[] = {0x00, 0x0F, 0xF0, 0xAB};
  // Only the first `length` bytes are written, two upper-case digits each: 3 bytes of
  // {00,0F,F0,AB} give "000FF0". The spaced form puts a blank after every byte, the last one
  // included.
  EXPECT_EQ(utils.bytesToHex(bytes, 3), "000FF0");
  EXPECT_EQ(utils.bytesToHexSpaced(bytes, 3), "00 0F F0 ");
  EXPECT_EQ(utils.bytesToHex(bytes, 0), "");
  // A negative length, a zero length and a null pointer all give an empty string.
  EXPECT_EQ(utils.bytesToHex(bytes, -1), "");
  EXPECT_EQ(utils.bytesToHexSpaced(bytes, 0), "");
  EXPECT_EQ(utils.bytesToHex(nullptr, 4), "");
}

// Each pair of characters is read as strtol reads base 16, so an odd last character becomes its
// own byte ("abc" gives AB, 0C). Reading stops at the first non-hex character, so "G1" is 00 and
// "1G" is 01. A sign or leading blank is accepted: "-1" is -1 truncated to FF, and " 1" is 01.
TEST(UtilsHexToBytes, TwoCharactersAtATimeAsStrtolReadsThem) {
  struct Case {
    std::string hex;
    Bytes bytes;
  } cases[] = {
      {"", {}},
      {"0a0B", {0x0A, 0x0B}},
      {"abc", {0xAB, 0x0C}},
      {"FF", {0xFF}},
      {"G1", {0x00}},
      {"1G", {0x01}},
      {"-1", {0xFF}},
      {" 1", {0x01}},
      {"7", {0x07}},
      {"00ff10", {0x00, 0xFF, 0x10}},
  };
  Utils utils;
  for (Case& c : cases) EXPECT_EQ(utils.hexToBytes(c.hex), c.bytes) << "'" << c.hex << "'";
}

TEST(UtilsHexToBytes, RoundTripsWithBytesToHex) {
  Utils utils;
  Bytes all(256);
  // All 256 byte values must survive bytesToHex followed by hexToBytes unchanged.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  std::string hex = utils.bytesToHex(all.data(), 256);
  EXPECT_EQ(utils.hexToBytes(hex), all);
}

// Missing padding is tolerated, so "TWE" decodes like "TWE=", and a single leftover character
// yields nothing. Decoding stops at the first blank, '=' or other foreign character. For "+_" the
// URL-safe alphabet is chosen, where '+' is 255 and '_' is 63. The byte is then (255<<2 | 63>>4) &
// 0xFF = 0x3FF & 0xFF = FF.
TEST(UtilsBase64, DecodingTable) {
  struct Case {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"", {}},
      {"TWFu", {0x4D, 0x61, 0x6E}},
      {"TWE=", {0x4D, 0x61}},
      {"TWE", {0x4D, 0x61}},
      {"TQ==", {0x4D}},
      {"TQ", {0x4D}},
      {"T", {}},
      {"TWFuTQ", {0x4D, 0x61, 0x6E, 0x4D}},
      {"TW Fu", {0x4D}},             // a blank ends the text
      {"TWFu\nTWFu", {0x4D, 0x61, 0x6E}},  // so does a line break
      {"TQ==TWFu", {0x4D}},          // nothing after the first '=' is read
      {"TWFu!TWFu", {0x4D, 0x61, 0x6E}},
      {"+/+/", {0xFB, 0xFF, 0xBF}},  // standard alphabet
      {"-_-_", {0xFB, 0xFF, 0xBF}},  // '-' or '_' selects the URL-safe alphabet
      {"+_", {0xFF}},                // ... also when '+' or '/' are present: '+' is then not in it (255)
  };
  Utils utils;
  for (const Case& c : cases) EXPECT_EQ(utils.base64Decode(c.text), c.bytes) << "'" << c.text << "'";
  // A null text decodes to no bytes.
  EXPECT_TRUE(utils.base64Decode(nullptr).empty());
}

TEST(UtilsBase64, DecodesWhatOpenSslStyleEncodingProduces) {
  Utils utils;
  // "any carnal pleasure." in both alphabets, and a DER-looking prefix that starts with 'M'.
  EXPECT_EQ(utils.base64Decode("YW55IGNhcm5hbCBwbGVhc3VyZS4="),
            Bytes({'a', 'n', 'y', ' ', 'c', 'a', 'r', 'n', 'a', 'l', ' ', 'p', 'l', 'e', 'a', 's', 'u', 'r', 'e', '.'}));
  EXPECT_EQ(utils.base64Decode("MIIB"), Bytes({0x30, 0x82, 0x01}));
  // '_'=63, '-'=62, '8'=60 give bytes 252|3 = FF and (14<<4)|15 = EF. The standard-alphabet "/+8"
  // has the same values, so each text picks its own alphabet and both decode alike.
  EXPECT_EQ(utils.base64Decode("_-8"), Bytes({0xFF, 0xEF}));
  EXPECT_EQ(utils.base64Decode("/+8"), Bytes({0xFF, 0xEF}));
}

TEST(UtilsBase64, ExplicitAlphabetAndForeignCharacters) {
  Utils utils;
  // Characters outside the alphabet count as 255; each byte is computed in 8 bits.
  EXPECT_EQ(utils.base64DecodeWithAlphabet("-_-_", BASE64_CHARS), Bytes({0xFF, 0xFF, 0xBF}));
  EXPECT_EQ(utils.base64DecodeWithAlphabet("+/+/", BASE64_URL_CHARS), Bytes({0xFF, 0xFF, 0xBF}));
  EXPECT_TRUE(utils.base64DecodeWithAlphabet(nullptr, BASE64_CHARS).empty());
}

// The low `length` bytes are written most significant first, so 0xABCDEF with length 2 gives CD
// EF. In these cases -5 comes back as zeros, and a zero or negative length gives an empty result.
TEST(UtilsIntToBytes, BigEndianWithHighBytesDropped) {
  struct Case {
    int value, length;
    Bytes bytes;
  } cases[] = {
      {0x1234, 2, {0x12, 0x34}}, {0xABCDEF, 2, {0xCD, 0xEF}}, {5, 4, {0, 0, 0, 5}},
      {-5, 2, {0, 0}},           {7, 0, {}},                   {0x7FFFFFFF, 4, {0x7F, 0xFF, 0xFF, 0xFF}},
      {1, -3, {}},
  };
  Utils utils;
  for (const Case& c : cases) EXPECT_EQ(utils.intToBytes(c.value, c.length), c.bytes) << c.value << "/" << c.length;
}

// Each dot-separated piece is read as a leading integer: "2.x" gives 2,0 and "10b" gives 10. A
// trailing dot adds nothing, and a sign or leading blank is accepted. Any piece outside the int
// range empties the whole result.
TEST(UtilsVersion, SplitAsLineReadsWithDot) {
  struct Case {
    std::string text;
    std::vector<int> parts;
  } cases[] = {
      {"1.4.6", {1, 4, 6}}, {"1..2", {1, 0, 2}}, {"2.x", {2, 0}}, {"1.2.", {1, 2}}, {"", {}}, {"10b", {10}},
      {" +3.-4", {3, -4}}, {"2147483647.-2147483648", {2147483647, INT32_MIN}},
      // Out of range (version texts come from tokens): unreadable, never a wrapped-around number.
      {"2147483648.1", {}}, {"1.4.99999999999999999999", {}}, {"1.-2147483649", {}},
  };
  Utils utils;
  for (Case& c : cases) EXPECT_EQ(utils.splitVersion(c.text), c.parts) << c.text;
}

// Each pair is checked both ways round, so the comparison must be antisymmetric. Missing trailing
// parts count as zero, which makes "1.4" equal "1.4.0" and "" equal "0". Parts compare as numbers,
// so "2" is below "10". A version with an out-of-range part parses to nothing and so ranks below
// "1.4.6".
TEST(UtilsVersion, CompareTable) {
  struct Case {
    std::string a, b;
    int expected;
  } cases[] = {
      {"1.4.6", "1.4.10", -1}, {"1.5", "1.4.9", 1}, {"1.4", "1.4.0", 0}, {"", "0", 0},
      {"1.4.0.1", "1.4", 1},   {"2", "10", -1},     {"4.0.2.1", "4.0.2.1", 0}, {"1.-1", "1.0", -1},
      {"1.99999999999", "1.4.6", -1}, {"4294967297.1", "1.4.5", -1},
  };
  Utils utils;
  for (Case& c : cases) {
    EXPECT_EQ(utils.compareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(utils.compareVersion(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

// Each of 100 generated UUIDs must have the version-4 shape, and all must be distinct. generateId
// returns lower-case hex of the requested length: 0 gives "", and 40 is capped at 32.
TEST(UtilsIdentifiers, UuidShapeAndIdLength) {
  Utils utils;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string uuid = utils.generateUUID();
    ASSERT_TRUE(isRandomUuid(uuid)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 100u);
  std::string id = utils.generateId(32);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(isLowerHex(id)) << id;
  EXPECT_EQ(utils.generateId(12).size(), 12u);
  EXPECT_EQ(utils.generateId(0), "");
  EXPECT_EQ(utils.generateId(40).size(), 32u);
}

// Each accepted source replaces *target with a new[] copy, while an empty or null source leaves
// the old text in place. The test owns the final buffer and releases it with delete[].
TEST(UtilsCopyString, ReplacesTheTargetUnlessTheSourceIsEmpty) {
  Utils utils;
  char* target = nullptr;
  utils.copyString(&target, "first");
  ASSERT_NE(target, nullptr);
  EXPECT_STREQ(target, "first");
  utils.copyString(&target, "");
  EXPECT_STREQ(target, "first");
  utils.copyString(&target, nullptr);
  EXPECT_STREQ(target, "first");
  utils.copyString(&target, "second, longer");
  EXPECT_STREQ(target, "second, longer");
  delete[] target;
}

TEST(UtilsPlatform, FilesEnvironmentClockAndFolders) {
  Utils utils;
  tests::TempFolder folder;
  // fileExists is false for null, empty and missing paths and true for an existing directory.
  EXPECT_FALSE(utils.fileExists(nullptr));
  EXPECT_FALSE(utils.fileExists(""));
  EXPECT_TRUE(utils.fileExists(folder.path().c_str()));
  EXPECT_FALSE(utils.fileExists((folder.path() + "/absent").c_str()));

  std::string name = "VELQOR_UTILS_TEST_VARIABLE";
  ::setenv(name.c_str(), "value", 1);
  EXPECT_EQ(utils.getEnv(name), "value");
  ::unsetenv(name.c_str());
  // Once the variable is removed, getEnv gives "" rather than failing.
  EXPECT_EQ(utils.getEnv(name), "");

  int64_t before = utils.currentTimeMillis();
  utils.sleepMs(20);
  int64_t after = utils.currentTimeMillis();
  // The 19 ms bound allows one millisecond of rounding in the millisecond clock around a 20 ms
  // sleep.
  EXPECT_GE(after - before, 19);
  EXPECT_GT(before, 1600000000000LL);
  EXPECT_EQ(utils.getProcessId(), static_cast<uint32_t>(::getpid()));

  std::string directory = utils.getModuleDirectory();
  EXPECT_FALSE(directory.empty());
  // The module directory must hold the test_common entry, which ties it to the folder of the
  // running test binary.
  EXPECT_TRUE(utils.fileExists((directory + "/test_common").c_str()));

  EXPECT_STREQ(utils.whitespace(), " \t\n\r\f\v");

  unsigned char secret[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // zeroMemory must clear exactly the given count of bytes.
  utils.zeroMemory(secret, sizeof secret);
  EXPECT_EQ(Bytes(secret, secret + 8), Bytes(8, 0));
}

TEST(UtilsJson, ParsesAndWritesWithDefaultSettings) {
  Utils utils;
  Json::Value root;
  EXPECT_TRUE(utils.parseJson(root, "{\"status\": 0, \"list\": [\"a\"]}"));
  EXPECT_EQ(root["status"].asInt(), 0);
  EXPECT_EQ(root["list"][0].asString(), "a");
  Json::Value untouched("keep");
  // A null text returns false and leaves the target value as it was.
  EXPECT_FALSE(utils.parseJson(untouched, nullptr));
  EXPECT_EQ(untouched.asString(), "keep");
  Json::Value broken;
  EXPECT_FALSE(utils.parseJson(broken, "{\"open\": "));
  Json::Value deep;
  std::string nested(5000, '[');
  // Input 5000 levels deep must make parseJson report failure instead of letting an exception
  // escape.
  EXPECT_FALSE(utils.parseJson(deep, nested.c_str())) << "too deep: refused, not thrown";
  Json::Value object;
  object["a"] = 1;
  // Output follows the styled-writer defaults: tab indentation and " : " between key and value.
  EXPECT_EQ(utils.jsonToString(object), "{\n\t\"a\" : 1\n}");
}

}  // namespace
