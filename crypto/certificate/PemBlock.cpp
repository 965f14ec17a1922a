/*
 * Finds the first PEM block in a byte buffer and base64-decodes its body. decodeFirstPemBlock
 * locates the BEGIN and END markers by plain text search and passes only the bytes between them to
 * decodeBody, which does the strict decoding.
 */
#include "crypto/certificate/PemBlock.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kBegin = "-----BEGIN";
constexpr std::string_view kEnd = "-----END";
constexpr std::string_view kDashes = "-----";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Strict decoding: padding only at the end, no leftover single character.
bool decodeBody(std::string_view body, std::vector<unsigned char>& out) {
  unsigned accumulator = 0;
  int bits = 0;
  size_t symbols = 0;
  size_t padding = 0;
  for (char c : body) {
    if (isBlank(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int value = base64Value(c);
    if (value < 0 || padding > 0) return false;
    ++symbols;
    // Six bits per symbol; each time eight are gathered the top byte is emitted, so "TWE=" gives
    // 18 bits and two bytes.
    accumulator = (accumulator << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((accumulator >> bits) & 0xFF));
    }
  }
  // A lone symbol in the last group holds six bits, not a byte, so "TWFuT" (5 symbols) is refused.
  // With padding, symbols and '=' must fill whole groups of four.
  if (symbols % 4 == 1 || padding > 2) return false;
  if (padding > 0 && (symbols + padding) % 4 != 0) return false;
  return !out.empty();
}

}  // namespace

std::vector<unsigned char> decodeFirstPemBlock(const unsigned char* text, size_t length) {
  std::vector<unsigned char> der;
  if (text == nullptr || length == 0) return der;
  std::string_view all(reinterpret_cast<const char*>(text), length);
  size_t begin = all.find(kBegin);
  if (begin == std::string_view::npos) return der;
  // The BEGIN line ends with the dashes that close its label.
  size_t labelEnd = all.find(kDashes, begin + kBegin.size());
  if (labelEnd == std::string_view::npos) return der;
  size_t bodyStart = labelEnd + kDashes.size();
  // END is looked for only after the BEGIN label, and the next check wants dashes after it, so a
  // cut-off END line refuses the block.
  size_t end = all.find(kEnd, bodyStart);
  if (end == std::string_view::npos) return der;
  if (all.find(kDashes, end + kEnd.size()) == std::string_view::npos) return der;
  // decodeBody may have appended bytes before failing, hence the clear.
  if (!decodeBody(all.substr(bodyStart, end - bodyStart), der)) der.clear();
  return der;
}
