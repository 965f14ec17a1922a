#pragma once
// A token's serial as CK_TOKEN_INFO holds it (blank-padded to 16 characters), read whole: a token
// whose serial only begins with the one looked for is another token.
#include <string>

#include "pkcs11/Pkcs11Api.h"

namespace pkcs11_test {

inline std::string serialOf(const CK_TOKEN_INFO& info) {
  std::string serial(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
  serial.erase(serial.find_last_not_of(' ') + 1);
  return serial;
}

}  // namespace pkcs11_test
