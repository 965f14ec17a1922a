/*
 * Turns firmware version text into a CK_VERSION by reading the digits that lead its first two
 * dot-separated parts. leadingNumber moves a shared position forward, so its calls must run major
 * first, then minor.
 */
#include "pkcs11/TextFields.h"

#include <cctype>

namespace p11 {

namespace {

CK_BYTE leadingNumber(const std::string& text, size_t& position) {
  unsigned value = 0;
  while (position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]))) {
    // The running value is kept to 16 bits and only its low byte is returned, so a long run of
    // digits cannot overflow; "300" gives 44.
    value = (value * 10 + static_cast<unsigned>(text[position] - '0')) & 0xFFFFu;
    ++position;
  }
  while (position < text.size() && text[position] != '.') ++position;
  if (position < text.size()) ++position;  // past the dot
  return static_cast<CK_BYTE>(value & 0xFF);
}

}  // namespace

CK_VERSION versionFromText(const std::string& text) {
  size_t position = 0;
  CK_VERSION version;
  version.major = leadingNumber(text, position);
  version.minor = leadingNumber(text, position);
  return version;
}

}  // namespace p11
