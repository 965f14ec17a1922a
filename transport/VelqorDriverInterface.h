#pragma once
// Client of the maker's fingerprint driver service: JSON over HTTP on the local host, by default
// at DRIVER_BASE_URL (port DRIVER_PORT).
#include <cstdint>
#include <string>
#include <vector>

#include "transport/DriverInterface.h"

// True when something accepts TCP connections on 127.0.0.1 at that port (normally the driver
// service); false when nothing listens or the text is not a port number. Waits at most a short
// moment, so a probe never holds up the device list.
bool isPortInUse(std::string port);

class VelqorDriverInterface : public DriverInterface {
 public:
  static constexpr int32_t kUnexpectedStatus = -500;  // another status than expected, or none
  static constexpr int32_t kEmptyResponse = -501;
  static constexpr int32_t kUnusableResponse = -502;  // not JSON, or a member missing or of the wrong type
  static constexpr int32_t kNoMatch = -1;
  static constexpr int32_t kTemplateFormat = 2;
  static constexpr int32_t kDriverType = 2;

  VelqorDriverInterface();
  // The service at another address, e.g. "http://127.0.0.1:18090" with port "18090".
  VelqorDriverInterface(std::string baseUrl, std::string port);
  ~VelqorDriverInterface() override;

  bool isAvailable() override;
  int32_t capture(uint32_t timeOut, std::string serial, bool encrypted) override;
  int32_t match(std::string liveTemplate, std::vector<std::string> templates) override;
  std::vector<DeviceRecord> getDeviceList() override;
  int32_t getDriverType() override;

  // The capture URL for a serial; characters outside the URL's unreserved set are
  // percent-encoded, so a serial can never reach another path or the query.
  std::string captureUrl(const std::string& serial, bool encrypted) const;
  // The answer bodies of a 200 status, read as the operations read them (with their log lines);
  // public so that they can be checked and fuzzed without a service.
  static std::vector<DeviceRecord> readDeviceList(const std::string& body);
  // 0 with the kept capture text in `result`, or -501 / -502.
  static int32_t readCaptureAnswer(const std::string& body, std::string& result);
  // 0 match, -1 no match, the service's non-zero error code, or -501 / -502.
  static int32_t readMatchAnswer(const std::string& body);

  // The JSON body of a match request.
  static std::string matchBody(const std::string& liveTemplate, std::vector<std::string> templates);

 private:
  // Sends one request with the driver's content type; the status, the body in `body`.
  int exchange(const std::string& url, const std::string& method, const std::string& request, std::string& body);

  std::string baseUrl_;
  std::string port_;
};
