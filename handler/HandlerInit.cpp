// Handler initialisation, the choice of the active device interface, token information, the lent
// card handle and provisioning.
//
// The USB interface is always asked first: a token that answers on the USB path makes it active.
// Only when it names none does the card interface get its turn. The state lock is held only to
// read or change the choice; the interfaces are asked outside it.
#include <utility>

#include "common/Logging.h"
#include "card/PKCS11CCIDDeviceInterface.h"
#include "handler/PKSC11Handler.h"
#include "platform/paths.h"
#include "transport/PKSC11USBDeviceInterface.h"

namespace {
constexpr int kUsbEnumerationType = 2;  // the device type every re-selection enumerates
}  // namespace

DeviceInterfaceFactory DeviceInterfaceFactory::production() {
  DeviceInterfaceFactory factory;
  factory.usb = [](const ClientIdentity& identity) -> std::unique_ptr<PKSC11DeviceInterface> {
    return std::make_unique<PKSC11USBDeviceInterface>(identity.issuer, identity.keyData, identity.password);
  };
  factory.card = [](const ClientIdentity& identity) -> std::unique_ptr<CardDeviceInterface> {
    return std::make_unique<PKCS11CCIDDeviceInterface>(identity.issuer, identity.keyData, identity.password);
  };
  return factory;
}

std::string PKSC11Handler::getInstallFolder() { return platform::paths::installFolder(); }

int PKSC11Handler::initialisedMode() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return firstInitMode_;
}

PKSC11Handler::Interfaces PKSC11Handler::interfaces() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return Interfaces{usbInterface_.get(), cardInterface_.get(), activeInterface_};
}

PKSC11DeviceInterface* PKSC11Handler::activeInterface() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return activeInterface_;
}

void PKSC11Handler::setActiveInterface(PKSC11DeviceInterface* active) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  activeInterface_ = active;
}

void PKSC11Handler::buildInterfaces(int mode) {
  // Two threads initialising at once must not build two pairs: the build lock makes the second
  // one find the first one's interfaces. Constructing an interface talks to no token.
  std::lock_guard<std::mutex> build(buildMutex_);
  Interfaces existing = interfaces();
  if (existing.usb != nullptr && existing.card != nullptr) return;
  // The identity is fixed by the first initialisation: a later mode never rebuilds anything.
  ClientIdentity identity = clientIdentityForMode(mode);
  std::unique_ptr<PKSC11DeviceInterface> usb;
  std::unique_ptr<CardDeviceInterface> card;
  if (existing.usb == nullptr && factory_.usb) usb = factory_.usb(identity);
  if (existing.card == nullptr && factory_.card) card = factory_.card(identity);
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (firstInitMode_ < 0) firstInitMode_ = mode;
  if (usb) usbInterface_ = std::move(usb);
  if (card) cardInterface_ = std::move(card);
}

int PKSC11Handler::init(int mode, void* cardHandle, int initType) {
  buildInterfaces(mode);
  Interfaces current = interfaces();
  auto handle = reinterpret_cast<PKSC11DeviceInterface::CardHandle>(cardHandle);
  if (current.usb != nullptr) current.usb->setExternalHandle(handle);
  if (current.card != nullptr) current.card->setExternalHandle(handle);

  if (current.usb != nullptr && !current.usb->getConnectedDeviceList().empty()) {
    setActiveInterface(current.usb);
    session_turn::Turn tokenTurn = usbTurn(current.usb, engine_locks::kEnumerationTimeoutMs);
    std::lock_guard<std::mutex> turn(deviceInfoMutex_);  // enumeration re-reads device information
    current.usb->initDevices(initType);
  } else if (current.card != nullptr) {
    current.card->getConnectedDeviceList();  // asked for its readers' sake; the answer does not matter
    setActiveInterface(current.card);
  }
  logDebug("init connected device completed");
  return 0;
}

std::vector<std::string> PKSC11Handler::getConnectedDeviceList() {
  Interfaces current = interfaces();
  if (current.usb == nullptr && current.card == nullptr) {
    logError("getConnectedDeviceList: interfaces not initialized");
    return {};
  }
  if (current.usb != nullptr) {
    std::vector<std::string> serials = current.usb->getConnectedDeviceList();
    if (!serials.empty()) {
      // Coming back from the card path: the USB tokens are set up before they are used.
      if (current.active != current.usb) {
        session_turn::Turn tokenTurn = usbTurn(current.usb, engine_locks::kEnumerationTimeoutMs);
        std::lock_guard<std::mutex> turn(deviceInfoMutex_);  // enumeration re-reads device information
        current.usb->initDevices(kUsbEnumerationType);
      }
      setActiveInterface(current.usb);
      return serials;
    }
  }
  if (current.card != nullptr) {
    std::vector<std::string> serials = current.card->getConnectedDeviceList();
    if (!serials.empty()) {
      setActiveInterface(current.card);
      return serials;
    }
  }
  return {};
}

int PKSC11Handler::getDeviceInitStatus() { return initStatus_.load(); }

bool PKSC11Handler::readDeviceInfo(PKSC11DeviceInterface& device, const char* serial, TokenInfo& info) {
  // The record belongs to the interface and is freed by its next query (its own enumeration and
  // attempt count read the information too), so these calls of this handler's threads take turns
  // until the fields are copied.
  session_turn::Turn tokenTurn = usbTurn(&device);
  std::lock_guard<std::mutex> turn(deviceInfoMutex_);
  const DeviceInfo* record = device.getDeviceInfo(serial);
  if (record == nullptr) return false;
  info.serialNumber = serial;
  info.spareText1 = record->spareText1;
  info.label = record->tokenName;
  info.manufacturer = record->manufacturer;
  info.model = record->model;
  info.firmwareVersion = record->firmwareVersion;
  info.identityKeyId = record->identityKeyId;
  info.infoValue215 = record->info215;
  info.infoValue60 = record->info60;
  info.userPasswordRetries = record->userPasswordRetries;
  info.singleSignOnEnabled = record->singleSignOn;
  info.singleSignOnActive = record->singleSignOnActive;
  info.modelFlag = record->modelFlag;
  info.fingerprintCapacity = record->fingerprintCapacity;
  info.fingerprintSlotsFree = record->fingerprintSlotsFree;
  info.infoValue204 = record->info204;
  info.certificateCount = record->info218;
  info.spareText2 = record->spareText2;
  info.spareText3 = record->spareText3;
  info.cardInfoValue = record->cardInfoValue;
  return true;
}

TokenInfo PKSC11Handler::getTokenInfo(const char* serial) {
  TokenInfo info;
  getConnectedDeviceList();
  PKSC11DeviceInterface* device = activeInterface();
  if (device == nullptr) {
    logError("getTokenInfo: deviceInterface is null");
    return info;
  }
  if (serial == nullptr || !readDeviceInfo(*device, serial, info)) return TokenInfo{};
  std::lock_guard<std::mutex> lock(stateMutex_);
  tokenInfo_ = info;
  return info;
}

TokenInfo PKSC11Handler::tokenInfoFor(const char* serial) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!tokenInfo_.serialNumber.empty() && tokenInfo_.serialNumber == serial) return tokenInfo_;
  }
  // Another token's information (or none) is cached: this token's is read afresh.
  return getTokenInfo(serial);
}

bool PKSC11Handler::hasUnserializedDevice() {
  CardDeviceInterface* card = interfaces().card;
  return card != nullptr && card->hasUnserializedDevice();
}

void PKSC11Handler::setExternalSmartcardHandle(void* cardHandle) {
  Interfaces current = interfaces();
  auto handle = reinterpret_cast<PKSC11DeviceInterface::CardHandle>(cardHandle);
  if (current.usb != nullptr) current.usb->setExternalHandle(handle);
  if (current.card != nullptr) current.card->setExternalHandle(handle);
}

void PKSC11Handler::clearExternalSmartcardHandle() {
  Interfaces current = interfaces();
  if (current.usb != nullptr) current.usb->clearExternalHandle();
  if (current.card != nullptr) current.card->clearExternalHandle();
}

namespace {
P71ProvisionResult noCardInterfaceResult() {
  P71ProvisionResult result;
  result.errorMessage = "CCID device interface not initialized";
  return result;
}
}  // namespace

P71ProvisionResult PKSC11Handler::provisionDevice(const char* serial, const P71ProvisionConfig& config,
                                                  ProvisionProgress progress) {
  CardDeviceInterface* card = interfaces().card;
  if (card == nullptr) return noCardInterfaceResult();
  return card->provisionDevice(serial, config, std::move(progress));
}

P71ProvisionResult PKSC11Handler::provisionUnserializedDevice(const P71ProvisionConfig& config,
                                                              ProvisionProgress progress) {
  CardDeviceInterface* card = interfaces().card;
  if (card == nullptr) return noCardInterfaceResult();
  return card->provisionUnserialized(config, std::move(progress));
}
