// The Utils decoders that read outside text (token answers, service answers, caller input): base64
// in both alphabets and with a caller's alphabet, hexadecimal, version texts and JSON. Each runs
// over the input as text, and where an encoder exists the input's bytes make a round trip:
// base64 against OpenSSL's encoder, hexadecimal against bytesToHex.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Utils.h"

namespace {

const char* const kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// At most three bytes for every four base64 characters, and two for a final group of three.
void checkBase64Size(const std::vector<unsigned char>& decoded, size_t textLength) {
  if (decoded.size() > textLength / 4 * 3 + 2) std::abort();
}

void roundTripBase64(Utils& utils, const uint8_t* data, size_t size) {
  std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), data, static_cast<int>(size));
  encoded.resize(static_cast<size_t>(written));
  const std::vector<unsigned char> original(data, data + size);
  if (utils.base64Decode(encoded.c_str()) != original) std::abort();
  if (utils.base64DecodeWithAlphabet(encoded.c_str(), kStandardAlphabet) != original) std::abort();

  // The URL-safe form without padding.
  std::string urlSafe = encoded;
  while (!urlSafe.empty() && urlSafe.back() == '=') urlSafe.pop_back();
  for (char& c : urlSafe) c = c == '+' ? '-' : (c == '/' ? '_' : c);
  if (utils.base64Decode(urlSafe.c_str()) != original) std::abort();
}

void roundTripHex(Utils& utils, const uint8_t* data, size_t size) {
  std::string hex = utils.bytesToHex(data, static_cast<int>(size));
  if (hex.size() != 2 * size) std::abort();
  if (utils.hexToBytes(hex) != std::vector<unsigned char>(data, data + size)) std::abort();
}

void compareVersions(Utils& utils, std::string a, std::string b) {
  std::string aCopy = a;
  if (utils.compareVersion(a, aCopy) != 0) std::abort();
  int forward = utils.compareVersion(a, b);
  int backward = utils.compareVersion(b, a);
  if (forward < -1 || forward > 1 || forward != -backward) std::abort();
  std::vector<int> parts = utils.splitVersion(a);
  if (parts.size() > a.size() + 1) std::abort();
}

void parseJson(Utils& utils, const std::string& text) {
  Json::Value root;
  if (!utils.parseJson(root, text.c_str())) return;
  // What was accepted can be written out and read back.
  std::string written = utils.jsonToString(root);
  Json::Value again;
  if (!utils.parseJson(again, written.c_str())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  Utils utils;
  const std::string text(reinterpret_cast<const char*>(data), size);  // c_str() ends it at the first zero byte
  const size_t textLength = std::strlen(text.c_str());

  checkBase64Size(utils.base64Decode(text.c_str()), textLength);
  // A caller's alphabet: the text up to its first line feed, applied to the rest.
  size_t split = text.find('\n');
  if (split != std::string::npos) {
    std::string alphabet = text.substr(0, split);
    std::string rest = text.substr(split + 1);
    checkBase64Size(utils.base64DecodeWithAlphabet(rest.c_str(), alphabet), std::strlen(rest.c_str()));
  }
  roundTripBase64(utils, data, size);

  std::string hex = text;
  std::vector<unsigned char> bytes = utils.hexToBytes(hex);
  if (bytes.size() != (size + 1) / 2) std::abort();
  roundTripHex(utils, data, size);

  size_t half = text.find(' ');
  if (half == std::string::npos) half = size / 2;
  compareVersions(utils, text.substr(0, half), text.substr(std::min(half + 1, size)));

  parseJson(utils, text);
  return 0;
}
