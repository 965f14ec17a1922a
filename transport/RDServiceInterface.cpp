/*
 * Finds the maker's fingerprint readers through a local service that listens on one port of a
 * range. isAvailable probes each port with RDSERVICE until one answer's body holds the maker's
 * marker. getDeviceList asks every port for DEVICEINFO, keeps the readers whose model starts with
 * "VN", and records in portMap_ which port reported each serial. capture later sends its CAPTURE
 * request to that port. Every request goes through exchange, which sends an XML body and hands
 * back both the status and the body.
 */
#include "transport/RDServiceInterface.h"

#include <pugixml.hpp>

#include <utility>

#include "common/Logging.h"
#include "transport/UsbIds.h"

namespace {

const char* const kContentType = "text/xml";

// The capture body is split around its time-out value; captureBody puts the decimal time-out
// between head and tail, so 10000 gives timeout="10000".
const char* const kCaptureBodyHead =
    "<PidOptions ver=\"1.0\"> <Opts fCount=\"1\" fType=\"2\" format=\"0\" pidVer=\"2.0\" timeout=\"";
const char* const kCaptureBodyTail =
    "\" env=\"I\" posh=\"UNKNOWN\" /> <CustOpts> <Param name=\"IsGUIRequired\" value=\"n\" /></CustOpts> "
    "</PidOptions>";

// rfind from position 0 can only match at the start, so this tests a prefix without searching the
// whole text; an empty prefix always matches.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The reader's serial: the value of the first "additional_info" child named "srno".
std::string serialOf(const pugi::xml_node& deviceInfo) {
  // A missing additional_info child gives an empty range, so the serial comes back empty and
  // readDeviceInfo drops the reader.
  for (pugi::xml_node param : deviceInfo.child("additional_info").children()) {
    // Text and comment nodes among the parameters have no name attribute and are skipped.
    if (param.type() != pugi::node_element) continue;
    if (std::string(param.attribute("name").as_string()) == "srno") return param.attribute("value").as_string();
  }
  return std::string();
}

void idsForModel(const std::string& model, uint32_t& vendorId, uint32_t& productId) {
  // Models other than the two known ones keep vendor and product id 0 in their record.
  vendorId = 0;
  productId = 0;
  if (model == "VN510") {
    vendorId = RDServiceInterface::kSecondReaderVendorId;
    productId = RDServiceInterface::kVn510ProductId;
  } else if (model == "VN1000") {
    vendorId = usb_ids::kVendorId;
    productId = RDServiceInterface::kVn1000ProductId;
  }
}

}  // namespace

RDServiceInterface::RDServiceInterface() : RDServiceInterface(kBaseAddress, kFirstPort, kLastPort) {}

RDServiceInterface::RDServiceInterface(std::string baseAddress, int32_t firstPort, int32_t lastPort)
    : firstPort_(firstPort), lastPort_(lastPort), baseAddress_(std::move(baseAddress)) {}

RDServiceInterface::~RDServiceInterface() = default;

int32_t RDServiceInterface::getDriverType() { return kDriverType; }

int32_t RDServiceInterface::match(std::string, std::vector<std::string>) { return kMatchNotOffered; }

// The port is appended in decimal straight after the base address, with no separator added here.
std::string RDServiceInterface::portUrl(int32_t port) const { return baseAddress_ + std::to_string(port); }

int RDServiceInterface::exchange(const std::string& url, const std::string& method, const std::string& request,
                                 std::string& body) {
  // The body is read whatever the status, because isAvailable decides on the body's marker rather
  // than on the status.
  int status = httpClient_.sendRequest(url, method, request, kContentType, false);
  body = httpClient_.getResponse();
  return status;
}

bool RDServiceInterface::isAvailable() {
  // 64-bit so that a range ending at the largest port number still ends.
  for (int64_t port = firstPort_; port <= lastPort_; ++port) {
    std::string body;
    // The first port whose answer holds the marker ends the search; later ports are not probed.
    int status = exchange(portUrl(static_cast<int32_t>(port)), "RDSERVICE", "", body);
    // Some services answer the probe with another status; the marker in the body decides.
    if (status != 200) logError("RDService not running");
    if (body.find(kMakerMarker) != std::string::npos) return true;
  }
  return false;
}

std::vector<DeviceRecord> RDServiceInterface::getDeviceList() {
  std::vector<DeviceRecord> devices;
  // Every port of the range is asked, so readers appear in port order and one port's failure only
  // leaves its readers out.
  for (int64_t port = firstPort_; port <= lastPort_; ++port) readDeviceInfo(static_cast<int32_t>(port), devices);
  return devices;
}

void RDServiceInterface::readDeviceInfo(int32_t port, std::vector<DeviceRecord>& devices) {
  std::string body;
  int status = exchange(portUrl(port) + deviceInfoPath_, "DEVICEINFO", "", body);
  if (status != 200) {
    logError("RDService device info failed : " + std::to_string(status));
    return;
  }
  ReaderInfo reader;
  // A reader without a serial is neither mapped to a port nor listed.
  if (!readDeviceInfoAnswer(body, reader) || reader.serial.empty()) return;
  // emplace keeps an existing entry, so when two ports report the same serial, the port asked
  // first wins. The mapping happens before the model check, so skipped readers still get a port.
  portMap_.emplace(reader.serial, port);
  if (!startsWith(reader.model, "VN")) {
    logDebug("Skipping device with model: " + reader.model);
    return;
  }
  DeviceRecord record;
  idsForModel(reader.model, record.vendorId, record.productId);
  record.serial = reader.serial;
  record.model = reader.model;
  devices.push_back(record);
}

bool RDServiceInterface::readDeviceInfoAnswer(const std::string& body, ReaderInfo& reader) {
  // Starting from an empty ReaderInfo means a false answer leaves both fields empty.
  reader = ReaderInfo();
  if (body.empty()) {
    logError("RDService device info empty");
    return false;
  }
  pugi::xml_document document;
  // A broken document is refused as a whole: pugixml would otherwise hand over the part it read.
  pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size());
  pugi::xml_node deviceInfo = document.child("DeviceInfo");
  if (!parsed || !deviceInfo) {
    logError("RDService device info invalid");
    return false;
  }
  // A missing "mi" attribute reads as an empty model, which then fails the "VN" prefix test.
  reader.model = deviceInfo.attribute("mi").as_string();
  reader.serial = serialOf(deviceInfo);
  return true;
}

std::string RDServiceInterface::captureBody(uint32_t timeOut) {
  return kCaptureBodyHead + std::to_string(timeOut) + kCaptureBodyTail;
}

int32_t RDServiceInterface::portFor(const std::string& serial) const {
  auto found = portMap_.find(serial);
  // An unknown serial, including one never listed, falls back to the first port of the range.
  return found != portMap_.end() ? found->second : firstPort_;
}

int32_t RDServiceInterface::capture(uint32_t timeOut, std::string serial, bool /*encrypted: PID data is the service's*/) {
  std::string body;
  int status = exchange(portUrl(portFor(serial)) + capturePath_, "CAPTURE", captureBody(timeOut), body);
  if (status != 200) {
    logError("RDService capture failed : " + std::to_string(status));
    // No answer at all must not read as success (0).
    return status == 0 ? kNoStatus : status;
  }
  if (body.empty()) {
    logError("RDService capture response empty");
    return kEmptyCapture;
  }
  // Only a non-empty successful answer replaces lastCapture_; every failure leaves the previous
  // capture in place.
  lastCapture_ = std::move(body);
  return 0;
}
