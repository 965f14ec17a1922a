#pragma once
// Client of a registered-device fingerprint service on the local host: it listens on one port of
// a small range and speaks XML over HTTP with the custom methods RDSERVICE, DEVICEINFO and
// CAPTURE. Lists the maker's readers ("VN" models) and captures; matching is not offered.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transport/DriverInterface.h"

class RDServiceInterface : public DriverInterface {
 public:
  static constexpr int32_t kMatchNotOffered = -503;
  static constexpr int32_t kEmptyCapture = -603;
  static constexpr int32_t kNoStatus = -500;  // capture: no HTTP answer at all
  static constexpr int32_t kDriverType = 0;

  static constexpr int32_t kFirstPort = 11100;
  static constexpr int32_t kLastPort = 11110;
  static constexpr const char* kBaseAddress = "http://127.0.0.1:";
  static constexpr const char* kDeviceInfoPath = "/rd/info";
  static constexpr const char* kCapturePath = "/rd/capture";
  // Marker of the maker's service in its RDSERVICE answer.
  static constexpr const char* kMakerMarker = "Brelvane";

  // Reader models and the ids their records get.
  static constexpr uint32_t kSecondReaderVendorId = 0x3A61;  // the maker's second reader vendor
  static constexpr uint32_t kVn510ProductId = 2010;
  static constexpr uint32_t kVn1000ProductId = 258;

  RDServiceInterface();
  // Another address or port range; the port in decimal follows the base address directly.
  RDServiceInterface(std::string baseAddress, int32_t firstPort, int32_t lastPort);
  ~RDServiceInterface() override;

  bool isAvailable() override;
  int32_t capture(uint32_t timeOut, std::string serial, bool encrypted) override;
  int32_t match(std::string liveTemplate, std::vector<std::string> templates) override;
  std::vector<DeviceRecord> getDeviceList() override;
  int32_t getDriverType() override;

  // What one port's device information tells of its reader.
  struct ReaderInfo {
    std::string model;   // the "mi" attribute
    std::string serial;  // the first "srno" parameter; empty when there is none
  };
  // Reads a DEVICEINFO answer body of a 200 status (with its log lines); false when it is empty
  // or not a well-formed document with "DeviceInfo" at the top. Public so that it can be checked
  // and fuzzed without a service.
  static bool readDeviceInfoAnswer(const std::string& body, ReaderInfo& reader);

  // The capture request body for a time-out in milliseconds.
  static std::string captureBody(uint32_t timeOut);
  // The port a capture for this serial goes to: where a device list reported it, else the
  // first port of the range.
  int32_t portFor(const std::string& serial) const;

 private:
  std::string portUrl(int32_t port) const;
  int exchange(const std::string& url, const std::string& method, const std::string& request, std::string& body);
  // Reads one port's device information; appends the reader when it is one of the maker's.
  void readDeviceInfo(int32_t port, std::vector<DeviceRecord>& devices);

  int32_t firstPort_;
  int32_t lastPort_;
  std::string baseAddress_;
  std::string deviceInfoPath_ = kDeviceInfoPath;
  std::string capturePath_ = kCapturePath;
  std::map<std::string, int32_t> portMap_;
};
