#pragma once
// The client of a local fingerprint service: whether it runs, the readers it reports, one capture
// and one match. The device interface chooses one implementation (the driver service first, the
// registered-device service second) and asks it only for availability and readers.
//
// Whatever a service answers is untrusted input: an answer of the wrong shape or type gives the
// client's failure code, never an exception.
#include <cstdint>
#include <string>
#include <vector>

#include "common/HttpClient.h"
#include "transport/DeviceRecord.h"

class DriverInterface {
 public:
  DriverInterface();
  virtual ~DriverInterface();
  DriverInterface(const DriverInterface&) = delete;
  DriverInterface& operator=(const DriverInterface&) = delete;

  virtual bool isAvailable() = 0;
  // One fingerprint sample from the reader with that serial; 0 with the result kept for
  // getLastCapture, or the client's failure code.
  virtual int32_t capture(uint32_t timeOut, std::string serial, bool encrypted) = 0;
  // 0 when the live template matches one of the stored ones, -1 when none does, else a code.
  virtual int32_t match(std::string liveTemplate, std::vector<std::string> templates) = 0;
  virtual std::vector<DeviceRecord> getDeviceList() = 0;
  virtual std::string getDetailText();
  virtual std::string getLastCapture();
  // 2 for the driver service client, 0 for the registered-device service client.
  virtual int32_t getDriverType() = 0;

  // Exchanges with a service that accepts but never answers end after these time-outs.
  void setTimeouts(const HttpClient::Timeouts& timeouts);

 protected:
  std::string lastCapture_;
  HttpClient httpClient_;
};
