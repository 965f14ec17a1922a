// The card interface's provisioning entry points: find a blank chip, open the chip's reader, and
// run the provisioning script on that connection. The interface lock is held for the whole script
// (every other card operation of the process waits) and the script runs inside one PC/SC
// transaction, so no other process can come between its commands.
#include "card/PKCS11CCIDDeviceInterface.h"
#include "card/ProvisioningScript.h"
#include "common/Logging.h"

namespace {

P71ProvisionResult openFailed(const std::string& message) {
  P71ProvisionResult result;
  result.errorMessage = message;
  return result;
}

// Runs the script on a connection the entry point opened, and closes the connection afterwards
// whatever the outcome. The run may give the chip a new token serial (a partial run too), so the
// transport's cached serial of the reader becomes the one the run read, or is dropped so that the
// next listing reads the chip again.
P71ProvisionResult provisionOnConnection(VelqorUSBSmartCard& smartCard, CardHandle handle, uint32_t protocol,
                                         const P71ProvisionConfig& config, ProvisionProgress progress,
                                         const provisioning::RandomSource& random) {
  // Closed on every path, also when the caller's progress callback throws.
  struct Connection {
    VelqorUSBSmartCard& smartCard;
    CardHandle handle;
    std::string reader;
    int begun;
    std::string serialRead;
    ~Connection() {
      if (begun == 0) smartCard.endTransaction(handle);
      smartCard.disconnect(handle);
      if (!reader.empty()) smartCard.renewSerial(reader, serialRead);
    }
  } connection{smartCard, handle, smartCard.readerOfHandle(handle), smartCard.beginTransaction(handle), {}};
  if (connection.begun != 0) logError("CCID provision: transaction not begun: " + std::to_string(connection.begun));
  P71ProvisionResult result =
      provisioning::P71Provision(smartCard, handle, protocol, config, std::move(progress), random);
  connection.serialRead = result.serialNumber;
  return result;
}

}  // namespace

bool PKCS11CCIDDeviceInterface::hasUnserializedDevice() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return !smartCard_->hasUnserializedDevice(VelqorUSBSmartCard::kChipReaders).empty();
}

P71ProvisionResult PKCS11CCIDDeviceInterface::provisionDevice(const char* serial, const P71ProvisionConfig& config,
                                                              ProvisionProgress progress) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  std::string id = serial == nullptr ? "" : serial;
  // The chip's applet and keys are about to be replaced: a channel built before means nothing
  // afterwards, and the next ordinary operation builds a new one.
  auto session = sessions_.find(id);
  if (session != sessions_.end()) {
    closeConnection(session->second);
    sessions_.erase(session);
  }
  CardHandle handle = 0;
  uint32_t protocol = 0;
  int code = smartCard_->connect(id, &handle, &protocol);
  if (code != 0) {
    logError("CCID provisionDevice: openDevice failed: " + std::to_string(code));
    return openFailed("Failed to open device");
  }
  return provisionOnConnection(*smartCard_, handle, protocol, config, std::move(progress), environment_.randomBytes);
}

P71ProvisionResult PKCS11CCIDDeviceInterface::provisionUnserialized(const P71ProvisionConfig& config,
                                                                    ProvisionProgress progress) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  std::vector<std::string> readers = smartCard_->hasUnserializedDevice(VelqorUSBSmartCard::kChipReaders);
  if (readers.empty()) return openFailed("No unserialized devices found");
  CardHandle handle = 0;
  uint32_t protocol = 0;
  int code = smartCard_->openDeviceByReader(readers.front(), &handle, &protocol);
  if (code != 0) {
    logError("CCID provisionUnserialized: openDeviceByReader failed: " + std::to_string(code));
    return openFailed("Failed to open unserialized device");
  }
  return provisionOnConnection(*smartCard_, handle, protocol, config, std::move(progress), environment_.randomBytes);
}
