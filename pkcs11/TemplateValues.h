#pragma once
// Reading the values of a caller's template. An entry counts only when it carries a value; a
// number is as wide as CK_ULONG on this platform, so any other length is refused rather than read
// past or half read.
#include <string>

#include "pkcs11/Pkcs11Api.h"

namespace p11 {

bool hasValue(const CK_ATTRIBUTE& entry);
// CKR_OK with the number, or CKR_ATTRIBUTE_VALUE_INVALID for a value of another width.
CK_RV numberOf(const CK_ATTRIBUTE& entry, CK_ULONG& number);
// The bytes, at most `limit` of them.
Bytes bytesOf(const CK_ATTRIBUTE& entry, size_t limit = SIZE_MAX);
// The text up to its first NUL (a C string may come with its terminator), at most `limit` bytes.
std::string textOf(const CK_ATTRIBUTE& entry, size_t limit);
// The first byte as a flag.
bool flagOf(const CK_ATTRIBUTE& entry);

}  // namespace p11
