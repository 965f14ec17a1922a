/*
 * Provides the text conversion, property answers and status mapping that the key storage entries
 * share. answerWide and answerDword both pass through answerProperty, so the size-query rule lives
 * in one place.
 */
#include "provider/KspCommon.h"

#include <cstring>

#include "common/Utils.h"
#include "provider/PasswordVerdictToStatus.h"

namespace provider {

std::string narrowText(LPCWSTR text) {
  std::string out;
  if (!text) return out;
  // For example, U+00E9 keeps 0xE9, but U+0141 becomes 0x41, and nothing marks the loss.
  for (; *text; ++text) out.push_back(static_cast<char>(*text & 0xFF));
  return out;
}

std::u16string wideText(const std::string& text) {
  std::u16string out;
  // Iterating as unsigned char zero-extends each byte, so 0xE9 becomes U+00E9 and not a
  // sign-extended unit.
  for (unsigned char c : text) out.push_back(c);
  return out;
}

bool sameWide(LPCWSTR text, const char16_t* expected) {
  // A null text never matches. expected must not be null, because a string is built from it.
  return text && std::u16string(text) == std::u16string(expected);
}

std::string hexText(const uint8_t* data, size_t length) {
  return Utils().bytesToHex(data, static_cast<int>(length));
}

SECURITY_STATUS answerProperty(const void* value, DWORD size, BYTE* output, DWORD outputSize, DWORD* resultSize) {
  *resultSize = size;
  if (!output) return ERROR_SUCCESS;
  if (outputSize < size) return NTE_BUFFER_TOO_SMALL;
  if (size) std::memcpy(output, value, size);
  return ERROR_SUCCESS;
}

SECURITY_STATUS answerWide(const char16_t* text, BYTE* output, DWORD outputSize, DWORD* resultSize) {
  // The size includes the terminator: u"RSA" is 4 units, which is 8 bytes.
  size_t units = std::u16string(text).size() + 1;
  return answerProperty(text, static_cast<DWORD>(units * sizeof(char16_t)), output, outputSize, resultSize);
}

SECURITY_STATUS answerDword(DWORD value, BYTE* output, DWORD outputSize, DWORD* resultSize) {
  return answerProperty(&value, sizeof value, output, outputSize, resultSize);
}

SECURITY_STATUS statusOf(const PinResult& result) {
  switch (result.outcome) {
    case PinOutcome::Accepted: return ERROR_SUCCESS;
    case PinOutcome::Silent: return NTE_SILENT_CONTEXT;
    case PinOutcome::TooLong: return NTE_INVALID_PARAMETER;
    case PinOutcome::NotChecked: return unjudgedPinStatus(result.failure);
    case PinOutcome::Failed: break;
  }
  // Failed, and any value outside the enum, fall through to NTE_FAIL.
  return NTE_FAIL;
}

}  // namespace provider
