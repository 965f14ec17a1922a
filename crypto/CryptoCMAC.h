#pragma once
// AES-CMAC (NIST SP 800-38B; RFC 4493 for 128-bit keys) from single AES blocks of the platform.
// Callers get the full 16-byte tag and shorten it where their protocol wants 8 bytes.
#include <vector>

class CryptoCMAC {
 public:
  // Key of 16, 24 or 32 bytes, message of any length (zero included). The 16-byte tag, or an empty
  // vector on any failure.
  static std::vector<unsigned char> getCMAC(std::vector<unsigned char>& key, std::vector<unsigned char>& message);
};
