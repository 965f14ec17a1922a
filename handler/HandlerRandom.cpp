// Random bytes for callers: from the host's system generator, or from the token's own generator.
#include <string>

#include "common/Logging.h"
#include "crypto/CryptoAES.h"
#include "handler/PKSC11Handler.h"

int PKSC11Handler::generateRamdomNumber(const char* serial, int length, unsigned char* output, bool hostGenerator) {
  // Checked before either generator: a negative length would become a huge unsigned one.
  if (output == nullptr || length < 0) {
    logError("generateRamdomNumber: invalid argument");
    return -1;
  }
  if (hostGenerator) {
    logDebug("using software random number generator");
    return CryptoAES().generateRandomBytes(output, static_cast<uint32_t>(length));
  }
  logDebug("using hardware random number generator");
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) return noInterface("generateRamdomNumber");
  if (serial == nullptr) {
    logError("generateRamdomNumber: invalid argument");
    return -1;
  }
  return device->generateRamdomNumber(serial, length, output);
}
