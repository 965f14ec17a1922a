#pragma once
// A token's serial as CK_TOKEN_INFO holds it (blank-padded to 16 characters), read whole: a token
// whose serial only begins with the one looked for is another token. And the slot a serial is in.
#include <string>

#include "pkcs11/Pkcs11Api.h"

namespace pkcs11_test {

inline std::string serialOf(const CK_TOKEN_INFO& info) {
  std::string serial(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
  serial.erase(serial.find_last_not_of(' ') + 1);
  return serial;
}

// The slot of the present token with that whole serial; 0 when there is none.
inline CK_SLOT_ID slotOf(const std::string& serial) {
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  if (C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info;
    if (C_GetTokenInfo(slots[i], &info) == CKR_OK && serialOf(info) == serial) return slots[i];
  }
  return 0;
}

}  // namespace pkcs11_test
