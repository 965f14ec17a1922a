#pragma once
// The token manager's one door to the core library. Lists come back as copies made at once, so no
// caller ever holds a reference into the core's caches while another thread changes them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"

class CoreApi {
 public:
  virtual ~CoreApi() = default;

  virtual int init(int mode) = 0;
  virtual std::vector<std::string> connectedDevices() = 0;
  virtual bool hasUnserializedDevice() = 0;
  virtual TokenInfo tokenInfo(const std::string& serial) = 0;
  virtual int initDevice(const std::string& serial, bool withCertificates) = 0;
  virtual void deInitDevice(const std::string& serial) = 0;
  virtual std::vector<VelqorKeyPair> keyPairs(const std::string& serial) = 0;
  virtual std::vector<VelqorCertificate> certificates(const std::string& serial) = 0;
  virtual int certificateDetails(const std::vector<uint8_t>& der, CertificateDetails& details) = 0;

  // The window's operations. Ids are the 16-byte credential or certificate ids of the records.
  virtual int deviceInitStatus() = 0;
  // counter: user attempts left (role 1) or the administrator's failure count (role 2).
  virtual int validatePassword(const std::string& serial, const std::string& password, int role, int& counter) = 0;
  virtual bool changeUserPassword(const std::string& serial, const std::string& oldPassword,
                                  const std::string& newPassword, int& attemptsLeft) = 0;
  virtual bool changeSOPassword(const std::string& serial, const std::string& oldPassword,
                                const std::string& newPassword) = 0;
  virtual int setTokenName(const std::string& serial, const std::string& name) = 0;
  virtual int setSingleSignOn(const std::string& serial, int value) = 0;
  virtual int initializeToken(const std::string& serial, const std::string& soPassword) = 0;
  virtual int zeroizeKey(const std::string& serial, const std::string& soPassword) = 0;
  virtual int deleteKeyPair(const std::string& serial, const uint8_t (&credentialId)[16], const std::string& password,
                            bool ownCredential) = 0;
  virtual int importCertificate(const std::string& serial, const std::string& password,
                                VelqorCertificate& certificate) = 0;
  virtual int deleteCertificate(const std::string& serial, const uint8_t (&certificateId)[16],
                                const std::string& password) = 0;
  virtual int importPfx(const std::string& serial, const std::string& password, ImportPFXDetails& details) = 0;
  virtual KeyDetails parsePfxFile(const std::string& path, const std::string& password) = 0;
  virtual int initFingerList(const std::string& serial) = 0;
  virtual P71ProvisionResult provisionDevice(const std::string& serial, const P71ProvisionConfig& config) = 0;
  virtual P71ProvisionResult provisionUnserializedDevice(const P71ProvisionConfig& config) = 0;
};

// The core library itself. Every call passes the gate below. Calls go to the default handler, or
// to `instance` (a handler the caller made and initialised, which outlives the CoreApi).
std::unique_ptr<CoreApi> makeCoreLibraryApi(void* instance = nullptr);

// Lets "Quit" wait for calls in flight: calls enter shared; closing takes it exclusively and keeps
// it, so the process can end without a thread inside the core library.
class CoreGate {
 public:
  static CoreGate& instance();
  void enter();
  void leave();
  // Waits until no call is inside; later calls block until the process ends.
  void closeAndWait();
};
