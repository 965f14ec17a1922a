// Construction of the USB device interface, the slots that only forward, and the helpers its
// commands share.
#include "transport/PKSC11USBDeviceInterface.h"

#include <cstring>

#include "common/Logging.h"
#include "transport/USBHandler.h"
#include "transport/UsbTokenTransport.h"

namespace {

// Built on first use around the global handler, and shared by every interface made with the
// shorter constructor.
TokenTransport& processTransport() {
  static UsbTokenTransport transport(globalUsbHandler());
  return transport;
}

// Each id in a list answer takes this many bytes.
constexpr size_t kIdLength = 16;

}  // namespace

PKSC11USBDeviceInterface::PKSC11USBDeviceInterface(std::string issuer, std::string signingKeyData,
                                                   std::string signingPassword)
    : DeviceCommands(std::move(issuer), std::move(signingKeyData), std::move(signingPassword), processTransport()),
      usbHandler_(&globalUsbHandler()) {}

// Lets a caller supply its own transport and handler. A null handler turns the two handle
// operations into no-ops that still answer 0.
PKSC11USBDeviceInterface::PKSC11USBDeviceInterface(std::string issuer, std::string signingKeyData,
                                                   std::string signingPassword, TokenTransport& transport,
                                                   USBHandler* handler)
    : DeviceCommands(std::move(issuer), std::move(signingKeyData), std::move(signingPassword), transport),
      usbHandler_(handler) {}

PKSC11USBDeviceInterface::~PKSC11USBDeviceInterface() = default;

// Exact, case-sensitive match. Each _UNMASKED name shares the code of its plain name, and an
// unknown name gives 0.
uint32_t PKSC11USBDeviceInterface::getAlgorithmName(const std::string& name) {
  struct Entry {
    const char* name;
    uint32_t code;
  };
  static const Entry kNames[] = {
      {"RS256", 2}, {"RS256_UNMASKED", 2}, {"ES256", 5}, {"ES521", 7}, {"RS384", 3}, {"RS384_UNMASKED", 3},
      {"RS512", 4}, {"RS512_UNMASKED", 4}, {"RS128", 1}, {"RS128_UNMASKED", 1}, {"ES384", 6},
  };
  for (const Entry& entry : kNames) {
    if (name == entry.name) return entry.code;
  }
  return 0;
}

ClaimBuffer& PKSC11USBDeviceInterface::claimPlace(Token& token, const DeviceRecord& record) {
  // A record that takes unsigned requests carries its claims in the header; any other record
  // carries them in the payload.
  return supportsUnsignedRequests(record) ? token.headerClaims() : token.payloadClaims();
}

const ClaimBuffer& PKSC11USBDeviceInterface::claimPlace(const Token& token, const DeviceRecord& record) {
  return supportsUnsignedRequests(record) ? token.headerClaims() : token.payloadClaims();
}

int PKSC11USBDeviceInterface::runUsbCommand(const std::string& serial, const CommandDescription& description,
                                            const CommandTexts& texts, const ClaimWriter& writeClaims,
                                            const AnswerReader& readAnswer, const FailureLogger& logFailure) {
  bool skipped = false;
  // A null writeClaims counts as 0 written. When the writer answers kAnswerWithoutExchange, that
  // is remembered so the command can answer 0.
  ClaimWriter writer = [&](Token& token, const DeviceRecord& record) {
    int written = writeClaims ? writeClaims(token, record) : 0;
    if (written == kAnswerWithoutExchange) {
      skipped = true;
      return kAnswerWithoutExchange;
    }
    return written;
  };
  int result = runCommand(serial, description, texts, writer, readAnswer, logFailure);
  // Whatever runCommand returns after a skip is replaced by 0.
  return skipped ? 0 : result;
}

int PKSC11USBDeviceInterface::readIdList(const Token& answer, const ClaimBuffer& area, uint16_t countTag,
                                         uint16_t listTag, const char* countMissing, const char* listMissing,
                                         const char* lengthInvalid, unsigned char** ids, int* count) {
  auto number = answer.findElement(area, countTag);
  if (!number) {
    logError(countMissing);
    return kClaimMissing;
  }
  auto list = answer.findElement(area, listTag);
  if (!list) {
    logError(listMissing);
    return kClaimMissing;
  }
  const size_t length = claimBytes(*list).size();
  // The list must hold exactly count × 16 bytes: a count of 3 needs 48, and 47 is logged and
  // refused. The 64-bit product keeps a large count from wrapping.
  const uint64_t expected = static_cast<uint64_t>(number->value) * kIdLength;
  if (length != expected) {
    // The count is printed as a signed 32-bit number.
    logError(lengthInvalid + std::to_string(length) + " for count : " +
             std::to_string(static_cast<int32_t>(number->value)));
    return kClaimMissing;
  }
  *ids = copyOut(*list);
  *count = static_cast<int>(number->value);
  return 0;
}

int PKSC11USBDeviceInterface::setExternalHandle(CardHandle handle) {
  if (usbHandler_) usbHandler_->setExternalHandle(handle);
  return 0;
}

int PKSC11USBDeviceInterface::clearExternalHandle() {
  if (usbHandler_) usbHandler_->clearExternalHandle();
  return 0;
}

std::vector<std::string> PKSC11USBDeviceInterface::getConnectedDeviceList() {
  return DeviceInterface::getConnectedDeviceList(2);
}

std::vector<DeviceRecord> PKSC11USBDeviceInterface::initDevices(int type) { return DeviceInterface::initDevices(type); }

DeviceInfo* PKSC11USBDeviceInterface::getDeviceInfo(const char* deviceId) {
  // A null id returns null without any lookup.
  if (!deviceId) return nullptr;
  return getVelqorKeyDeviceInfo(deviceId);
}

// A stub that answers 0 for any id.
int PKSC11USBDeviceInterface::reserved33(const char*) { return 0; }

int PKSC11USBDeviceInterface::challenge(const char* deviceId) {
  std::shared_ptr<DeviceRecord> record = deviceId ? findDevice(deviceId) : nullptr;
  // A null or unknown id is logged and answers kNotConnected before any exchange.
  if (!record) {
    logError("challenge: device not found");
    return kNotConnected;
  }
  return DeviceInterface::challenge(*record);
}
