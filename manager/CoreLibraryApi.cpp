// The CoreApi of the real core library.
#include <shared_mutex>

#include "manager/CoreApi.h"

namespace {

// First use from any thread initialises it exactly once, as a function-local static. Leaking the
// pointer means no exit-time destructor runs while a worker is still blocked in lock_shared after
// closeAndWait.
std::shared_mutex& gateLock() {
  static std::shared_mutex* lock = new std::shared_mutex;  // never destroyed: threads may still wait on it
  return *lock;
}

// Holds the gate shared for one scope. A return value is built before locals are destroyed, so
// each method's copy of the core's result is complete before leave() runs; leave() also runs when
// the call throws.
struct Inside {
  Inside() { CoreGate::instance().enter(); }
  ~Inside() { CoreGate::instance().leave(); }
};

// Every method follows one pattern: an Inside on the stack, then one velqor_ call with instance_
// as its last argument.
class CoreLibraryApi : public CoreApi {
 public:
  explicit CoreLibraryApi(void* instance) : instance_(instance) {}

  // With its own handler there is nothing to initialise and the gate is not entered, so 0 is
  // returned. Otherwise the default handler is initialised with the given mode.
  int init(int mode) override {
    if (instance_ != nullptr) return 0;  // a handler of its own is initialised by its owner
    Inside inside;
    return velqor_init(mode, nullptr, 2);
  }
  std::vector<std::string> connectedDevices() override {
    Inside inside;
    return velqor_getConnectedDeviceList(false, instance_);
  }
  bool hasUnserializedDevice() override {
    Inside inside;
    return velqor_hasUnserializedDevice(instance_);
  }
  TokenInfo tokenInfo(const std::string& serial) override {
    Inside inside;
    return velqor_getTokenInfo(serial.c_str(), instance_);
  }
  int initDevice(const std::string& serial, bool withCertificates) override {
    Inside inside;
    return velqor_initDevice(serial.c_str(), withCertificates, instance_);
  }
  void deInitDevice(const std::string& serial) override {
    Inside inside;
    velqor_deInitDevice(serial.c_str(), instance_);
  }
  std::vector<VelqorKeyPair> keyPairs(const std::string& serial) override {
    Inside inside;
    return velqor_getKeyPairList(serial.c_str(), instance_);  // copied before the gate opens
  }
  std::vector<VelqorCertificate> certificates(const std::string& serial) override {
    Inside inside;
    return velqor_getCertificateList(serial.c_str(), instance_);
  }
  int certificateDetails(const std::vector<uint8_t>& der, CertificateDetails& details) override {
    Inside inside;
    return velqor_getCertificateDetails(der.data(), static_cast<int>(der.size()), details, instance_);
  }
  int deviceInitStatus() override {
    Inside inside;
    return velqor_getDeviceInitStatus(instance_);
  }
  // The library writes counter through a pointer while the gate is held; its meaning depends on
  // role, as CoreApi describes.
  int validatePassword(const std::string& serial, const std::string& password, int role, int& counter) override {
    Inside inside;
    return velqor_validatePassword(serial.c_str(), password.c_str(), role, &counter, instance_);
  }
  bool changeUserPassword(const std::string& serial, const std::string& oldPassword, const std::string& newPassword,
                          int& attemptsLeft) override {
    Inside inside;
    return velqor_changeUserPassword(serial.c_str(), oldPassword.c_str(), newPassword.c_str(), &attemptsLeft, false,
                                     false, instance_);
  }
  bool changeSOPassword(const std::string& serial, const std::string& oldPassword,
                        const std::string& newPassword) override {
    Inside inside;
    return velqor_changeSOPassword(serial.c_str(), oldPassword, newPassword, instance_);
  }
  int setTokenName(const std::string& serial, const std::string& name) override {
    Inside inside;
    return velqor_setTokenName(serial.c_str(), name, instance_);
  }
  int setSingleSignOn(const std::string& serial, int value) override {
    Inside inside;
    return velqor_setSingleSignOn(serial.c_str(), value, instance_);
  }
  int initializeToken(const std::string& serial, const std::string& soPassword) override {
    Inside inside;
    return velqor_initializeToken(serial.c_str(), soPassword, instance_);
  }
  int zeroizeKey(const std::string& serial, const std::string& soPassword) override {
    Inside inside;
    return velqor_zeroizeKey(serial.c_str(), soPassword, instance_);
  }
  int deleteKeyPair(const std::string& serial, const uint8_t (&credentialId)[16], const std::string& password,
                    bool ownCredential) override {
    Inside inside;
    return velqor_deleteKeyPair(serial.c_str(), credentialId, password.c_str(), ownCredential, instance_);
  }
  // The certificate record is passed by address, so whatever the library writes into it reaches
  // the caller.
  int importCertificate(const std::string& serial, const std::string& password,
                        VelqorCertificate& certificate) override {
    Inside inside;
    return velqor_importCertificate(serial.c_str(), password.c_str(), &certificate, instance_);
  }
  int deleteCertificate(const std::string& serial, const uint8_t (&certificateId)[16],
                        const std::string& password) override {
    Inside inside;
    return velqor_deleteCertificate(serial.c_str(), certificateId, password.c_str(), instance_);
  }
  int importPfx(const std::string& serial, const std::string& password, ImportPFXDetails& details) override {
    Inside inside;
    return velqor_importPfx(serial.c_str(), password.c_str(), &details, instance_);
  }
  KeyDetails parsePfxFile(const std::string& path, const std::string& password) override {
    Inside inside;
    return velqor_parsePfxFile(path, password, instance_);
  }
  int initFingerList(const std::string& serial) override {
    Inside inside;
    return velqor_initFingerList(serial.c_str(), instance_);
  }
  // A default-constructed ProvisionProgress is passed, since CoreApi's signature gives callers no
  // way to supply one.
  P71ProvisionResult provisionDevice(const std::string& serial, const P71ProvisionConfig& config) override {
    Inside inside;
    return velqor_provisionDevice(serial.c_str(), config, ProvisionProgress(), instance_);
  }
  P71ProvisionResult provisionUnserializedDevice(const P71ProvisionConfig& config) override {
    Inside inside;
    return velqor_provisionUnserializedDevice(config, ProvisionProgress(), instance_);
  }

 private:
  void* instance_;  // null: the library's default handler
};

}  // namespace

// The returned object holds only the handler pointer; a handler given here must outlive it.
std::unique_ptr<CoreApi> makeCoreLibraryApi(void* instance) { return std::make_unique<CoreLibraryApi>(instance); }

// The same leaked-static pattern as the lock, so the gate stays usable by threads still running
// during exit.
CoreGate& CoreGate::instance() {
  static CoreGate* gate = new CoreGate;
  return *gate;
}
// Any number of calls may hold the gate at once.
void CoreGate::enter() { gateLock().lock_shared(); }
void CoreGate::leave() { gateLock().unlock_shared(); }
// lock() waits until every shared holder has left and is never unlocked, so every later enter()
// blocks for the rest of the process. A thread that calls this while itself inside a core call
// would wait on its own shared hold forever.
void CoreGate::closeAndWait() { gateLock().lock(); }
