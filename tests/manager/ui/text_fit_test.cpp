// Shortening a label: "@" escapes and cuts on whole UTF-8 characters.
#include <gtest/gtest.h>

#include <string>

#include "manager/ui/LiteralText.h"
#include "manager/ui/TextFit.h"

using manager::ui::literalLabel;
using manager::ui::fitText;

namespace {

// 10 pixels per character; an "@@" pair draws as one character.
int measure(const std::string& label) {
  int characters = 0;
  for (size_t i = 0; i < label.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so each multi-byte character counts
    // once: "\xC3\xA9t" is two characters, 20 pixels.
    if ((c & 0xC0) == 0x80) continue;
    // An escaped pair counts as one character, so "a@@b" measures 30; a lone or final '@' counts
    // alone.
    if (c == '@' && i + 1 < label.size() && label[i + 1] == '@') ++i;
    ++characters;
  }
  return characters * 10;
}

struct FitCase {
  const char* text;
  int maxWidth;
  const char* expectLabel;
  bool expectShortened;
};

class FitTextTest : public testing::TestWithParam<FitCase> {};

TEST_P(FitTextTest, CutsOnWholeCharacters) {
  FitCase c = GetParam();
  auto fitted = fitText(c.text, c.maxWidth, measure);
  EXPECT_EQ(fitted.label, c.expectLabel) << c.text;
  EXPECT_EQ(fitted.shortened, c.expectShortened) << c.text;
  // The bound never falls below 30 because "..." alone measures 30, as in the 20-pixel case.
  EXPECT_LE(fitted.width, c.maxWidth < 30 ? 30 : c.maxWidth) << c.text;
}

// Trace "ab@cdef" at 60: the '@' is escaped to "@@", and "ab@@..." counts a, b, the pair and three
// dots, six characters, 60 pixels.
INSTANTIATE_TEST_SUITE_P(
    Table, FitTextTest,
    testing::Values(FitCase{"Token", 100, "Token", false},
                    FitCase{"a@b", 30, "a@@b", false},
                    FitCase{"My Office Token", 80, "My Of...", true},
                    FitCase{"ab@@cde", 60, "ab@@...", true},  // each '@' one character
                    FitCase{"ab@cdef", 60, "ab@@...", true},
                    FitCase{"\xC3\xA9t\xC3\xA9 cl\xC3\xA9", 60, "\xC3\xA9t\xC3\xA9...", true},
                    FitCase{"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x97\xA5\xE6\x9C\xAC", 50, "\xE6\x97\xA5\xE6\x9C\xAC...",
                            true},
                    FitCase{"abcdef", 20, "...", true}));

TEST(FitTextTest, EscapesEveryAtSign) { EXPECT_EQ(literalLabel("@a@@"), "@@a@@@@"); }

TEST(FitTextTest, StrayByteIsItsOwnCharacter) {
  // 0xFF is no continuation byte, so measure counts it alone: "ab\xFF..." is six characters, 60
  // pixels.
  auto fitted = fitText(std::string("ab\xFF" "cdef"), 60, measure);
  EXPECT_EQ(fitted.label, std::string("ab\xFF..."));
}

}  // namespace
