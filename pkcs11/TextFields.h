#pragma once
// The fixed-width text fields of the Cryptoki information records: blank-padded, no terminator.
#include <algorithm>
#include <cstring>
#include <string>

#include "pkcs11/Pkcs11Api.h"

namespace p11 {

template <size_t N>
void setBlankPadded(CK_UTF8CHAR (&field)[N], const std::string& text, size_t limit = N) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(std::min(text.size(), limit), N));
}

// "1.4.6" gives 1.4: each part's leading decimal digits, kept in one byte; a missing part is 0.
CK_VERSION versionFromText(const std::string& text);

}  // namespace p11
