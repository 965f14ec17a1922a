// The choice of the local fingerprint service whose readers enumeration types 1 and 3 list.
#include "common/Logging.h"
#include "transport/DeviceCommands.h"
#include "transport/DriverInterface.h"
#include "transport/RDServiceInterface.h"
#include "transport/VelqorDriverInterface.h"

void DeviceCommands::setFingerprintServiceMakers(FingerprintServiceMakers makers) {
  std::lock_guard<std::mutex> lock(fingerprintMutex_);
  serviceMakers_ = std::move(makers);
  // Dropping the chosen client makes the next listing probe again with the new makers.
  fingerprintClient_.reset();
}

std::vector<DeviceRecord> DeviceCommands::getFingerprintDevices() {
  std::lock_guard<std::mutex> lock(fingerprintMutex_);
  // A chosen client is kept as long as it reports readers; an empty list starts a new probe.
  if (fingerprintClient_) {
    std::vector<DeviceRecord> readers = fingerprintClient_->getDeviceList();
    if (!readers.empty()) return readers;
  }
  // With no client chosen yet the probe runs too: otherwise nothing would ever choose one.
  return probeFingerprintServices();
}

std::vector<DeviceRecord> DeviceCommands::probeFingerprintServices() {
  auto makeDriver = [this]() -> std::unique_ptr<DriverInterface> {
    if (serviceMakers_.driverService) return serviceMakers_.driverService();
    return std::make_unique<VelqorDriverInterface>();
  };
  auto makeRegisteredDevice = [this]() -> std::unique_ptr<DriverInterface> {
    if (serviceMakers_.registeredDeviceService) return serviceMakers_.registeredDeviceService();
    return std::make_unique<RDServiceInterface>();
  };

  // The old client is dropped first, so afterwards fingerprintClient_ holds only what this probe
  // chose.
  fingerprintClient_.reset();
  std::unique_ptr<DriverInterface> driver = makeDriver();
  if (driver && driver->isAvailable()) {
    logDebug("Velqor driver available");
    std::vector<DeviceRecord> readers = driver->getDeviceList();
    // An available driver service that lists readers is chosen at once.
    if (!readers.empty()) {
      fingerprintClient_ = std::move(driver);
      return readers;
    }
    // The driver service is available but lists no readers, so the registered-device service is
    // tried; if it is available it is kept, even with an empty list.
    driver.reset();
    std::unique_ptr<DriverInterface> registered = makeRegisteredDevice();
    if (registered && registered->isAvailable()) {
      logDebug("RD Service available");
      readers = registered->getDeviceList();
      fingerprintClient_ = std::move(registered);
      return readers;
    }
    // Neither service gave a reader, so a new driver-service client is kept for the next call.
    fingerprintClient_ = makeDriver();
    return {};
  }
  driver.reset();
  logDebug("Velqor driver not available");
  // With the driver service unavailable, the registered-device service is kept if it is available,
  // but this call still returns an empty list; the kept client answers the next call.
  std::unique_ptr<DriverInterface> registered = makeRegisteredDevice();
  if (registered && registered->isAvailable()) {
    logDebug("RD Service available");
    fingerprintClient_ = std::move(registered);
  }
  return {};
}
