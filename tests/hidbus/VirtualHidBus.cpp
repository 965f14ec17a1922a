// hidapi's functions, answered by emulated tokens instead of the kernel's hidraw devices.
//
// VELQOR_HIDBUS_DIR names a folder in which every emulated token has a description file
// "<name>.token" (lines "key=value": path, vendor_id, product_id, serial, product, manufacturer,
// interface, socket). Opening a token connects to its UNIX socket (SOCK_SEQPACKET); each HID report
// is one packet of 64 bytes in either direction, so report boundaries survive.
#include <hidapi.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// The object behind every hid_device handle: socket is the connected SOCK_SEQPACKET descriptor,
// and it stays -1 until hid_open_path connects. info is a one-element hid_device_info list that
// the handle owns. hid_close frees it with hid_free_enumeration.
struct hid_device_ {
  int socket = -1;
  // Only changes the default timeout that hid_read passes to hid_read_timeout; the socket itself
  // always stays in blocking mode.
  bool nonBlocking = false;
  hid_device_info* info = nullptr;
};

namespace {

// Every packet sent is exactly this size, and every receive buffer is this size. A write with a
// shorter payload is padded with zeros, and a longer one is cut off.
constexpr size_t kReportSize = 64;

using Description = std::map<std::string, std::string>;

// Returns an empty string when the variable is unset. listTokens treats that as a bus with no
// tokens.
std::string busFolder() {
  const char* folder = std::getenv("VELQOR_HIDBUS_DIR");
  return folder ? folder : "";
}

// Splits each line at its first '=', so a value may itself contain '='. Lines without '=' are
// ignored, and a repeated key keeps its last value. Nothing is trimmed, so spaces or a trailing
// carriage return stay in the value. A missing or unreadable file yields an empty map.
Description readDescription(const std::string& file) {
  Description description;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) description[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return description;
}

// Reads the folder again on every call, so tokens added or removed between calls are seen. A
// missing folder yields no tokens.
std::vector<Description> listTokens() {
  std::vector<Description> tokens;
  std::string folder = busFolder();
  DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
  if (!dir) return tokens;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // The length check skips a file named exactly ".token", which would leave an empty name.
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".token") == 0) names.push_back(name);
  }
  ::closedir(dir);
  // readdir returns entries in no fixed order; sorting by byte order makes enumeration and
  // hid_open_path's first-match order repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) tokens.push_back(readDescription(folder + "/" + name));
  return tokens;
}

// Widens each byte on its own, so only single-byte characters map one to one. A multi-byte UTF-8
// character becomes several wide characters. calloc leaves the final element zero as the
// terminator, and the buffer must be released with free.
wchar_t* wide(const std::string& text) {
  auto* out = static_cast<wchar_t*>(std::calloc(text.size() + 1, sizeof(wchar_t)));
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  return out;
}

// Base 0 lets description files use "0xF055" as hex and "33" as decimal. A leading 0 means octal.
// A missing or non-numeric value gives 0, and values above 65535 are truncated by the cast.
unsigned short number(const Description& d, const char* key) {
  auto found = d.find(key);
  return found == d.end() ? 0 : static_cast<unsigned short>(std::strtoul(found->second.c_str(), nullptr, 0));
}

std::string text(const Description& d, const char* key) {
  auto found = d.find(key);
  return found == d.end() ? std::string() : found->second;
}

// Fields that are not assigned, including next, stay zero from calloc. A missing path becomes an
// empty string, and a missing interface parses as 0. Every string is heap memory freed by
// hid_free_enumeration.
hid_device_info* makeInfo(const Description& d) {
  auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
  info->path = strdup(text(d, "path").c_str());
  info->vendor_id = number(d, "vendor_id");
  info->product_id = number(d, "product_id");
  info->serial_number = wide(text(d, "serial"));
  info->manufacturer_string = wide(text(d, "manufacturer"));
  info->product_string = wide(text(d, "product"));
  info->interface_number = static_cast<int>(std::strtol(text(d, "interface").c_str(), nullptr, 0));
  info->bus_type = HID_API_BUS_USB;
  return info;
}

// wcsncpy does not terminate a string that fills the buffer, so the last slot is forced to zero.
// For example, "VelqorKey" with maxlen 3 becomes "Ve". A null source copies an empty string.
int copyWide(const wchar_t* source, wchar_t* target, size_t maxlen) {
  if (!target || maxlen == 0) return -1;
  std::wcsncpy(target, source ? source : L"", maxlen);
  target[maxlen - 1] = L'\0';
  return 0;
}

}  // namespace

extern "C" {

// There is no global state to set up or tear down, so both calls succeed at once.
int hid_init(void) { return 0; }
int hid_exit(void) { return 0; }

// A zero vendor or product id matches any token. Nodes are appended through a pointer to the
// previous next field, which keeps folder order. With no match the result is null, and the caller
// frees a non-null list with hid_free_enumeration.
hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  hid_device_info* first = nullptr;
  hid_device_info** next = &first;
  for (const Description& token : listTokens()) {
    if (vendor_id != 0 && number(token, "vendor_id") != vendor_id) continue;
    if (product_id != 0 && number(token, "product_id") != product_id) continue;
    *next = makeInfo(token);
    // The new node's next field is still null from calloc, so the list is terminated after every
    // append.
    next = &(*next)->next;
  }
  return first;
}

// Frees exactly the four strings and the node that makeInfo allocates.
void hid_free_enumeration(hid_device_info* devices) {
  while (devices) {
    hid_device_info* next = devices->next;
    std::free(devices->path);
    std::free(devices->serial_number);
    std::free(devices->manufacturer_string);
    std::free(devices->product_string);
    std::free(devices);
    devices = next;
  }
}

// Uses the first token, in sorted order, whose path matches. A socket path too long for sun_path,
// a socket failure or a refused connect returns null, and so does an unknown path. The handle's
// info is built fresh from the description, not shared with any enumeration list.
hid_device* hid_open_path(const char* path) {
  if (!path) return nullptr;
  for (const Description& token : listTokens()) {
    if (text(token, "path") != path) continue;
    std::string socketPath = text(token, "socket");
    sockaddr_un address{};
    // Rejects a path that fills sun_path, because strcpy also needs room for the terminating zero.
    if (socketPath.size() >= sizeof address.sun_path) return nullptr;
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return nullptr;
    }
    auto* device = new hid_device_;
    device->socket = fd;
    device->info = makeInfo(token);
    return device;
  }
  return nullptr;
}

// A null serial_number accepts any token. The first listed token that matches and connects wins,
// so a token whose socket refuses is passed over for the next. The enumeration is freed before
// returning, which is possible because the handle keeps its own info.
hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number) {
  hid_device_info* list = hid_enumerate(vendor_id, product_id);
  hid_device* opened = nullptr;
  for (hid_device_info* d = list; d && !opened; d = d->next) {
    if (!serial_number || std::wcscmp(serial_number, d->serial_number) == 0) opened = hid_open_path(d->path);
  }
  hid_free_enumeration(list);
  return opened;
}

// The first byte is the report id (0); the token sees the 64 bytes after it.
int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  // A zero length is refused because byte 0 is the report id. For example, length 65 copies 64
  // bytes, and length 3 copies 2 bytes and leaves 62 zeros. Bytes past the 65th are dropped.
  if (!dev || !data || length < 1) return -1;
  unsigned char report[kReportSize] = {0};
  std::memcpy(report, data + 1, std::min(length - 1, kReportSize));
  ssize_t sent = ::send(dev->socket, report, sizeof report, MSG_NOSIGNAL);
  // The caller's length is returned, not 64, and only a full 64-byte send counts as success.
  // MSG_NOSIGNAL turns a vanished peer into a -1 return instead of SIGPIPE.
  return sent == static_cast<ssize_t>(sizeof report) ? static_cast<int>(length) : -1;
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  if (!dev || !data) return -1;
  pollfd waiting{dev->socket, POLLIN, 0};
  // A negative milliseconds value waits without limit, and 0 only checks. A peer that has closed
  // also wakes poll, and the recv below then returns 0.
  int ready = ::poll(&waiting, 1, milliseconds);
  if (ready == 0) return 0;
  if (ready < 0) return -1;
  unsigned char report[kReportSize];
  ssize_t received = ::recv(dev->socket, report, sizeof report, 0);
  if (received <= 0) return -1;  // the token went away
  // The packet is copied as received, with no report-id byte in front. A caller buffer shorter
  // than the packet gets only its head, and the return value is the number of bytes copied.
  size_t copied = std::min(length, static_cast<size_t>(received));
  std::memcpy(data, report, copied);
  return static_cast<int>(copied);
}

int hid_read(hid_device* dev, unsigned char* data, size_t length) {
  // Blocks without limit unless hid_set_nonblocking was given a non-zero value. In that case each
  // read returns 0 at once when no report is waiting.
  return hid_read_timeout(dev, data, length, dev && dev->nonBlocking ? 0 : -1);
}

int hid_set_nonblocking(hid_device* dev, int nonblock) {
  if (!dev) return -1;
  dev->nonBlocking = nonblock != 0;
  return 0;
}

// Feature and input reports are not carried by the socket, so these three calls always fail.
int hid_send_feature_report(hid_device*, const unsigned char*, size_t) { return -1; }
int hid_get_feature_report(hid_device*, unsigned char*, size_t) { return -1; }
int hid_get_input_report(hid_device*, unsigned char*, size_t) { return -1; }

// Frees the handle's info list along with the handle, so pointers from hid_get_device_info become
// invalid here.
void hid_close(hid_device* dev) {
  if (!dev) return;
  ::close(dev->socket);
  hid_free_enumeration(dev->info);
  delete dev;
}

int hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  // The info of a handle from hid_open_path is never null, so only a null handle needs checking.
  return dev ? copyWide(dev->info->manufacturer_string, string, maxlen) : -1;
}
int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return dev ? copyWide(dev->info->product_string, string, maxlen) : -1;
}
int hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return dev ? copyWide(dev->info->serial_number, string, maxlen) : -1;
}
// The returned list still belongs to the handle; the caller must not free it.
hid_device_info* hid_get_device_info(hid_device* dev) { return dev ? dev->info : nullptr; }
int hid_get_indexed_string(hid_device*, int, wchar_t*, size_t) { return -1; }
// The same fixed text comes back for every handle, including null. The tests use this to confirm
// that the emulation was loaded instead of the real library.
const wchar_t* hid_error(hid_device*) { return L"virtual HID bus"; }

const hid_api_version* hid_version(void) {
  // Reports the version numbers of the hidapi header this file was compiled against.
  static const hid_api_version version{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
  return &version;
}
const char* hid_version_str(void) { return HID_API_VERSION_STR; }

}  // extern "C"
