/*
 * Reads values out of a caller's attribute template without going past what it declares. hasValue
 * is the check to make before the other readers, since they take a null pointer and any length as
 * given; a length equal to CK_UNAVAILABLE_INFORMATION counts as no value.
 */
#include "pkcs11/TemplateValues.h"

#include <cstdint>
#include <cstring>

namespace p11 {

bool hasValue(const CK_ATTRIBUTE& entry) {
  return entry.pValue != nullptr && entry.ulValueLen != 0 && entry.ulValueLen != CK_UNAVAILABLE_INFORMATION;
}

CK_RV numberOf(const CK_ATTRIBUTE& entry, CK_ULONG& number) {
  // memcpy rather than a cast, so a pValue that is not aligned for CK_ULONG is still read
  // correctly.
  if (entry.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::memcpy(&number, entry.pValue, sizeof number);
  return CKR_OK;
}

Bytes bytesOf(const CK_ATTRIBUTE& entry, size_t limit) {
  const auto* bytes = static_cast<const unsigned char*>(entry.pValue);
  return Bytes(bytes, bytes + std::min<size_t>(entry.ulValueLen, limit));
}

std::string textOf(const CK_ATTRIBUTE& entry, size_t limit) {
  const char* chars = static_cast<const char*>(entry.pValue);
  // strnlen stops at the first NUL inside the smaller of the length and the limit, so "abc\0" with
  // length 4 gives "abc".
  return std::string(chars, strnlen(chars, std::min<size_t>(entry.ulValueLen, limit)));
}

bool flagOf(const CK_ATTRIBUTE& entry) { return static_cast<const unsigned char*>(entry.pValue)[0] != 0; }

}  // namespace p11
