#pragma once
// A device interface whose tokens are plain data: the tests put key pairs, certificates, device
// information and scripted answers in, and read back which slots the handler called with what.
// Slots the handler tests do not reach answer -1.
#include <deque>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "handler/CardDeviceInterface.h"

namespace handler_test {

using Bytes = std::vector<uint8_t>;

Bytes idOf(uint8_t fill);  // a 16-byte id of one repeated byte

struct SignCall {
  std::string serial;
  Bytes credentialId;
  std::string password;
  Bytes input;
};

class FakeDeviceInterface : public CardDeviceInterface {
 public:
  // --- what the token holds ---
  std::vector<std::string> connected;
  std::map<std::string, DeviceInfo> deviceInfo;
  std::vector<Bytes> ordinaryIds;
  std::vector<Bytes> ownIds;
  std::map<Bytes, VelqorKeyPair> keyPairs;  // both families, by credential id
  std::vector<Bytes> certificateIds;
  std::map<Bytes, Bytes> certificates;  // DER (or part) by certificate id

  // --- scripted answers, taken in turn; when a queue is empty the answer is 0 ---
  std::deque<int> credentialListAnswers;
  std::deque<int> ownListAnswers;
  std::deque<int> certificateListAnswers;
  // The answers of the object reads (key details of either family, certificates), by object id.
  // A read that fails has written part of its output, as a read the core cut short has.
  std::map<Bytes, std::deque<int>> objectAnswers;
  // Each list call hands its ids out one place further round, as a token whose order changes.
  bool rotateLists = false;
  // Each sign and decrypt takes the cross-process lock as the request engine's exchange does.
  bool exchangesTakeTheSharedLock = false;
  // kUndecryptable among the sign answers: the answer's payload could not be decrypted, which the
  // core logs and answers -1 to, as it does when another process's key sealed it.
  static constexpr int kUndecryptable = -0x7EC0;
  std::deque<int> signAnswers;
  Bytes signature = Bytes(64, 0x5A);
  std::deque<int> decryptAnswers;
  Bytes plaintext = Bytes{1, 2, 3};
  std::deque<int> userPasswordAnswers;
  std::deque<int> soPasswordAnswers;
  std::deque<int> changePinAnswers;
  std::deque<int> changeSoAnswers;
  std::deque<int> deleteOwnAnswers;
  int initializeAnswer = 0;
  int zeroizeAnswer = 0;
  int userAttemptsLeft = 7;
  int soAttemptsLeft = 0;
  int setNameAnswer = 0;
  int singleSignOnAnswer = 0;

  // --- what the handler did ---
  std::vector<std::string> calls;  // slot names in call order
  int initDevicesCalls = 0;
  int keyDetailReads = 0;  // both families
  int certificateReads = 0;
  std::vector<SignCall> signCalls;
  std::vector<int> fingerprintFlags;
  std::vector<Bytes> deletedOwn;
  std::string lastName;
  int lastSingleSignOn = -1;

  int setExternalHandle(CardHandle) override;
  int clearExternalHandle() override;
  std::vector<std::string> getConnectedDeviceList() override;
  std::vector<DeviceRecord> initDevices(int type) override;
  DeviceInfo* getDeviceInfo(const char* deviceId) override;
  int changeTokenPin(const char* deviceId, std::string currentPassword, std::string newPassword) override;
  int getDevicePasswordFailureCount(const char* deviceId, bool soRole) override;
  int getCredentialList(const char* deviceId, unsigned char** ids, int* count) override;
  int sign(const char* deviceId, const unsigned char* credentialId, int credentialIdLength, std::string password,
           const unsigned char* hash, int hashLength, unsigned char** signature, int* signatureLength) override;
  int deleteAesKeyFromDevice(const char*, const unsigned char*, int, std::string) override { return -1; }
  int deleteCredential(const char*, const unsigned char*, int, std::string) override { return -1; }
  int setCertificate(const char*, std::string, const unsigned char*, int, std::string, const unsigned char*, int,
                     unsigned char**, int*) override {
    return -1;
  }
  int getCertificateList(const char* deviceId, unsigned char** ids, int* count) override;
  int deleteCertificate(const char*, const unsigned char*, int, std::string) override { return -1; }
  int setAesKeyDataBlock(const char*, VelqorSymmetricKey*, std::string) override { return -1; }
  int createAesKey(const char*, VelqorSymmetricKey*, std::string) override { return -1; }
  std::vector<VelqorSymmetricKey> getAesKeys(const char*) override { return {}; }
  int generateKeyPair(const char*, std::string, int, std::string, std::string, const unsigned char*, int,
                      unsigned char**, int*) override {
    return -1;
  }
  int encrypt(const char*, const unsigned char*, int, std::string, std::string, const unsigned char*, int,
              unsigned char**, int*) override {
    return -1;
  }
  int decrypt(const char* deviceId, const unsigned char* credentialId, int credentialIdLength, std::string password,
              const unsigned char* cipher, int cipherLength, unsigned char** plain, int* plainLength) override;
  int importExternalKey(const char*, const void*, std::string, int, std::string, std::string, const unsigned char*,
                        int, unsigned char**, int*, bool*) override {
    return -1;
  }
  int setCredentialInfo(const char*, const unsigned char*, int, std::string, std::string, const unsigned char*,
                        int) override {
    return -1;
  }
  int getCredentialListVelqor(const char* deviceId, unsigned char** ids, int* count) override;
  int getCredentialDataVelqorAes(const char*, const unsigned char*, VelqorSymmetricKey*) override { return -1; }
  int getCredentialDataVelqor(const char* deviceId, const unsigned char* credentialId,
                              VelqorKeyPair* keyPair) override;
  int importExternalKeyVelqor(const char*, const void*, std::string, int, std::string, std::string,
                              const unsigned char*, int, unsigned char**, int*) override {
    return -1;
  }
  int decryptVelqor(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                    std::string password, const unsigned char* cipher, int cipherLength, unsigned char** plain,
                    int* plainLength) override;
  int deleteCredentialVelqor(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                             std::string password) override;
  int validateTokenPassword(const char* deviceId, std::string password, int fingerprintFlag) override;
  int generateRamdomNumber(const char*, int, unsigned char*) override { return -1; }
  int setTokenName(const char* deviceId, std::string name) override;
  int getCertificate(const char* deviceId, const unsigned char* certificateId,
                     VelqorCertificate* certificate) override;
  int reserved33(const char*) override { return 0; }
  int getKeyDetails(const char* deviceId, const unsigned char* credentialId, VelqorKeyPair* keyPair) override;
  int validateSOPassword(const char* deviceId, std::string soPassword) override;
  int changeSOPassword(const char* deviceId, std::string currentSoPassword, std::string newSoPassword) override;
  int initializeToken(const char* deviceId, std::string soPassword) override;
  int zeroizeKey(const char* deviceId, std::string soPassword) override;
  int beginEnroll(const char*, std::string, const char*, unsigned char**, int*, int*) override { return -1; }
  int continueEnroll(const char*, int*) override { return -1; }
  int deleteFinger(const char*, std::string, const unsigned char*, int) override { return -1; }
  int deleteAllFinger(const char*, std::string) override { return -1; }
  int getFingerList(const char*, unsigned char**, int*) override { return -1; }
  int getFingerInfo(const char*, const unsigned char*, int, char**) override { return -1; }
  int setFingerInfo(const char*, const unsigned char*, int, const char*) override { return -1; }
  int setSingleSignOn(const char* deviceId, int32_t value) override;
  int challenge(const char*) override { return -1; }

  bool hasUnserializedDevice() override { return false; }
  P71ProvisionResult provisionDevice(const char*, const P71ProvisionConfig&, ProvisionProgress) override;
  P71ProvisionResult provisionUnserialized(const P71ProvisionConfig&, ProvisionProgress) override;

 private:
  // The handler may call from several threads (concurrent init).
  void record(const char* slot);

  int listIds(std::deque<int>& answers, const std::vector<Bytes>& ids, unsigned char** out, int* count);

  std::mutex mutex_;
  DeviceInfo handedOut_;
  size_t listCalls_ = 0;
};

// Adds a key pair of either family to the fake token.
void addKeyPair(FakeDeviceInterface& device, const Bytes& id, bool ownFamily, const char* label = "");
// A certificate object of `length` bytes of `fill`.
void addCertificate(FakeDeviceInterface& device, const Bytes& id, Bytes der);

}  // namespace handler_test
