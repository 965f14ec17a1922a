/*
 * Maps a provider's card handle to the serial of one listed token. readerOfHandle asks PC/SC for
 * the handle's reader name and protocol. resolveSerial then tries four sources in order. First,
 * the third blank-separated word of the reader name, if it holds a digit and is a listed serial.
 * Second, a serial query sent over the handle. Third, the reader name's trailing number used as an
 * index into the list. Last, the first listed serial. readerIndexOf and serialFromAnswer are the
 * parsers behind the third and second steps.
 */
#include "minidriver/ReaderSerial.h"
#include "minidriver/DebugLog.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "common/Logging.h"
#include "common/Utils.h"

namespace minidriver {

ReaderOfHandle readerOfHandle(platform::pcsc::Api& api, platform::pcsc::CardHandle handle) {
  ReaderOfHandle reader;
  reader.code = api.status(handle, &reader.protocol, &reader.name);
  reader.known = reader.code == platform::pcsc::kSuccess;
  // resolveSerial only checks for an empty name, so clearing the name on failure is what sends an
  // unknown reader straight to the first listed serial.
  if (!reader.known) reader.name.clear();
  return reader;
}

// For example, "X Reader 00 01" gives 1, and a name with no blank or a trailing blank gives 0. At
// most 10 digits reach stoll, so it cannot overflow, and "3000000000" still maps to 0. A result of
// 0 means both "no index" and slot 0; resolveSerial treats them the same.
int readerIndexOf(const std::string& readerName) {
  size_t blank = readerName.rfind(' ');
  if (blank == std::string::npos) return 0;
  std::string suffix = readerName.substr(blank + 1);
  if (suffix.empty() || suffix.size() > 10) return 0;
  if (!std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) return 0;
  long long value = std::stoll(suffix);
  return value > INT_MAX ? 0 : static_cast<int>(value);
}

// Needs at least one byte before the status word, and every byte must lie in 0x21..0x7E, so blanks
// and controls reject the answer. For example, "AB12" followed by 90 00 (length 6) gives "AB12".
// The serial is left untouched on any rejection.
bool serialFromAnswer(const uint8_t* answer, size_t length, std::string& serial) {
  if (length <= 2 || answer[length - 2] != 0x90 || answer[length - 1] != 0x00) return false;
  std::string text(reinterpret_cast<const char*>(answer), length - 2);
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; })) return false;
  serial = text;
  return true;
}

namespace {

bool askTokenForSerial(platform::pcsc::Api& api, platform::pcsc::CardHandle handle, uint32_t protocol,
                       std::string& serial) {
  static const uint8_t kSerialQuery[] = {0xFF, 0xFF, 0x00, 0xA2, 0x00};
  uint8_t answer[64] = {};
  size_t answerLength = sizeof answer;
  // A protocol of 0 from status falls back to T=1.
  uint32_t used = protocol ? protocol : platform::pcsc::kProtocolT1;
  if (api.transmit(handle, used, kSerialQuery, sizeof kSerialQuery, answer, &answerLength) !=
      platform::pcsc::kSuccess) {
    return false;
  }
  // Clamps a reported length that exceeds the 64-byte buffer.
  return serialFromAnswer(answer, std::min(answerLength, sizeof answer), serial);
}

}  // namespace

std::string resolveSerial(platform::pcsc::Api& api, platform::pcsc::CardHandle handle, const ReaderOfHandle& reader,
                          const std::vector<std::string>& listed) {
  // Stays empty when nothing is listed, so every fallback then returns an empty serial.
  std::string first = listed.empty() ? std::string() : listed.front();
  if (reader.name.empty()) return first;
  Utils utils;
  std::vector<std::string> parts = utils.split(reader.name, " ");
  // Fewer than three words means the name cannot carry a serial.
  if (parts.size() < 3) return first;
  const std::string& third = parts[2];
  bool hasDigit = std::any_of(third.begin(), third.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  // A slot number such as the "00" of "VelqorDSC Reader 00 00" holds digits too: only a listed
  // token's serial counts.
  if (hasDigit && std::find(listed.begin(), listed.end(), third) != listed.end()) return third;
  std::string serial;
  // A zero handle skips the query, since there is no connection to send it over.
  if (handle != 0 && askTokenForSerial(api, handle, reader.protocol, serial)) {
    debugLine("VelqorKey serial via APDU: " + serial);
    return serial;
  }
  int index = readerIndexOf(reader.name);
  // Slot 0 is excluded, as it gives the same answer as the final fallback. For example, a name
  // ending in "01" with two listed tokens returns listed[1].
  if (index > 0 && static_cast<size_t>(index) < listed.size()) {
    debugLine("Serial APDU failed, falling back to index " + std::to_string(index));
    return listed[static_cast<size_t>(index)];
  }
  return first;
}

}  // namespace minidriver
