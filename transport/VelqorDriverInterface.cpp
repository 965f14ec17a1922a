/*
 * Talks to the local fingerprint driver service over HTTP. isAvailable first probes the TCP port
 * on the loopback address and only then calls the activate path. getDeviceList, capture and match
 * each send one request through exchange and hand a 200 body to a static reader. The readers parse
 * the body as JSON, check the type of every member they use, and turn any failure into a negative
 * code or an empty list, never an exception. A successful capture is kept in lastCapture_ as a
 * re-serialised object that holds only the chosen members.
 */
#include "transport/VelqorDriverInterface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <utility>

#include "common/Constants.h"
#include "common/Logging.h"
#include "common/Utils.h"

namespace {

const char* const kContentType = "application/JSON";
// Loopback connections are accepted or refused at once; the limit only guards against a
// firewall that swallows the SYN.
constexpr int kProbeTimeoutMs = 500;

// Only the whole text as a decimal number from 1 to 65535 is accepted. "8080" passes; "8080x", "
// 8080", "+80", "0" and "70000" all fail.
bool parsePort(const std::string& text, uint16_t& port) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto result = std::from_chars(text.data(), end, value);
  if (text.empty() || result.ec != std::errc() || result.ptr != end || value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Sets the socket to non-blocking so connect returns at once. An immediate success is reported
// directly, and EINPROGRESS is awaited with poll. The outcome is then read from SO_ERROR, because
// a writable socket alone does not prove the connection succeeded.
bool connectWithin(int fd, const sockaddr_in& address, int timeoutMs) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd waiting{fd, POLLOUT, 0};
  int ready;
  // After a signal, poll is restarted with the full timeout each time, so interruptions can
  // lengthen the total wait.
  do {
    ready = ::poll(&waiting, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  // 0 means the timeout expired and a negative value means poll failed; both count as not
  // connected.
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Utils::parseJson lets the reader's own errors (nesting too deep, for one) escape as exceptions.
bool parseAnswer(Json::Value& root, const std::string& body) {
  try {
    // A new Utils is made for each call, so no parser state carries over from one body to the
    // next.
    Utils utils;
    return utils.parseJson(root, body.c_str());
  } catch (const std::exception&) {
    return false;
  }
}

// The member as text: false when it is present with a type other than string (null reads as
// missing).
bool optionalText(const Json::Value& object, const char* name, std::string& text, bool& present) {
  // The const operator[] gives a null value for a missing name, so a missing member and an
  // explicit null are treated alike, and text is cleared so that no earlier value stays behind.
  const Json::Value& member = object[name];
  present = !member.isNull();
  if (!present) {
    text.clear();
    return true;
  }
  if (!member.isString()) return false;
  text = member.asString();
  return true;
}

// A JSON number that is a whole number in range, or a text that holds exactly one such number.
bool integerOf(const Json::Value& value, int& number) {
  // isInt also accepts a double with a whole value inside int range, so 42.0 gives 42, while 42.5
  // falls through to the string test and fails.
  if (value.isInt()) {
    number = value.asInt();
    return true;
  }
  if (!value.isString()) return false;
  std::string text = value.asString();
  const char* end = text.data() + text.size();
  // The text must be exactly one decimal int. "85" gives 85; "85 ", "+85" and "" fail, and a value
  // beyond int range fails with result_out_of_range.
  auto result = std::from_chars(text.data(), end, number);
  return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// An id of a device-list entry: 0 when missing; false when present but not a uint32.
bool deviceId(const Json::Value& entry, const char* name, uint32_t& id) {
  const Json::Value& member = entry[name];
  if (member.isNull()) {
    id = 0;
    return true;
  }
  // isUInt admits only non-negative integers up to the uint32 maximum, so -1 or 4294967296 makes
  // the whole entry fail.
  if (!member.isUInt()) return false;
  id = member.asUInt();
  return true;
}

bool appendDevice(const Json::Value& entry, std::vector<DeviceRecord>& devices) {
  if (!entry.isObject() || !entry.isMember("serialNumber")) return true;  // not a reader: skipped
  const Json::Value& serial = entry["serialNumber"];
  DeviceRecord record;
  // A present serial or id of the wrong type fails the entry, and nothing is appended for it.
  if (!serial.isString() || !deviceId(entry, "vendorId", record.vendorId) ||
      !deviceId(entry, "productId", record.productId)) {
    return false;
  }
  record.serial = serial.asString();
  devices.push_back(record);
  return true;
}

// Letters, digits and -._~ only, tested by ASCII ranges so that the locale cannot change the
// answer.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percentEncoded(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // Any other byte becomes % followed by two uppercase hex digits, high nibble first: a space
      // (0x20) gives %20 and '/' (0x2F) gives %2F. Each byte of a multibyte character is encoded
      // separately.
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

// Steps 4 and 5 of a capture: the kept result, or false for an answer that cannot be used.
bool captureResult(const Json::Value& answer, std::string& result) {
  if (!answer.isObject()) return false;
  const Json::Value& errCode = answer["errCode"];
  // errCode must be an int equal to 0. isoTemplate must be a present string, while isoImage and
  // sessionKey may be missing or null, but not of another type.
  if (!errCode.isInt() || errCode.asInt() != 0) return false;
  std::string isoTemplate, isoImage, sessionKey;
  bool present = false, hasSessionKey = false;
  if (!optionalText(answer, "isoTemplate", isoTemplate, present) || !present) return false;
  if (!optionalText(answer, "isoImage", isoImage, present)) return false;
  if (!optionalText(answer, "sessionKey", sessionKey, hasSessionKey)) return false;
  int quality = 0;
  // quality is required, because a missing member reads as null and null fails integerOf.
  if (!integerOf(answer["quality"], quality)) return false;

  // Only these members are kept, and quality is stored under the name nfiq. A missing isoImage is
  // written as an empty string, while sessionKey appears only when the answer carried one.
  Json::Value kept(Json::objectValue);
  kept["isoTemplate"] = isoTemplate;
  kept["isoImage"] = isoImage;
  kept["nfiq"] = quality;
  if (hasSessionKey) kept["sessionKey"] = sessionKey;
  Utils utils;
  result = utils.jsonToString(kept);
  return true;
}

// Steps 4 and 5 of a match.
int32_t matchResult(const Json::Value& answer) {
  if (!answer.isObject()) return VelqorDriverInterface::kUnusableResponse;
  const Json::Value& errCode = answer["errCode"];
  if (!errCode.isInt()) return VelqorDriverInterface::kUnusableResponse;
  if (errCode.asInt() != 0) return errCode.asInt();
  const Json::Value& matched = answer["matchResult"];
  // Only a real JSON boolean is accepted; the string "true" or the number 1 gives
  // kUnusableResponse.
  if (!matched.isBool()) return VelqorDriverInterface::kUnusableResponse;
  return matched.asBool() ? 0 : VelqorDriverInterface::kNoMatch;
}

}  // namespace

bool isPortInUse(std::string port) {
  uint16_t number = 0;
  // A text that is not a port gives false without opening a socket, so a malformed setting reads
  // as no service running.
  if (!parsePort(port, number)) return false;
  // SOCK_CLOEXEC stops the probe socket from passing into a program started by exec while the
  // probe is open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(number);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed after the attempt whether or not the connect succeeded.
  bool listening = connectWithin(fd, address, kProbeTimeoutMs);
  ::close(fd);
  return listening;
}

// Delegates to the two-argument constructor with the configured defaults.
VelqorDriverInterface::VelqorDriverInterface() : VelqorDriverInterface(DRIVER_BASE_URL, DRIVER_PORT) {}

VelqorDriverInterface::VelqorDriverInterface(std::string baseUrl, std::string port)
    : baseUrl_(std::move(baseUrl)), port_(std::move(port)) {}

VelqorDriverInterface::~VelqorDriverInterface() = default;

int32_t VelqorDriverInterface::getDriverType() { return kDriverType; }

int VelqorDriverInterface::exchange(const std::string& url, const std::string& method, const std::string& request,
                                    std::string& body) {
  // The body is taken from the client after every send, failed ones included, so it never holds a
  // body from an earlier request.
  int status = httpClient_.sendRequest(url, method, request, kContentType, false);
  body = httpClient_.getResponse();
  return status;
}

bool VelqorDriverInterface::isAvailable() {
  // The port probe comes first, so when nothing listens no HTTP request is made and nothing is
  // logged. Both 200 and 204 count as a live service.
  if (!isPortInUse(port_)) return false;
  std::string body;
  int status = exchange(baseUrl_ + DRIVER_ACTIVATE_PATH, "GET", "", body);
  if (status == 200 || status == 204) return true;
  logError("Unable to connect to driver : " + std::to_string(status));
  return false;
}

std::vector<DeviceRecord> VelqorDriverInterface::getDeviceList() {
  std::string body;
  int status = exchange(baseUrl_ + DRIVER_DEVICE_LIST_PATH, "GET", "", body);
  // Any status other than 200 gives an empty list, the same result as a service that reports no
  // readers.
  if (status != 200) {
    logError("Unable to connect to driver : " + std::to_string(status));
    return {};
  }
  return readDeviceList(body);
}

std::vector<DeviceRecord> VelqorDriverInterface::readDeviceList(const std::string& body) {
  std::vector<DeviceRecord> devices;
  if (body.empty()) {
    logError("Driver return empty response");
    return devices;
  }
  Json::Value root;
  if (!parseAnswer(root, body)) {
    logError("Unable to parse driver response");
    return devices;
  }
  // Iterating an object visits its member values, so an array root and an object root both yield
  // their entries. Any other root gives an empty list without a log line.
  if (!root.isArray() && !root.isObject()) return devices;
  for (const Json::Value& entry : root) {
    // An entry that names a reader but cannot be read is left out; the others still count.
    if (!appendDevice(entry, devices)) logError("Unable to parse driver response");
  }
  return devices;
}

std::string VelqorDriverInterface::captureUrl(const std::string& serial, bool encrypted) const {
  // For example, the serial "A B/1" is appended as "A%20B%2F1", followed by
  // "?templateFormat=2&encryptionEnabled=true" when encrypted is set.
  return baseUrl_ + DRIVER_CAPTURE_PATH + percentEncoded(serial) + "?templateFormat=" +
         std::to_string(kTemplateFormat) + "&encryptionEnabled=" + (encrypted ? "true" : "false");
}

int32_t VelqorDriverInterface::capture(uint32_t /*timeOut: the service keeps its own*/, std::string serial,
                                       bool encrypted) {
  std::string body;
  int status = exchange(captureUrl(serial, encrypted), "GET", "", body);
  // On a non-200 status the body is never read, and kUnexpectedStatus is returned.
  if (status != 200) {
    logError("Unable to connect to driver : " + std::to_string(status));
    return kUnexpectedStatus;
  }
  std::string result;
  int32_t outcome = readCaptureAnswer(body, result);
  // lastCapture_ is replaced only when the outcome is 0, so a failed capture leaves the previous
  // result in place.
  if (outcome == 0) lastCapture_ = std::move(result);
  return outcome;
}

int32_t VelqorDriverInterface::readCaptureAnswer(const std::string& body, std::string& result) {
  if (body.empty()) {
    logError("Driver return empty response");
    return kEmptyResponse;
  }
  Json::Value answer;
  if (!parseAnswer(answer, body)) {
    logError("Unable to parse driver response");
    return kUnusableResponse;
  }
  // Any std::exception raised while reading members becomes kUnusableResponse, so the caller
  // always gets a code and never an exception.
  try {
    return captureResult(answer, result) ? 0 : kUnusableResponse;
  } catch (const std::exception&) {
    return kUnusableResponse;
  }
}

std::string VelqorDriverInterface::matchBody(const std::string& liveTemplate, std::vector<std::string> templates) {
  Utils utils;
  Json::Value request(Json::objectValue);
  request["liveTemplate"] = liveTemplate;
  // The templates are joined into one string, so ["a", "b"] is sent as "a,b".
  request["dbTemplateList"] = utils.join(templates, ",");
  request["templateFormat"] = kTemplateFormat;
  return utils.jsonToString(request);
}

int32_t VelqorDriverInterface::match(std::string liveTemplate, std::vector<std::string> templates) {
  std::string body;
  int status = exchange(baseUrl_ + DRIVER_MATCH_PATH, "POST", matchBody(liveTemplate, std::move(templates)), body);
  if (status != 200) {
    logError("Unable to connect to driver : " + std::to_string(status));
    return kUnexpectedStatus;
  }
  return readMatchAnswer(body);
}

int32_t VelqorDriverInterface::readMatchAnswer(const std::string& body) {
  if (body.empty()) {
    logError("Driver return empty response");
    return kEmptyResponse;
  }
  Json::Value answer;
  // A root that is not an object is refused here with its own log line, before matchResult runs.
  if (!parseAnswer(answer, body) || !answer.isObject()) {
    logError("Driver match invalid response");
    return kUnusableResponse;
  }
  try {
    return matchResult(answer);
  } catch (const std::exception&) {
    return kUnusableResponse;
  }
}
