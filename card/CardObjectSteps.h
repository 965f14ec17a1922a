#pragma once
// Steps shared by the card's object operations (key entries, key generation and import,
// certificates): the two checks every body begins with, the fresh random ids, and handing out
// copies of ids in arrays the caller frees with delete[].
#include <string>
#include <vector>

#include "card/PKCS11CCIDDeviceInterface.h"

namespace cardsteps {

// `ensureDeviceReady` (-201, "CCID <op>: device initialization failed") then `requireDeviceInfo`
// (-209); 0 when both pass.
int readyForObjects(PKCS11CCIDDeviceInterface& card, const char* serial, const std::string& opName);

// `verifyPin` with the user PIN: 0 when it passes. Otherwise, when `ssoAnswer` and the session's
// single-sign-on window has closed, 49 ("CCID <op>: SSO cache expired, re-authentication
// required" at debug level); else -202 ("CCID <op>: verifyPin failed").
int checkUserPin(PKCS11CCIDDeviceInterface& card, const char* serial, const std::string& password,
                 const std::string& opName, bool ssoAnswer = true);

// 16 random bytes from the host generator; false when it fails.
bool randomId(uint8_t* id);

// A new array of 16-byte ids in order, or one id; the caller frees it with delete[].
unsigned char* handOutIds(const std::vector<const uint8_t*>& ids);
unsigned char* handOutId(const uint8_t* id);

}  // namespace cardsteps
