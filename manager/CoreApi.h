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
};

// The core library itself (default handler). Every call passes the gate below.
std::unique_ptr<CoreApi> makeCoreLibraryApi();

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
