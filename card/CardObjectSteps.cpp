/*
 * Steps that the card's object operations run first and last. They check the device and its info,
 * check the user PIN with its single-sign-on answer, draw 16-byte random ids, and hand out id
 * copies in new[] arrays.
 */
#include "card/CardObjectSteps.h"

#include <algorithm>

#include "common/Logging.h"
#include "crypto/CryptoAES.h"

namespace cardsteps {

int readyForObjects(PKCS11CCIDDeviceInterface& card, const char* serial, const std::string& opName) {
  if (!card.ensureDeviceReady(serial)) {
    logError("CCID " + opName + ": device initialization failed");
    return PKCS11CCIDDeviceInterface::kDeviceNotReady;
  }
  if (!card.requireDeviceInfo(serial, opName)) return -209;
  return 0;
}

int checkUserPin(PKCS11CCIDDeviceInterface& card, const char* serial, const std::string& password,
                 const std::string& opName, bool ssoAnswer) {
  constexpr uint8_t kUserPin = 0x02;
  if (card.verifyPin(serial, kUserPin, password)) return 0;
  // When the card never answered the VERIFY, the exchange's own code is returned, so a password
  // the card never judged gets neither 49 nor -202.
  if (int unchecked = card.uncheckedPin(serial, opName)) return unchecked;
  if (ssoAnswer && card.findSession(serial).ssoExpired) {
    logDebug("CCID " + opName + ": SSO cache expired, re-authentication required");
    return 49;
  }
  logError("CCID " + opName + ": verifyPin failed");
  return -202;
}

bool randomId(uint8_t* id) {
  CryptoAES generator;
  return generator.generateRandomBytes(id, cardobjects::kIdLength) == 0;
}

unsigned char* handOutIds(const std::vector<const uint8_t*>& ids) {
  // At least one byte is allocated even for an empty list, so the caller always has an array to
  // delete[]. Three ids take 48 bytes.
  auto* out = new unsigned char[std::max<size_t>(1, ids.size() * cardobjects::kIdLength)];
  for (size_t i = 0; i < ids.size(); ++i) std::copy(ids[i], ids[i] + cardobjects::kIdLength, out + i * cardobjects::kIdLength);
  return out;
}

unsigned char* handOutId(const uint8_t* id) { return handOutIds({id}); }

}  // namespace cardsteps
