// The CoreApi of the real core library.
#include <shared_mutex>

#include "manager/CoreApi.h"

namespace {

std::shared_mutex& gateLock() {
  static std::shared_mutex* lock = new std::shared_mutex;  // never destroyed: threads may still wait on it
  return *lock;
}

struct Inside {
  Inside() { CoreGate::instance().enter(); }
  ~Inside() { CoreGate::instance().leave(); }
};

class CoreLibraryApi : public CoreApi {
 public:
  int init(int mode) override {
    Inside inside;
    return velqor_init(mode, nullptr, 2);
  }
  std::vector<std::string> connectedDevices() override {
    Inside inside;
    return velqor_getConnectedDeviceList(false, nullptr);
  }
  bool hasUnserializedDevice() override {
    Inside inside;
    return velqor_hasUnserializedDevice(nullptr);
  }
  TokenInfo tokenInfo(const std::string& serial) override {
    Inside inside;
    return velqor_getTokenInfo(serial.c_str(), nullptr);
  }
  int initDevice(const std::string& serial, bool withCertificates) override {
    Inside inside;
    return velqor_initDevice(serial.c_str(), withCertificates, nullptr);
  }
  void deInitDevice(const std::string& serial) override {
    Inside inside;
    velqor_deInitDevice(serial.c_str(), nullptr);
  }
  std::vector<VelqorKeyPair> keyPairs(const std::string& serial) override {
    Inside inside;
    return velqor_getKeyPairList(serial.c_str(), nullptr);  // copied before the gate opens
  }
  std::vector<VelqorCertificate> certificates(const std::string& serial) override {
    Inside inside;
    return velqor_getCertificateList(serial.c_str(), nullptr);
  }
  int certificateDetails(const std::vector<uint8_t>& der, CertificateDetails& details) override {
    Inside inside;
    return velqor_getCertificateDetails(der.data(), static_cast<int>(der.size()), details, nullptr);
  }
};

}  // namespace

std::unique_ptr<CoreApi> makeCoreLibraryApi() { return std::make_unique<CoreLibraryApi>(); }

CoreGate& CoreGate::instance() {
  static CoreGate* gate = new CoreGate;
  return *gate;
}
void CoreGate::enter() { gateLock().lock_shared(); }
void CoreGate::leave() { gateLock().unlock_shared(); }
void CoreGate::closeAndWait() { gateLock().lock(); }
