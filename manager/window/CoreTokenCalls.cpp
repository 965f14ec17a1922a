// The window's calls into the real core library.
#include "manager/CoreApi.h"
#include "manager/window/TokenCalls.h"

namespace {

// Holds the CoreGate for the lifetime of one local variable: enter on construction, leave on
// destruction. Leave runs even when the wrapped call throws. Copying is deleted, so each enter has
// exactly one leave.
struct Inside {
  Inside() { CoreGate::instance().enter(); }
  ~Inside() { CoreGate::instance().leave(); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

class CoreTokenCalls : public TokenCalls {
 public:
  int deviceInitStatus() override {
    // Declared before the call, the guard is destroyed only after the library call has returned
    // its value, so the whole call runs inside the gate.
    Inside inside;
    return velqor_getDeviceInitStatus(nullptr);
  }
  int validatePassword(const std::string& serial, const std::string& password, int role, int& attemptsLeft) override {
    Inside inside;
    // The library reports the remaining attempts through the pointer into the caller's
    // attemptsLeft.
    return velqor_validatePassword(serial.c_str(), password.c_str(), role, &attemptsLeft, nullptr);
  }
  bool changeUserPassword(const std::string& serial, const std::string& oldPassword, const std::string& newPassword,
                          int& attemptsLeft) override {
    Inside inside;
    // The two false flags and the null last argument go to the library unchanged.
    return velqor_changeUserPassword(serial.c_str(), oldPassword.c_str(), newPassword.c_str(), &attemptsLeft, false,
                                     false, nullptr);
  }
  bool changeSOPassword(const std::string& serial, const std::string& oldPassword,
                        const std::string& newPassword) override {
    Inside inside;
    return velqor_changeSOPassword(serial.c_str(), oldPassword, newPassword, nullptr);
  }
  int setTokenName(const std::string& serial, const std::string& name) override {
    Inside inside;
    return velqor_setTokenName(serial.c_str(), name, nullptr);
  }
  int setSingleSignOn(const std::string& serial, int value) override {
    Inside inside;
    return velqor_setSingleSignOn(serial.c_str(), value, nullptr);
  }
  int initializeToken(const std::string& serial, const std::string& soPassword) override {
    Inside inside;
    return velqor_initializeToken(serial.c_str(), soPassword, nullptr);
  }
  int zeroizeKey(const std::string& serial, const std::string& soPassword) override {
    Inside inside;
    return velqor_zeroizeKey(serial.c_str(), soPassword, nullptr);
  }
  int deleteCertificate(const std::string& serial, const uint8_t* certificateId, const std::string& password) override {
    Inside inside;
    return velqor_deleteCertificate(serial.c_str(), certificateId, password.c_str(), nullptr);
  }
  int deleteKeyPair(const std::string& serial, const uint8_t* credentialId, const std::string& password,
                    bool ownCredential) override {
    // ownCredential is passed through to the library as given.
    Inside inside;
    return velqor_deleteKeyPair(serial.c_str(), credentialId, password.c_str(), ownCredential, nullptr);
  }
  int initFingerList(const std::string& serial) override {
    Inside inside;
    return velqor_initFingerList(serial.c_str(), nullptr);
  }
};

}  // namespace

// The only place that creates the real implementation. Callers hold it through the TokenCalls
// interface.
std::unique_ptr<TokenCalls> makeCoreTokenCalls() { return std::make_unique<CoreTokenCalls>(); }
