// What an emulated token is: its identity, firmware and the protocol rules that
// follow from product id and firmware text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velqor::emulator {

struct TokenProfile {
  uint32_t productId = 33;
  std::string firmware = "1.4.6";
  uint8_t byteOrder = 1;  // answered to 0xD1; 1 little-endian, else big-endian
  std::string serial = "VKEMU0000001";
  std::string name = "VelqorKey";          // claim 25
  std::string model = "VK-2000";           // claim 23
  std::string manufacturer = "Brelvane Scanworks";  // claim 22
  std::string projectId = "VELQOR-EMU";    // claim 42
  std::string tokenIssuer = "token.velqorkey.emulator";  // claim 1 of answers
  // Device-information numbers sent as-is (claims 145, 146, 147, 56, 55, 215, 219,
  // 60, 66, 103, 104, 204, 218); claims 57 and 65 come from the token's state.
  std::map<uint16_t, uint32_t> infoNumbers;
};

// Dotted comparison: missing parts count as 0, parts compared as numbers.
int compareFirmware(const std::string& a, const std::string& b);
// The leading number of the text as strtod reads it ("1.4.6" -> 1.4, "1.10.0" -> 1.1).
double firmwareNumber(const std::string& firmware);

// Requests must carry a valid client signature.
bool requiresSignedRequests(const TokenProfile& profile);
// The 1.2+ challenge derives the session from the client's static key (not the
// ephemeral key of the challenge).
bool usesStaticSessionKey(const TokenProfile& profile);
// Firmware below 1.2: "getDeviceCertificate" + claim 45 challenge.
bool usesLegacyChallenge(const TokenProfile& profile);
// Requests of product 49 and up get a zero byte appended when (n + 17) % 64 == 0.
bool expectsPadByte(const TokenProfile& profile, size_t messageLength);

// Product 33 and 49 x firmware 1.1.0, 1.2.0, 1.4.5, 1.4.6, 1.4.7, 1.5.0 x both
// byte orders: 24 profiles, each with its own serial.
std::vector<TokenProfile> standardProfiles();
TokenProfile makeProfile(uint32_t productId, const std::string& firmware, uint8_t byteOrder);
// Short readable label such as "p33_fw1_4_6_le", usable as a test name.
std::string profileLabel(const TokenProfile& profile);

}  // namespace velqor::emulator
