#pragma once
// A scripted stand-in for the core library behind CoreApi: tests say which tokens are connected
// and what each holds, and read back every call the program made.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "manager/CoreApi.h"

namespace manager_tests {

struct ScriptedToken {
  TokenInfo info;
  std::vector<VelqorKeyPair> keyPairs;
  std::vector<VelqorCertificate> certificates;
  int initDeviceResult = 0;
};

class ScriptedCoreApi : public CoreApi {
 public:
  // The script.
  void connect(const std::string& serial, ScriptedToken token);
  void disconnect(const std::string& serial);  // the cached lists stay until deInitDevice
  void setUnserialized(bool present);
  void failInitTimes(int times, int code = 7);  // the next `times` init calls answer `code`

  // The record: "init(1)", "connectedDevices", "tokenInfo(S)", "initDevice(S,1)", ...
  std::vector<std::string> calls();
  // Calls other than the watcher's polling (connectedDevices, hasUnserializedDevice) and init.
  std::vector<std::string> tokenCalls();
  void clearCalls();

  int init(int mode) override;
  std::vector<std::string> connectedDevices() override;
  bool hasUnserializedDevice() override;
  TokenInfo tokenInfo(const std::string& serial) override;
  int initDevice(const std::string& serial, bool withCertificates) override;
  void deInitDevice(const std::string& serial) override;
  std::vector<VelqorKeyPair> keyPairs(const std::string& serial) override;
  std::vector<VelqorCertificate> certificates(const std::string& serial) override;
  int certificateDetails(const std::vector<uint8_t>& der, CertificateDetails& details) override;

 private:
  void record(const std::string& call);

  std::mutex lock_;
  std::vector<std::string> order_;  // connected serials in plug order
  std::map<std::string, ScriptedToken> tokens_;
  std::map<std::string, ScriptedToken> cached_;  // what initDevice loaded
  bool unserialized_ = false;
  int initFailures_ = 0;
  int initFailureCode_ = 0;
  std::vector<std::string> calls_;
};

// Records of a token built from test certificates.
VelqorCertificate certificateRecord(const std::vector<unsigned char>& der, uint8_t idByte);
VelqorKeyPair keyPairRecord(const std::vector<unsigned char>& rsaModulus, uint32_t keyUsage, uint8_t idByte);
TokenInfo tokenInfo(const std::string& serial, const std::string& model, const std::string& firmware,
                    uint32_t passwordChanged = 1, uint32_t triesLeft = 10);

}  // namespace manager_tests
