#include "common/Utils.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "common/Constants.h"
#include "platform/paths.h"

namespace {

const char kWhitespace[] = " \t\n\r\f\v";
const char kUpperHexDigits[] = "0123456789ABCDEF";
const char kLowerHexDigits[] = "0123456789abcdef";

// Characters that may continue a base64 text; any other character (whitespace, '=') ends it.
bool continuesBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '/' || c == '_';
}

unsigned char base64Value(char c, const std::string& alphabet) {
  size_t position = alphabet.find(c);
  return position < 64 ? static_cast<unsigned char>(position) : 255;
}

// Appends the bytes of a group of `count` (2 to 4) base64 values; the arithmetic is 8-bit.
void appendBase64Group(const unsigned char (&v)[4], int count, std::vector<unsigned char>& out) {
  if (count >= 2) out.push_back(static_cast<unsigned char>((v[0] << 2) + ((v[1] >> 4) & 3)));
  if (count >= 3) out.push_back(static_cast<unsigned char>((v[1] << 4) + ((v[2] >> 2) & 15)));
  if (count >= 4) out.push_back(static_cast<unsigned char>((v[2] << 6) + v[3]));
}

void fillRandom(unsigned char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t got = ::getrandom(buffer + done, length - done, 0);
    if (got > 0) done += static_cast<size_t>(got);
  }
}

}  // namespace

Utils::Utils() : whitespace_(kWhitespace) {}

Utils::~Utils() = default;

std::vector<std::string> Utils::split(std::string text, std::string delimiter) {
  std::vector<std::string> pieces;
  // An empty delimiter would match everywhere without consuming anything: the text stays whole.
  if (!delimiter.empty()) {
    size_t start = 0;
    while (delimiter.size() <= text.size() - start) {
      size_t found = text.find(delimiter, start);
      if (found == std::string::npos) break;
      pieces.push_back(text.substr(start, found - start));
      start = found + delimiter.size();
    }
    text.erase(0, start);
  }
  pieces.push_back(std::move(text));
  return pieces;
}

std::string Utils::replaceAll(std::string text, std::string from, std::string to) {
  std::vector<std::string> pieces = split(std::move(text), std::move(from));
  return join(pieces, std::move(to));
}

std::string Utils::join(std::vector<std::string>& pieces, std::string separator) {
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += separator;
    joined += pieces[i];
  }
  return joined;
}

void Utils::zeroMemory(void* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return;
  // explicit_bzero is never optimised away, also when a secret is cleared just before it goes out
  // of scope, and clears whole words at a time (every request wipes its buffers).
  ::explicit_bzero(buffer, length);
}

void Utils::copyString(char** target, const char* source) {
  if (target == nullptr || source == nullptr || *source == '\0') return;
  size_t length = std::strlen(source);
  char* copy = new char[length + 1]();
  std::memcpy(copy, source, length + 1);
  delete[] *target;
  *target = copy;
}

int64_t Utils::currentTimeMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint32_t Utils::getProcessId() { return static_cast<uint32_t>(::getpid()); }

std::string Utils::generateUUID() {
  unsigned char bytes[16];
  fillRandom(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kLowerHexDigits[bytes[i] >> 4];
    text += kLowerHexDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string Utils::generateId(int length) {
  std::string id = replaceAll(generateUUID(), "-", "");
  if (length <= 0) return std::string();
  return id.substr(0, static_cast<size_t>(length));
}

std::vector<unsigned char> Utils::intToBytes(int value, int length) {
  if (length <= 0) return {};
  std::vector<unsigned char> bytes(static_cast<size_t>(length), 0);
  for (int i = length - 1; i >= 0 && value > 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(value % 256);
    value /= 256;
  }
  return bytes;
}

std::string Utils::bytesToHex(const unsigned char* data, int length) {
  std::string text;
  if (data == nullptr || length < 1) return text;
  text.reserve(static_cast<size_t>(length) * 2);
  for (int i = 0; i < length; ++i) {
    text += kUpperHexDigits[data[i] >> 4];
    text += kUpperHexDigits[data[i] & 0x0F];
  }
  return text;
}

std::string Utils::bytesToHexSpaced(const unsigned char* data, int length) {
  std::string text;
  if (data == nullptr || length < 1) return text;
  text.reserve(static_cast<size_t>(length) * 3);
  for (int i = 0; i < length; ++i) {
    text += kUpperHexDigits[data[i] >> 4];
    text += kUpperHexDigits[data[i] & 0x0F];
    text += ' ';
  }
  return text;
}

std::vector<unsigned char> Utils::hexToBytes(std::string& hex) {
  std::vector<unsigned char> bytes;
  bytes.reserve(hex.size() / 2 + 1);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // strtol reads the piece as the protocol code always has: leading blanks, a sign, and a
    // piece without a leading hex digit giving 0.
    std::string piece = hex.substr(i, 2);
    bytes.push_back(static_cast<unsigned char>(std::strtol(piece.c_str(), nullptr, 16) & 0xFF));
  }
  return bytes;
}

std::string Utils::getEnv(std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

bool Utils::fileExists(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  struct stat info {};
  return ::stat(path, &info) == 0;
}

bool Utils::parseJson(Json::Value& root, const char* text) {
  if (text == nullptr) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // JsonCpp throws instead of failing on some inputs (nesting deeper than its limit): untrusted
  // text must give a plain refusal.
  try {
    return reader->parse(text, text + std::strlen(text), &root, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

std::string Utils::jsonToString(Json::Value& value) {
  Json::StreamWriterBuilder builder;
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream stream;
  writer->write(value, &stream);
  return stream.str();
}

std::vector<unsigned char> Utils::base64DecodeWithAlphabet(const char* text, std::string alphabet) {
  std::vector<unsigned char> bytes;
  if (text == nullptr) return bytes;
  unsigned char group[4] = {0, 0, 0, 0};
  int count = 0;
  for (const char* c = text; *c != '\0' && continuesBase64(*c); ++c) {
    group[count++] = base64Value(*c, alphabet);
    if (count == 4) {
      appendBase64Group(group, 4, bytes);
      count = 0;
    }
  }
  appendBase64Group(group, count, bytes);
  return bytes;
}

std::vector<unsigned char> Utils::base64Decode(const char* text) {
  if (text == nullptr) return {};
  bool urlSafe = std::strpbrk(text, "-_") != nullptr;
  return base64DecodeWithAlphabet(text, urlSafe ? BASE64_URL_CHARS : BASE64_CHARS);
}

void Utils::sleepMs(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string Utils::getModuleDirectory() {
  std::string path = platform::paths::executablePath();
  size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? path : path.substr(0, separator);
}

namespace {

// A version piece read as atoi reads it (leading blanks, a sign, the digits up to the first other
// character, 0 when there are none), but with a range check: version texts come from tokens, and
// atoi of a number beyond int is undefined. False when the number does not fit.
bool readVersionPiece(const std::string& piece, int& value) {
  size_t at = 0;
  while (at < piece.size() && std::strchr(kWhitespace, piece[at]) != nullptr && piece[at] != '\0') ++at;
  bool negative = false;
  if (at < piece.size() && (piece[at] == '+' || piece[at] == '-')) negative = piece[at++] == '-';
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  int64_t number = 0;
  for (; at < piece.size() && piece[at] >= '0' && piece[at] <= '9'; ++at) {
    number = number * 10 + (piece[at] - '0');
    if (number > limit) return false;
  }
  value = static_cast<int>(negative ? -number : number);
  return true;
}

}  // namespace

// A version with a part out of range is unreadable: it splits into nothing (and so compares as
// the lowest version), never into a wrapped-around number.
std::vector<int> Utils::splitVersion(std::string& version) {
  std::vector<int> parts;
  std::istringstream stream(version);
  std::string piece;
  while (std::getline(stream, piece, '.')) {
    int value = 0;
    if (!readVersionPiece(piece, value)) return {};
    parts.push_back(value);
  }
  return parts;
}

int Utils::compareVersion(std::string& a, std::string& b) {
  std::vector<int> left = splitVersion(a);
  std::vector<int> right = splitVersion(b);
  size_t longer = left.size() > right.size() ? left.size() : right.size();
  for (size_t i = 0; i < longer; ++i) {
    int l = i < left.size() ? left[i] : 0;
    int r = i < right.size() ? right[i] : 0;
    if (l < r) return -1;
    if (l > r) return 1;
  }
  return 0;
}
