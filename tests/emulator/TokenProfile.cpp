/*
 * Describes emulated tokens and the protocol rules that follow from their product id and firmware
 * text. Firmware text is split on dots into numbers for ordering, and each rule predicate compares
 * it with fixed thresholds, except usesLegacyChallenge, which reads it as a decimal. makeProfile
 * fills the identity fields and builds a serial from the product, the firmware digits and the byte
 * order. standardProfiles enumerates the test matrix, and profileLabel names each entry.
 */
#include "tests/emulator/TokenProfile.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace velqor::emulator {
namespace {

// Each dot-separated part goes through strtol, so a non-numeric part counts as 0: "1.4.6" gives
// {1, 4, 6}. Empty text gives no parts.
std::vector<long> versionParts(const std::string& text) {
  std::vector<long> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, '.')) parts.push_back(std::strtol(part.c_str(), nullptr, 10));
  return parts;
}

}  // namespace

// Returns -1, 0 or 1. The shorter list is padded with zeros, so "1.5" equals "1.5.0", and "1.10.0"
// is greater than "1.4.7" because 10 > 4.
int compareFirmware(const std::string& a, const std::string& b) {
  std::vector<long> pa = versionParts(a), pb = versionParts(b);
  size_t n = pa.size() > pb.size() ? pa.size() : pb.size();
  for (size_t i = 0; i < n; ++i) {
    long x = i < pa.size() ? pa[i] : 0;
    long y = i < pb.size() ? pb[i] : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

double firmwareNumber(const std::string& firmware) { return std::strtod(firmware.c_str(), nullptr); }

// Firmware up to 1.4.5 always needs signatures. Above that, signatures are needed unless the
// product is 49 or up or the firmware is 1.5.0 or later. Examples: product 33 at 1.4.6 gives true,
// product 49 at 1.4.6 gives false, product 33 at 1.5.0 gives false.
bool requiresSignedRequests(const TokenProfile& p) {
  if (compareFirmware(p.firmware, "1.4.5") <= 0) return true;
  bool acceptsUnsigned = p.productId >= 49 || compareFirmware(p.firmware, "1.5.0") >= 0;
  return !acceptsUnsigned;
}

// Examples: product 33 at 1.4.7 is ephemeral, so false; product 49 at 1.4.6 gives true; any
// product at 1.4.5 gives false.
bool usesStaticSessionKey(const TokenProfile& p) {
  bool ephemeral = (p.productId < 49 && compareFirmware(p.firmware, "1.5.0") < 0) ||
                   compareFirmware(p.firmware, "1.4.5") <= 0;
  return !ephemeral;
}

// Uses the strtod reading rather than compareFirmware, so "1.1.0" reads as 1.1 and gives true,
// while "1.2.0" gives false.
bool usesLegacyChallenge(const TokenProfile& p) { return firmwareNumber(p.firmware) < 1.2; }

// For example, a 47-byte message with product 49 gives 47 + 17 = 64, so the pad byte is expected.
bool expectsPadByte(const TokenProfile& p, size_t messageLength) {
  return p.productId >= 49 && (messageLength + 17) % 64 == 0;
}

// The model follows the product threshold. The serial is the product id mod 100 as two digits, the
// firmware without dots, then L for byte order 1 or B otherwise. Product 33, "1.4.6", order 1
// gives "VKEMU33146L", and snprintf cuts anything past 31 characters.
TokenProfile makeProfile(uint32_t productId, const std::string& firmware, uint8_t byteOrder) {
  TokenProfile p;
  p.productId = productId;
  p.firmware = firmware;
  p.byteOrder = byteOrder;
  p.model = productId >= 49 ? "VK-4900" : "VK-3300";
  std::string digits;
  for (char c : firmware)
    if (c != '.') digits += c;
  char serial[32];
  std::snprintf(serial, sizeof serial, "VKEMU%02u%s%s", static_cast<unsigned>(productId % 100),
                digits.c_str(), byteOrder == 1 ? "L" : "B");
  p.serial = serial;
  return p;
}

// 2 products × 6 firmwares × 2 byte orders gives 24 profiles. Product varies slowest, and
// little-endian comes before big-endian.
std::vector<TokenProfile> standardProfiles() {
  std::vector<TokenProfile> out;
  for (uint32_t product : {33u, 49u})
    for (const char* fw : {"1.1.0", "1.2.0", "1.4.5", "1.4.6", "1.4.7", "1.5.0"})
      for (uint8_t order : {uint8_t{1}, uint8_t{0}}) out.push_back(makeProfile(product, fw, order));
  return out;
}

// Any byte order other than 1 gives "_be", so product 49, "1.5.0", order 0 gives "p49_fw1_5_0_be".
std::string profileLabel(const TokenProfile& p) {
  std::string label = "p" + std::to_string(p.productId) + "_fw";
  for (char c : p.firmware) label += (c == '.') ? '_' : c;
  label += p.byteOrder == 1 ? "_le" : "_be";
  return label;
}

}  // namespace velqor::emulator
