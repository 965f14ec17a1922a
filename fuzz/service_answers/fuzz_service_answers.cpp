// Answer bodies of the two local fingerprint services, as their clients read them: the driver
// service's JSON (device list, capture, match) and the registered-device service's DEVICEINFO XML.
// Anything that listens on the service's port can send these bytes, so every body must give a
// result or a clear refusal. The whole input is the body, handed to every reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/Utils.h"
#include "transport/DeviceRecord.h"
#include "transport/RDServiceInterface.h"
#include "transport/VelqorDriverInterface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  std::vector<DeviceRecord> devices = VelqorDriverInterface::readDeviceList(body);
  if (body.empty() && !devices.empty()) std::abort();
  for (const DeviceRecord& device : devices) {
    DeviceRecord copy = device;  // records leave the client by copy
    (void)copy;
  }

  std::string capture = "unchanged";
  int32_t captured = VelqorDriverInterface::readCaptureAnswer(body, capture);
  if (captured != 0 && captured != VelqorDriverInterface::kEmptyResponse &&
      captured != VelqorDriverInterface::kUnusableResponse) {
    std::abort();
  }
  if (body.empty() && captured != VelqorDriverInterface::kEmptyResponse) std::abort();
  if (captured == 0) {  // what is kept of a capture is itself a JSON object
    Json::Value kept;
    Utils utils;
    if (!utils.parseJson(kept, capture.c_str()) || !kept.isObject() || !kept["isoTemplate"].isString()) std::abort();
  }

  int32_t matched = VelqorDriverInterface::readMatchAnswer(body);
  if (body.empty() && matched != VelqorDriverInterface::kEmptyResponse) std::abort();

  RDServiceInterface::ReaderInfo reader;
  reader.model = "left over";
  bool read = RDServiceInterface::readDeviceInfoAnswer(body, reader);
  if (body.empty() && read) std::abort();
  // A refused answer leaves nothing of an earlier one behind.
  if (!read && (!reader.model.empty() || !reader.serial.empty())) std::abort();
  return 0;
}
