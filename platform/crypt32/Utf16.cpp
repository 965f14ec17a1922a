/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. nextCodePoint decodes UTF-8,
 * and utf8ToUtf16 writes the result as one unit or a surrogate pair. utf16ToUtf8 joins surrogate
 * pairs and writes one to four bytes. Ill-formed input becomes U+FFFD.
 */
#include "platform/crypt32/Utf16.h"

#include <cstdint>

namespace platform::crypt32 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i; ill-formed sequences give U+FFFD.
char32_t nextCodePoint(const std::string& text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t lead = byte(i++);
  if (lead < 0x80) return lead;
  // A continuation byte (10xxxxxx) or a byte of 0xF8 or above as lead gives -1, and only that one
  // byte is consumed.
  int extra = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
  if (extra < 0) return kReplacement;
  // Keeps the lead's payload bits: with extra 1 the mask is 0x1F, so C3 A9 gives 3, then (3 << 6)
  // | 0x29 = U+00E9.
  char32_t cp = lead & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // A missing or wrong continuation byte is not consumed, so the next call decodes it afresh.
    if (i >= text.size() || (byte(i) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (byte(i++) & 0x3F);
  }
  static const char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 gives 0, below the 0x80 minimum), values past U+10FFFF and
  // surrogates.
  if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

}  // namespace

std::u16string utf8ToUtf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = nextCodePoint(text, i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose top ten bits 0x3D and low ten bits 0x200 give D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace platform::crypt32
