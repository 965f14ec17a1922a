// The device list of USBHandler and the dispatch of one exchange to a token's HID device or to
// its card reader.
#include "transport/USBHandler.h"

#include <algorithm>
#include <chrono>

#include "common/Logging.h"
#include "transport/UsbIds.h"

namespace {

constexpr const char* kMinimumReaderFirmware = "1.4.6";

uint64_t steadyClockMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string cut(const std::string& text, size_t length) { return text.substr(0, std::min(text.size(), length)); }

int familyFilter(uint32_t productId) {
  if (usb_ids::isHidFamily(productId)) return 1;
  if (usb_ids::isCardFamily(productId)) return 2;
  return 0;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// How one kind of exchange differs from the others.
struct USBHandler::ExchangeDescription {
  const char* name;     // prefix of the handle-choice log lines
  int notFound;         // the serial is not in the list
  int openFailed;       // the HID device or the card connection cannot be opened
  bool retryOnCard;     // reconnect and repeat once after a failed exchange on the own connection
  uint8_t command;
};

USBHandler::USBHandler() : USBHandler(Environment{}) {}

USBHandler::USBHandler(Environment environment)
    : hid_(environment.hid ? *environment.hid : hidapiBackend()),
      smartCard_(environment.pcsc ? *environment.pcsc : platform::pcsc::systemApi()),
      clockMs_(environment.clockMs ? environment.clockMs : steadyClockMs),
      cardReadersFirst_(environment.cardReadersFirst ? environment.cardReadersFirst : [] { return true; }) {}

USBHandler::~USBHandler() { closeAllDevices(); }

USBHandler& globalUsbHandler() {
  static USBHandler handler;
  return handler;
}

int USBHandler::findDeviceIndex(const char* serial) {
  if (records_.empty()) return -1;
  if (serial == nullptr || *serial == '\0') return 0;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_[i]->serial == serial) return static_cast<int>(i);
  }
  return -1;
}

USBHandler::RecordPtr USBHandler::findRecord(const char* serial) {
  int index = findDeviceIndex(serial);
  return index < 0 ? nullptr : records_[static_cast<size_t>(index)];
}

uint32_t USBHandler::getChannelId(const char* serial) {
  std::lock_guard<std::mutex> hold(listMutex_);
  int index = findDeviceIndex(serial);
  return index < 0 ? 0 : records_[static_cast<size_t>(index)]->channelId;
}

std::vector<UsbDeviceRecord> USBHandler::devices() {
  std::lock_guard<std::mutex> hold(listMutex_);
  std::vector<UsbDeviceRecord> copies;
  for (const RecordPtr& record : records_) copies.push_back(*record);
  return copies;
}

void USBHandler::setEnumerationFilter(uint32_t vendorId, uint32_t productId, uint32_t interfaceNumber) {
  std::lock_guard<std::mutex> hold(listMutex_);
  filterVendor_ = vendorId;
  filterProduct_ = productId;
  filterInterface_ = interfaceNumber;
}

std::vector<std::string> USBHandler::getDeviceSerials(const uint32_t* vendorIds, const uint32_t* productIds,
                                                      const uint32_t* interfaceNumbers, int count) {
  bool anyHid = false;
  bool anyCard = false;
  for (int i = 0; i < count; ++i) {
    anyHid = anyHid || usb_ids::isHidFamily(productIds[i]);
    anyCard = anyCard || usb_ids::isCardFamily(productIds[i]);
  }
  int filter = anyHid && !anyCard ? 1 : (anyCard && !anyHid ? 2 : 0);

  platform::pcsc::CardHandle lent = 0;
  uint32_t lentProtocol = 0;
  {
    std::lock_guard<std::mutex> hold(externalMutex_);
    lent = externalHandle_;
    lentProtocol = externalProtocol_;
  }
  std::vector<std::string> serials;
  // A serial names one token, even when several readers (the slots of one reader) report it.
  for (const std::string& serial :
       smartCard_.getConnectedDevices(VelqorUSBSmartCard::kUsbTokenReaders, lent, lentProtocol, filter)) {
    if (!contains(serials, serial)) serials.push_back(serial);
  }
  for (int i = 0; i < count; ++i) {
    for (const HidDeviceInfo& device :
         hid_.enumerate(static_cast<uint16_t>(vendorIds[i]), static_cast<uint16_t>(productIds[i]))) {
      if (device.interfaceNumber != static_cast<int>(interfaceNumbers[i])) continue;
      std::string serial = device.serial.empty() ? device.product : device.serial;
      if (!contains(serials, serial)) serials.push_back(serial);
    }
  }
  return serials;
}

void USBHandler::removeRecord(const RecordPtr& record) {
  std::lock_guard<std::mutex> hold(listMutex_);
  records_.erase(std::remove(records_.begin(), records_.end(), record), records_.end());
}

int USBHandler::refreshDeviceList(uint32_t vendorId, uint32_t productId, uint32_t interfaceNumber,
                                  const char* serial) {
  const std::string wanted = serial ? serial : "";
  bool readersFirst = usb_ids::isHidFamily(productId) || (productId >= usb_ids::kCardFamilyFirst && cardReadersFirst_());
  if (readersFirst) {
    int result = cardReaderPass(productId, wanted);
    setEnumerationFilter(vendorId, productId, interfaceNumber);
    if (result != 1) return result;
  }
  return hidPass(vendorId, productId, interfaceNumber, wanted);
}

// Finds the tokens of one product behind their card readers. Answers 0 when the list holds a
// token afterwards, and 1 to go on with the HID pass.
int USBHandler::cardReaderPass(uint32_t productId, const std::string& serial) {
  platform::pcsc::CardHandle lent = 0;
  uint32_t lentProtocol = 0;
  {
    std::lock_guard<std::mutex> hold(externalMutex_);
    lent = externalHandle_;
    lentProtocol = externalProtocol_;
  }
  std::vector<std::string> readers =
      smartCard_.getConnectedDevices(VelqorUSBSmartCard::kAllReaders, lent, lentProtocol, familyFilter(productId));

  std::vector<RecordPtr> stale;
  {
    std::lock_guard<std::mutex> hold(listMutex_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      const UsbDeviceRecord& record = **it;
      if (record.cardFlag == 1 && record.productId == productId && !contains(readers, record.serial)) {
        stale.push_back(*it);
      }
    }
  }
  for (const RecordPtr& record : stale) {
    removeRecord(record);
    closeRecordHandles(*record);
  }

  // A wanted serial that no reader has may still be a HID token: the HID pass looks for it.
  if (!serial.empty() && !contains(readers, serial)) return 1;
  std::vector<std::string> work = serial.empty() ? readers : std::vector<std::string>{serial};

  for (const std::string& readerSerial : work) {
    std::vector<RecordPtr> replaced;
    {
      std::lock_guard<std::mutex> hold(listMutex_);
      for (const RecordPtr& record : records_) {
        if (record->cardFlag == 1 && record->serial == readerSerial && record->productId == productId) {
          replaced.push_back(record);
        }
      }
    }
    for (const RecordPtr& record : replaced) {
      removeRecord(record);
      closeRecordHandles(*record);
    }
    auto record = std::make_shared<UsbDeviceRecord>();
    record->serial = cut(readerSerial, UsbDeviceRecord::kMaxSerial);
    record->productId = productId;
    record->cardFlag = 1;
    {
      std::lock_guard<std::mutex> hold(listMutex_);
      records_.push_back(record);
    }
    std::string version;
    std::string minimum = kMinimumReaderFirmware;
    if (getVersion(record->serial.c_str(), &version) != 0 || utils_.compareVersion(version, minimum) < 0) {
      removeRecord(record);
      closeRecordHandles(*record);
    }
  }

  // Only a token of this product found behind a reader ends the search: a reader token of another
  // product must not hide this product's tokens on the HID bus (a card-family token on HID, for
  // one, would be listed but never get a record).
  std::lock_guard<std::mutex> hold(listMutex_);
  bool found = std::any_of(records_.begin(), records_.end(), [productId](const RecordPtr& record) {
    return record->cardFlag == 1 && record->productId == productId;
  });
  return found ? 0 : 1;
}

int USBHandler::hidPass(uint32_t vendorId, uint32_t productId, uint32_t interfaceNumber, const std::string& serial) {
  std::lock_guard<std::mutex> hold(listMutex_);
  std::vector<HidDeviceInfo> found;
  for (const HidDeviceInfo& device :
       hid_.enumerate(static_cast<uint16_t>(vendorId), static_cast<uint16_t>(productId))) {
    if (device.interfaceNumber != static_cast<int>(interfaceNumber)) continue;
    HidDeviceInfo listed = device;
    if (listed.serial.empty()) listed.serial = listed.product;
    found.push_back(listed);
  }
  auto isFound = [&found](const std::string& candidate) {
    return std::any_of(found.begin(), found.end(), [&](const HidDeviceInfo& d) { return d.serial == candidate; });
  };
  for (size_t i = records_.size(); i-- > 0;) {
    RecordPtr record = records_[i];
    if (record->cardFlag == 0 && record->productId == productId && !isFound(record->serial)) {
      records_.erase(records_.begin() + static_cast<long>(i));
      closeRecordHandles(*record);
    }
  }

  std::vector<HidDeviceInfo> work;
  for (const HidDeviceInfo& device : found) {
    if (serial.empty() || device.serial == serial) work.push_back(device);
  }
  filterVendor_ = vendorId;
  filterProduct_ = productId;
  filterInterface_ = interfaceNumber;
  if (!serial.empty() && work.empty()) return -106;

  bool initFailed = false;
  for (const HidDeviceInfo& device : work) {
    auto existing = std::find_if(records_.begin(), records_.end(), [&](const RecordPtr& r) {
      return r->cardFlag == 0 && r->serial == cut(device.serial, UsbDeviceRecord::kMaxSerial);
    });
    if (existing != records_.end()) {
      // Held here so that dropping the record from the list below leaves its mutex alive.
      const RecordPtr held = *existing;
      UsbDeviceRecord& record = *held;
      std::lock_guard<std::mutex> exchange(*record.tokenMutex);
      if (record.hidDevice) hid_.close(record.hidDevice);
      record.hidDevice = nullptr;
      record.hidPath = cut(device.path, UsbDeviceRecord::kMaxPath);
      if (initFidoChannel(record) != 0) {
        // A token that does not answer INIT is dropped; it must not hide the others.
        initFailed = true;
        records_.erase(existing);
      }
      continue;
    }
    auto record = std::make_shared<UsbDeviceRecord>();
    record->hidPath = cut(device.path, UsbDeviceRecord::kMaxPath);
    record->productId = productId;
    record->serial = cut(device.serial, UsbDeviceRecord::kMaxSerial);
    if (initFidoChannel(*record) == 0) {
      records_.push_back(record);
    } else {
      initFailed = true;
    }
  }
  // The one token asked for must answer; in a general refresh a silent token is only left out.
  if (initFailed && (!serial.empty() || records_.empty())) return -101;
  return records_.empty() ? -106 : 0;
}

bool USBHandler::externalHandleServes(const UsbDeviceRecord& record, platform::pcsc::CardHandle* handle,
                                      uint32_t* protocol) {
  std::lock_guard<std::mutex> hold(externalMutex_);
  if (externalHandle_ == 0) return false;
  // A lent handle belongs to one reader: it serves only the token in that reader.
  if (smartCard_.serialOfReader(externalReader_) != record.serial) return false;
  *handle = externalHandle_;
  *protocol = externalProtocol_;
  return true;
}

void USBHandler::setExternalHandle(platform::pcsc::CardHandle handle) {
  // Lent around every operation of a caller (the minidriver): one status query gives both.
  uint32_t protocol = 0;
  std::string reader;
  if (smartCard_.statusOfHandle(handle, &protocol, &reader) != 0) return;
  std::lock_guard<std::mutex> hold(externalMutex_);
  externalHandle_ = handle;
  externalProtocol_ = protocol;
  externalReader_ = reader;
}

void USBHandler::clearExternalHandle() {
  std::lock_guard<std::mutex> hold(externalMutex_);
  externalHandle_ = 0;
  externalProtocol_ = 0;
  externalReader_.clear();
}

// A record's handles belong to the exchange holding its token mutex: they are closed only under
// that mutex, so a thread waiting for a reply never reads from a closed device.
void USBHandler::closeRecordHandles(UsbDeviceRecord& record) {
  std::lock_guard<std::mutex> exchangeLock(*record.tokenMutex);
  if (record.hidDevice) hid_.close(record.hidDevice);
  record.hidDevice = nullptr;
  smartCard_.disconnect(record.cardHandle);
  record.cardHandle = 0;
}

void USBHandler::closeAllDevices() {
  std::vector<RecordPtr> closing;
  {
    std::lock_guard<std::mutex> hold(listMutex_);
    closing.swap(records_);
  }
  for (const RecordPtr& record : closing) closeRecordHandles(*record);
}

int USBHandler::getResponse(const char* serial, const unsigned char* request, int requestLength,
                            unsigned char* reply, int* replyLength, int capacity, uint8_t command) {
  bool empty = false;
  uint32_t vendor = 0, product = 0, interfaceNumber = 0;
  {
    std::lock_guard<std::mutex> hold(listMutex_);
    empty = records_.empty();
    vendor = filterVendor_;
    product = filterProduct_;
    interfaceNumber = filterInterface_;
  }
  if (empty) {
    logDebug("Get response device list 0 so init");
    if (refreshDeviceList(vendor, product, interfaceNumber, serial) != 0) return -106;
  }
  static const ExchangeDescription kDescription{"getResponse", -106, -101, true, 0};
  ExchangeDescription description = kDescription;
  description.command = command;
  return exchange(description, serial, request, requestLength, reply, replyLength, capacity);
}

int USBHandler::getVersion(const char* serial, std::string* version) {
  unsigned char reply[256];
  int replyLength = 0;
  static const ExchangeDescription kDescription{"getVersion", -106, -101, false, kCommandVersion};
  int result = exchange(kDescription, serial, nullptr, 0, reply, &replyLength, sizeof reply);
  if (result == 0) version->assign(reinterpret_cast<char*>(reply), static_cast<size_t>(replyLength));
  return result;
}

uint32_t USBHandler::getEndianness(const char* serial) {
  unsigned char reply[256];
  int replyLength = 0;
  static const ExchangeDescription kDescription{"getEndianness", 150, 155, false, kCommandEndianness};
  int result = exchange(kDescription, serial, nullptr, 0, reply, &replyLength, sizeof reply);
  if (result != 0) return static_cast<uint32_t>(result);
  return replyLength > 0 ? reply[0] : 0;
}

int USBHandler::exchange(const ExchangeDescription& description, const char* serial, const unsigned char* request,
                         int requestLength, unsigned char* reply, int* replyLength, int capacity) {
  RecordPtr record;
  {
    std::lock_guard<std::mutex> hold(listMutex_);
    record = findRecord(serial);
  }
  if (!record) return description.notFound;
  std::lock_guard<std::mutex> exchangeLock(*record->tokenMutex);
  if (record->cardFlag == 0) return hidExchange(*record, description, request, requestLength, reply, replyLength, capacity);
  return cardExchange(*record, description, request, requestLength, reply, replyLength, capacity);
}

int USBHandler::hidExchange(UsbDeviceRecord& record, const ExchangeDescription& description, const unsigned char* request,
                            int requestLength, unsigned char* reply, int* replyLength, int capacity) {
  const bool isRequest = description.retryOnCard;
  if (isRequest) logDebug("Getresponse device is not smart card");
  if (record.channelInDoubt) {
    // Ask for a channel afresh on the broadcast channel, as a newly found token is asked.
    logDebug("Channel in doubt after a failed exchange, initialising again : " + record.serial);
    record.channelId = UsbDeviceRecord::kBroadcastChannel;
    if (initFidoChannel(record) != 0) return description.openFailed;
    record.channelInDoubt = false;
  }
  record.hidDevice = hid_.open(record.hidPath);
  if (!record.hidDevice) {
    record.channelInDoubt = true;
    return description.openFailed;
  }
  auto close = [&] {
    hid_.close(record.hidDevice);
    record.hidDevice = nullptr;
  };
  int result = writeRequest(request, requestLength, record, description.command);
  if (result != 0) {
    close();
    record.channelInDoubt = true;
    if (isRequest) logError("Unable to send request to device");
    return result;
  }
  result = readResponse(reply, replyLength, capacity, record);
  close();
  // A reply too long for the buffer came from a token that holds our channel; any other failure
  // leaves the channel in doubt.
  if (result != 0 && result != -104) record.channelInDoubt = true;
  if (result != 0) {
    if (isRequest) logError("Read data from device failed : " + std::to_string(result));
    if (description.command == kCommandEndianness) return 0;  // unknown byte order: the token counts as big-endian
  }
  return result;
}

int USBHandler::cardExchange(UsbDeviceRecord& record, const ExchangeDescription& description, const unsigned char* request,
                             int requestLength, unsigned char* reply, int* replyLength, int capacity) {
  const std::string name = description.name;
  if (description.retryOnCard) logDebug("Getresponse device is smart card");
  platform::pcsc::CardHandle lent = 0;
  uint32_t lentProtocol = 0;
  if (externalHandleServes(record, &lent, &lentProtocol)) {
    logDebug(name + ": using global external handle");
    return smartCard_.transmit(request, requestLength, reply, replyLength, capacity, description.command, lent,
                               lentProtocol);
  }
  logDebug(name + ": using own smartcard connection");
  if (record.cardHandle != 0 && smartCard_.madeBeforeFork(record.cardHandle)) {
    smartCard_.disconnect(record.cardHandle);
    record.cardHandle = 0;
  }
  if (record.cardHandle == 0 && smartCard_.connect(record.serial, &record.cardHandle, &record.cardProtocol) != 0) {
    record.cardHandle = 0;
    return description.openFailed;
  }
  int result = smartCard_.transmit(request, requestLength, reply, replyLength, capacity, description.command,
                                   record.cardHandle, record.cardProtocol);
  if (result == 0 || !description.retryOnCard) return result;

  logDebug("Smartcard send failed, reconnecting and retrying");
  smartCard_.disconnect(record.cardHandle);
  record.cardHandle = 0;
  if (smartCard_.connect(record.serial, &record.cardHandle, &record.cardProtocol) != 0) {
    record.cardHandle = 0;
    return -101;
  }
  result = smartCard_.transmit(request, requestLength, reply, replyLength, capacity, description.command,
                               record.cardHandle, record.cardProtocol);
  if (result != 0) {
    smartCard_.disconnect(record.cardHandle);
    record.cardHandle = 0;
    // The token may have been pulled (pcscd may not know yet): its reader's card is read afresh
    // before it is listed again.
    smartCard_.forgetSerialOf(record.serial);
  }
  return result;
}
