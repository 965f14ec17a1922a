#pragma once
// A scripted stand-in for the core library behind CoreApi: tests say which tokens are connected
// and what each holds, and read back every call the program made.
#include <deque>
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
  // What an operation answers from now on (by its name in the record, such as "importCertificate");
  // 0 means it does its work.
  void setResult(const std::string& operation, int code);
  void setInitStatus(int status);
  // Counter handed back by validatePassword and the password changes.
  void setCounter(int counter);
  // A PFX file that parsePfxFile knows, under its path and password.
  void addPfxFile(const std::string& path, const std::string& password, KeyDetails details);
  // The answers of the next provisioning calls, in order; the last one repeats.
  void scriptProvisioning(std::vector<P71ProvisionResult> results);
  // The token's current lists (as the token holds them, not the cache).
  std::vector<VelqorCertificate> storedCertificates(const std::string& serial);
  std::vector<VelqorKeyPair> storedKeyPairs(const std::string& serial);
  // The configurations the provisioning calls were given.
  std::vector<P71ProvisionConfig> provisionConfigs();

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
  int deviceInitStatus() override;
  int validatePassword(const std::string& serial, const std::string& password, int role, int& counter) override;
  bool changeUserPassword(const std::string& serial, const std::string& oldPassword, const std::string& newPassword,
                          int& attemptsLeft) override;
  bool changeSOPassword(const std::string& serial, const std::string& oldPassword,
                        const std::string& newPassword) override;
  int setTokenName(const std::string& serial, const std::string& name) override;
  int setSingleSignOn(const std::string& serial, int value) override;
  int initializeToken(const std::string& serial, const std::string& soPassword) override;
  int zeroizeKey(const std::string& serial, const std::string& soPassword) override;
  int deleteKeyPair(const std::string& serial, const uint8_t (&credentialId)[16], const std::string& password,
                    bool ownCredential) override;
  int importCertificate(const std::string& serial, const std::string& password,
                        VelqorCertificate& certificate) override;
  int deleteCertificate(const std::string& serial, const uint8_t (&certificateId)[16],
                        const std::string& password) override;
  int importPfx(const std::string& serial, const std::string& password, ImportPFXDetails& details) override;
  KeyDetails parsePfxFile(const std::string& path, const std::string& password) override;
  int initFingerList(const std::string& serial) override;
  P71ProvisionResult provisionDevice(const std::string& serial, const P71ProvisionConfig& config) override;
  P71ProvisionResult provisionUnserializedDevice(const P71ProvisionConfig& config) override;

 private:
  int resultOf(const std::string& operation);  // under lock_
  P71ProvisionResult nextProvisioning(const P71ProvisionConfig& config);  // under lock_

  void record(const std::string& call);

  std::mutex lock_;
  std::vector<std::string> order_;  // connected serials in plug order
  std::map<std::string, ScriptedToken> tokens_;
  std::map<std::string, ScriptedToken> cached_;  // what initDevice loaded
  bool unserialized_ = false;
  int initFailures_ = 0;
  int initFailureCode_ = 0;
  std::vector<std::string> calls_;
  std::map<std::string, int> results_;
  int initStatus_ = 1;
  int counter_ = 10;
  std::map<std::pair<std::string, std::string>, KeyDetails> pfxFiles_;
  std::deque<P71ProvisionResult> provisioning_;
  std::vector<P71ProvisionConfig> provisionConfigs_;
};

// Records of a token built from test certificates.
VelqorCertificate certificateRecord(const std::vector<unsigned char>& der, uint8_t idByte);
VelqorKeyPair keyPairRecord(const std::vector<unsigned char>& rsaModulus, uint32_t keyUsage, uint8_t idByte);
// What a provisioning call answers: outcome, commands run and failed, new serial, error text.
P71ProvisionResult provisionOutcome(bool success, uint32_t executed, uint32_t failed, const std::string& serial = "",
                                    const std::string& error = "");
TokenInfo tokenInfo(const std::string& serial, const std::string& model, const std::string& firmware,
                    uint32_t passwordChanged = 1, uint32_t triesLeft = 10);

}  // namespace manager_tests
