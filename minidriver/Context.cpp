/*
 * Wraps a MiniDriverContext in locked accessors and adds text helpers. Each reader and writer
 * takes stateMutex for its own body, so readers hand back copies rather than references. The text
 * helpers convert between UTF-16 and one-byte strings for log lines and hex display.
 */
#include "minidriver/Context.h"
#include "minidriver/DebugLog.h"

#include "common/Utils.h"

namespace minidriver {

ContextView viewOf(const MiniDriverContext& context) {
  RecursiveLock hold(stateMutex());
  // Copies all four fields under one hold, so the serial, containers and flags agree with each
  // other.
  return {context.serial, context.containers, context.userAuthenticated, context.adminAuthenticated};
}

std::string serialOf(const MiniDriverContext& context) {
  RecursiveLock hold(stateMutex());
  return context.serial;
}

size_t containerCountOf(const MiniDriverContext& context) {
  RecursiveLock hold(stateMutex());
  return context.containers.size();
}

bool containerAt(const MiniDriverContext& context, size_t index, ContainerRecord& out) {
  RecursiveLock hold(stateMutex());
  if (index >= context.containers.size()) return false;
  out = context.containers[index];
  return true;
}

void replaceContainers(MiniDriverContext& context, const ContainerList& containers) {
  RecursiveLock hold(stateMutex());
  context.containers = containers;
}

void setSerial(MiniDriverContext& context, const std::string& serial) {
  RecursiveLock hold(stateMutex());
  context.serial = serial;
}

void setAuthenticatedFlags(MiniDriverContext& context, DWORD pinId, bool authenticated) {
  RecursiveLock hold(stateMutex());
  uint8_t value = authenticated ? 1 : 0;
  // These are bit tests: pinId 3 sets both flags, 1 only the user's, 2 only the administrator's,
  // and 0 neither.
  if (pinId & 1) context.userAuthenticated = value;
  if (pinId & 2) context.adminAuthenticated = value;
}

void logEntry(const char* name) { debugLine(std::string(name) + " :: LOG_FUNCTION_NAME = Entry"); }

std::string narrowed(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t unit : text) out += static_cast<char>(unit & 0xFF);
  return out;
}

std::string narrowed(LPCWSTR text) { return text ? narrowed(std::u16string(text)) : std::string(); }

std::u16string widened(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  // Goes through unsigned char so that byte 0xE9 becomes U+00E9 rather than a sign-extended value.
  for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

std::string hexOf(const uint8_t* bytes, size_t length) {
  Utils utils;
  return utils.bytesToHex(bytes, static_cast<int>(length));
}

}  // namespace minidriver
