#pragma once
// The transport below the request engine: the list of USB tokens found through hidapi and through
// their card readers, and one exchange with a token, either in 64-byte HID reports (CTAPHID
// framing) or inside a class-FF APDU.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Utils.h"
#include "transport/HidBackend.h"
#include "transport/UsbDeviceRecord.h"
#include "transport/VelqorUSBSmartCard.h"

class USBHandler {
 public:
  static constexpr size_t kReportSize = 64;
  static constexpr size_t kInitPayload = 57;
  static constexpr size_t kContinuationPayload = 59;
  static constexpr uint8_t kCommandInit = 0x86;
  static constexpr uint8_t kCommandVersion = 0xD7;
  static constexpr uint8_t kCommandEndianness = 0xD1;
  static constexpr uint8_t kKeepAlive = 0xBB;
  static constexpr uint8_t kError = 0xBF;
  static constexpr uint64_t kReplyTimeoutMs = 30000;

  // What the transport needs of its surroundings; production uses hidapi, pcsc-lite, the steady
  // clock, and "Windows 8 or later" is true (tokens of the card family are looked for through their
  // reader first).
  struct Environment {
    HidBackend* hid = nullptr;
    platform::pcsc::Api* pcsc = nullptr;
    std::function<uint64_t()> clockMs;
    std::function<bool()> cardReadersFirst;
  };

  USBHandler();
  explicit USBHandler(Environment environment);
  virtual ~USBHandler();
  USBHandler(const USBHandler&) = delete;
  USBHandler& operator=(const USBHandler&) = delete;

  // Device list and dispatch.
  int findDeviceIndex(const char* serial);  // caller holds the device-list mutex
  uint32_t getChannelId(const char* serial);
  std::vector<std::string> getDeviceSerials(const uint32_t* vendorIds, const uint32_t* productIds,
                                            const uint32_t* interfaceNumbers, int count);
  int refreshDeviceList(uint32_t vendorId, uint32_t productId, uint32_t interfaceNumber, const char* serial);
  void setEnumerationFilter(uint32_t vendorId, uint32_t productId, uint32_t interfaceNumber);
  int getResponse(const char* serial, const unsigned char* request, int requestLength, unsigned char* reply,
                  int* replyLength, int capacity, uint8_t command);
  int getVersion(const char* serial, std::string* version);
  uint32_t getEndianness(const char* serial);
  void setExternalHandle(platform::pcsc::CardHandle handle);
  void clearExternalHandle();
  void closeAllDevices();

  // HID framing.
  int openDevice(int index);
  void closeDevice(int index);
  int writeReport(const unsigned char* report, UsbDeviceRecord& record);
  int readReport(unsigned char* buffer, int* count, UsbDeviceRecord& record, int timeoutMs);
  int writeRequest(const unsigned char* message, int length, UsbDeviceRecord& record, uint8_t command);
  int readResponse(unsigned char* buffer, int* length, int capacity, UsbDeviceRecord& record);
  int initFidoChannel(UsbDeviceRecord& record);
  static void intToBytes(int32_t value, unsigned char* bytes, int n);
  static int32_t bytesToInt(const unsigned char* bytes, int n);
  uint64_t getTickCountMs();

  // A snapshot of the device list (copies share each token's mutex).
  std::vector<UsbDeviceRecord> devices();
  VelqorUSBSmartCard& smartCard() { return smartCard_; }

 private:
  using RecordPtr = std::shared_ptr<UsbDeviceRecord>;
  struct ExchangeDescription;

  int cardReaderPass(uint32_t productId, const std::string& serial);
  int hidPass(uint32_t vendorId, uint32_t productId, uint32_t interfaceNumber, const std::string& serial);
  void removeRecord(const RecordPtr& record);
  void closeRecordHandles(UsbDeviceRecord& record);
  RecordPtr findRecord(const char* serial);
  int exchange(const ExchangeDescription& description, const char* serial, const unsigned char* request, int requestLength,
               unsigned char* reply, int* replyLength, int capacity);
  int hidExchange(UsbDeviceRecord& record, const ExchangeDescription& description, const unsigned char* request,
                  int requestLength, unsigned char* reply, int* replyLength, int capacity);
  int cardExchange(UsbDeviceRecord& record, const ExchangeDescription& description, const unsigned char* request,
                   int requestLength, unsigned char* reply, int* replyLength, int capacity);
  bool externalHandleServes(const UsbDeviceRecord& record, platform::pcsc::CardHandle* handle,
                            uint32_t* protocol);
  int readReportBefore(unsigned char* report, UsbDeviceRecord& record, uint64_t deadline);

  HidBackend& hid_;
  VelqorUSBSmartCard smartCard_;
  std::function<uint64_t()> clockMs_;
  std::function<bool()> cardReadersFirst_;
  Utils utils_;

  std::mutex listMutex_;
  std::vector<RecordPtr> records_;
  std::mutex externalMutex_;
  platform::pcsc::CardHandle externalHandle_ = 0;
  uint32_t externalProtocol_ = 0;
  std::string externalReader_;
  uint32_t filterVendor_ = 0;
  uint32_t filterProduct_ = 0;
  uint32_t filterInterface_ = 0;
};

// The process-wide transport, built on first use and destroyed when the library is unloaded.
USBHandler& globalUsbHandler();
