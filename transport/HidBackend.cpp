#include "transport/HidBackend.h"

#include <hidapi.h>

#include <mutex>

namespace {

std::string narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text & 0xFF);
  return out;
}

class Hidapi final : public HidBackend {
 public:
  Hidapi() = default;
  // Built on first use and destroyed when the library is unloaded (after the transport that uses
  // it): hidapi's own state goes with it, or every load and unload of the library would leave it
  // behind in a host that keeps loading us.
  ~Hidapi() override {
    if (initialised_) hid_exit();
  }
  Hidapi(const Hidapi&) = delete;
  Hidapi& operator=(const Hidapi&) = delete;

  std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override {
    ensureInitialised();
    std::vector<HidDeviceInfo> found;
    hid_device_info* list = hid_enumerate(vendorId, productId);
    for (hid_device_info* device = list; device; device = device->next) {
      found.push_back({device->path ? device->path : "", narrow(device->serial_number),
                       narrow(device->product_string), device->interface_number});
    }
    hid_free_enumeration(list);
    return found;
  }

  HidHandle open(const std::string& path) override {
    ensureInitialised();
    hid_device* device = hid_open_path(path.c_str());
    if (device) hid_set_nonblocking(device, 0);
    return device;
  }

  void close(HidHandle device) override {
    if (device) hid_close(static_cast<hid_device*>(device));
  }

  int write(HidHandle device, const uint8_t* data, size_t length) override {
    return hid_write(static_cast<hid_device*>(device), data, length);
  }

  int read(HidHandle device, uint8_t* data, size_t length, int timeoutMs) override {
    return hid_read_timeout(static_cast<hid_device*>(device), data, length, timeoutMs);
  }

 private:
  // hid_init is not thread-safe; the first caller runs it once for every thread.
  void ensureInitialised() {
    std::call_once(once_, [this] { initialised_ = hid_init() == 0; });
  }

  std::once_flag once_;
  bool initialised_ = false;
};

}  // namespace

HidBackend& hidapiBackend() {
  static Hidapi backend;
  return backend;
}
