#pragma once
// The card path's device interface: tokens that are a chip behind a PC/SC reader, reached over a
// PACE channel with secure messaging. One CardSession per token serial; one recursive lock
// serialises all card work of the object, and every card operation runs inside a PC/SC
// transaction on its connection so that no other process can come between its commands.
//
// Result codes: 0 success; -1 stub; -101 no connection; -103 bad handle or command length; -104
// answer too large; -108 exchange failed or the card refused; -200 invalid parameters; -201 the
// device could not be made ready (no PACE channel); -206 DeviceInfo not available; -209 refused by
// the DeviceInfo gate; -701 an answer of the wrong length.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "card/CardEnvironment.h"
#include "card/CardObjectFiles.h"
#include "card/CardSession.h"
#include "common/Utils.h"
#include "crypto/EcPoint.h"
#include "handler/CardDeviceInterface.h"
#include "transport/VelqorUSBSmartCard.h"

class PKCS11CCIDDeviceInterface : public CardDeviceInterface {
 public:
  static constexpr int kDeviceNotReady = -201;
  static constexpr int kAnswerBuffer = 2048;
  static constexpr uint16_t kMasterFile = 0x3F00;
  static constexpr uint16_t kApplicationDirectory = 0x2ADF;
  static constexpr uint16_t kDeviceInfoFile = 0xE002;

  // Keeps none of the three client identity texts.
  PKCS11CCIDDeviceInterface(std::string identity, std::string credentialPath, std::string credentialPassword);
  // Tests: another PC/SC service and another environment.
  PKCS11CCIDDeviceInterface(platform::pcsc::Api& api, CardEnvironment environment);
  ~PKCS11CCIDDeviceInterface() override;

  // The device interface's slots.
  int setExternalHandle(CardHandle handle) override;
  int clearExternalHandle() override;
  std::vector<std::string> getConnectedDeviceList() override;
  std::vector<DeviceRecord> initDevices(int type) override;
  DeviceInfo* getDeviceInfo(const char* deviceId) override;
  int changeTokenPin(const char* deviceId, std::string currentPassword, std::string newPassword) override;
  int getDevicePasswordFailureCount(const char* deviceId, bool soRole) override;
  int getCredentialList(const char* deviceId, unsigned char** ids, int* count) override;
  int sign(const char* deviceId, const unsigned char* credentialId, int credentialIdLength, std::string password,
           const unsigned char* hash, int hashLength, unsigned char** signature, int* signatureLength) override;
  int deleteAesKeyFromDevice(const char* deviceId, const unsigned char* keyId, int keyIdLength,
                             std::string password) override;
  int deleteCredential(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                       std::string password) override;
  int setCertificate(const char* deviceId, std::string password, const unsigned char* certificate,
                     int certificateLength, std::string label, const unsigned char* objectId, int objectIdLength,
                     unsigned char** certificateId, int* certificateIdLength) override;
  int getCertificateList(const char* deviceId, unsigned char** ids, int* count) override;
  int deleteCertificate(const char* deviceId, const unsigned char* certificateId, int certificateIdLength,
                        std::string password) override;
  int setAesKeyDataBlock(const char* deviceId, VelqorSymmetricKey* key, std::string password) override;
  int createAesKey(const char* deviceId, VelqorSymmetricKey* key, std::string password) override;
  std::vector<VelqorSymmetricKey> getAesKeys(const char* deviceId) override;
  int generateKeyPair(const char* deviceId, std::string label, int keyUsage, std::string algorithm,
                      std::string password, const unsigned char* objectId, int objectIdLength,
                      unsigned char** credentialId, int* credentialIdLength) override;
  int encrypt(const char* deviceId, const unsigned char* credentialId, int credentialIdLength, std::string unused,
              std::string password, const unsigned char* data, int dataLength, unsigned char** encrypted,
              int* encryptedLength) override;
  int decrypt(const char* deviceId, const unsigned char* credentialId, int credentialIdLength, std::string password,
              const unsigned char* cipher, int cipherLength, unsigned char** plain, int* plainLength) override;
  int importExternalKey(const char* deviceId, const void* keyComponents, std::string label, int keyUsage,
                        std::string algorithm, std::string password, const unsigned char* objectId,
                        int objectIdLength, unsigned char** credentialId, int* credentialIdLength,
                        bool* ownCredential) override;
  int setCredentialInfo(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                        std::string label, std::string password, const unsigned char* objectId,
                        int objectIdLength) override;
  int getCredentialListVelqor(const char* deviceId, unsigned char** ids, int* count) override;
  int getCredentialDataVelqorAes(const char* deviceId, const unsigned char* credentialId,
                                 VelqorSymmetricKey* key) override;
  int getCredentialDataVelqor(const char* deviceId, const unsigned char* credentialId,
                              VelqorKeyPair* keyPair) override;
  int importExternalKeyVelqor(const char* deviceId, const void* keyComponents, std::string label, int keyUsage,
                              std::string algorithm, std::string password, const unsigned char* objectId,
                              int objectIdLength, unsigned char** credentialId, int* credentialIdLength) override;
  int decryptVelqor(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                    std::string password, const unsigned char* cipher, int cipherLength, unsigned char** plain,
                    int* plainLength) override;
  int deleteCredentialVelqor(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                             std::string password) override;
  int validateTokenPassword(const char* deviceId, std::string password, int fingerprintFlag) override;
  int generateRamdomNumber(const char* deviceId, int length, unsigned char* buffer) override;
  int setTokenName(const char* deviceId, std::string name) override;
  int getCertificate(const char* deviceId, const unsigned char* certificateId,
                     VelqorCertificate* certificate) override;
  int reserved33(const char* deviceId) override;
  int getKeyDetails(const char* deviceId, const unsigned char* credentialId, VelqorKeyPair* keyPair) override;
  int validateSOPassword(const char* deviceId, std::string soPassword) override;
  int changeSOPassword(const char* deviceId, std::string currentSoPassword, std::string newSoPassword) override;
  int initializeToken(const char* deviceId, std::string soPassword) override;
  int zeroizeKey(const char* deviceId, std::string soPassword) override;
  int beginEnroll(const char* deviceId, std::string password, const char* fingerName, unsigned char** fingerId,
                  int* fingerIdLength, int* remainingSamples) override;
  int continueEnroll(const char* deviceId, int* remainingSamples) override;
  int deleteFinger(const char* deviceId, std::string password, const unsigned char* fingerId,
                   int fingerIdLength) override;
  int deleteAllFinger(const char* deviceId, std::string password) override;
  int getFingerList(const char* deviceId, unsigned char** fingerIds, int* count) override;
  int getFingerInfo(const char* deviceId, const unsigned char* fingerId, int fingerIdLength, char** name) override;
  int setFingerInfo(const char* deviceId, const unsigned char* fingerId, int fingerIdLength,
                    const char* name) override;
  int setSingleSignOn(const char* deviceId, int32_t value) override;
  int challenge(const char* deviceId) override;

  bool hasUnserializedDevice() override;
  P71ProvisionResult provisionDevice(const char* serial, const P71ProvisionConfig& config,
                                     ProvisionProgress progress) override;
  P71ProvisionResult provisionUnserialized(const P71ProvisionConfig& config, ProvisionProgress progress) override;

  // The frame every card operation runs in.
  CardSession& findSession(const char* serial);
  // Runs the body as one card operation (lock, PC/SC transaction, one rerun when its first
  // protected command found the channel gone) and again, up to three runs in all, while it fails
  // after losing its connection.
  int retryOnSessionLost(const char* serial, const std::string& opName, const std::function<int()>& body);
  // One card operation without the lost-connection retry.
  int runCardOperation(const std::string& opName, const std::function<int()>& body);

  // The PACE channel.
  bool ensureDeviceReady(const char* serial);
  bool enablePace(const char* serial);
  bool readMcxSerialNumber(const char* serial, std::string* out);
  // First 16 bytes of SHA-256 over the chip serial and the "PaceKeyDerivationData" setting; empty
  // when the setting is not 16 bytes or hashing fails.
  Bytes deriveMrzPassword(const std::string& mcxSerialNumber);
  Bytes sendGA(const char* serial, uint8_t cla, uint8_t tag, const Bytes& data, bool withLe);
  // A key pair on the base point: the public key as 04 || X || Y, empty on failure.
  Bytes generateEphemeralKey(const EcPoint& basePoint, Bytes* privateKey);

  // APDU transport and secure messaging.
  int sendReceive(const char* serial, const uint8_t* apdu, int length, uint8_t* answer, int* answerLength,
                  int answerMax);
  int sendApdu(const char* serial, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
               int dataLength, uint8_t* answer, int* answerLength, int answerMax, uint16_t le);
  int secureTransmit(const char* serial, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data,
                     uint16_t le, uint8_t* answer, int* answerLength, int answerMax);
  int getMaxChunkSize() const { return maxChunkSize_; }

  // Card files.
  bool selectFile(const char* serial, uint16_t fileId);
  bool selectStorageDirectory(const char* serial);
  bool selectEF(const char* serial, uint16_t fileId);
  bool readEF(const char* serial, uint16_t fileId, uint16_t offset, uint16_t length, uint8_t* out,
              uint16_t* outLength);
  bool updateEF(const char* serial, uint16_t fileId, uint16_t offset, const uint8_t* data, uint16_t length);
  // readEF with its code: 0; -701 for an answer shorter than the block asked (its bytes are not
  // handed out); the exchange's code otherwise.
  int readEFResult(const char* serial, uint16_t fileId, uint16_t offset, uint16_t length, uint8_t* out,
                   uint16_t* outLength);

  // The DeviceInfo file.
  bool ensureDeviceInfoLoaded(const char* serial);
  bool setCCIDDeviceInfo(const char* serial, const uint8_t* image);
  bool requireDeviceInfo(const char* serial, const std::string& opName);

  // The single-sign-on PIN cache files (card/SsoCacheFile.h).
  bool loadSSOCache(const char* serial, Bytes* pinHash);
  void saveSSOCache(const char* serial, const Bytes& pinHash);
  void deleteSSOCache(const char* serial);

  // Passwords: reference 1 the administrator's, 2 the user's; the card holds SHA-256(password)[0..15].
  bool verifyPin(const char* serial, uint8_t pinRef, const std::string& pin);
  bool changePin(const char* serial, uint8_t pinRef, const std::string& newPin);
  // The user PIN from the single-sign-on cache (memory, then file) while its window is open.
  bool verifySingleSignOn(const char* serial);
  // After a failed verifyPin: 0 when the card judged the password (or the host refused it before
  // sending), else the code of why the card never judged it, logged for the operation. Such a
  // failure is no wrong password and costs no try.
  int uncheckedPin(const char* serial, const std::string& opName);

  // The object files (card/CardObjectFiles.h): index files whole, public-key files, the caches.
  bool getKeyPairInfo(const char* serial, cardobjects::KeyIdInfo* image);
  bool setKeyPairInfo(const char* serial, const cardobjects::KeyIdInfo& image);  // refills the key cache
  bool getCertificateInfo(const char* serial, cardobjects::CertInfo* image);
  bool setCertificateInfo(const char* serial, const cardobjects::CertInfo& image);  // refills the cert cache
  bool fillKeyPairInfoCache(const char* serial);    // appends the file's in-use key entries
  bool fillCertificateInfoCache(const char* serial);  // appends the file's in-use certificate entries
  void clearObjectCaches(const char* serial);
  int getKeyPairPublicKey(const char* serial, uint16_t fileId, Bytes* publicKey);  // 0 or -701
  bool setKeyPairPublicKey(const char* serial, uint16_t fileId, const Bytes& publicKey);

 private:
  // State of the card operation that runs now (only the outermost one counts).
  struct Operation {
    CardHandle transactionHandle = 0;
    int secureCommands = 0;   // protected commands sent so far
    bool paceRan = false;     // a channel was set up during the operation
    bool staleChannel = false;  // its first protected command found the channel gone
  };

  // The handle exchanges for the serial go over: the lent one when it serves that serial.
  bool lentHandleServes(const char* serial);
  void ensureTransaction(CardHandle handle);
  void endTransaction();
  // Disconnects the session's own connection (ending a transaction on it first) and forgets it.
  void closeConnection(CardSession& session);
  void forgetLentHandle();
  int exchangeProtected(const char* serial, Bytes command, uint8_t* answer, int* answerLength, int answerMax);
  bool runPaceSteps(const char* serial, const Bytes& encryptedNonce);
  // A connection of the session's own with the settle pause, the chip serial and its password
  // key; false (nothing kept) when the card cannot be reached.
  bool openOwnConnection(const char* serial);
  // PACE, then the storage directory.
  bool setUpChannel(const char* serial);
  // Exchanges for the serial have no connection left to go over.
  bool connectionGone(const char* serial);
  // VERIFY with the reference data, sent once more on a new channel when the first found the
  // channel gone: 0, 1 when no new channel could be made, or the exchange's code.
  int sendVerify(const char* serial, uint8_t pinRef, const Bytes& pinHash);
  // A VERIFY's result as a transport failure: its code when the card's answer never came (the
  // password was not judged), else 0.
  int unjudgedVerify(int result) const;
  bool reverifyCachedPin(const char* serial);
  // The frame's two checks, then the algorithm name of the in-use key entry (cache first): 0, or
  // -201, -209, -200 (no such key, reference 0) or -207 (key index unreadable).
  int usableKey(const char* serial, const unsigned char* credentialId, const std::string& opName,
                std::string* algorithmName);
  // 49 when the single-sign-on window closed, else -202, with the operation's message.
  int pinFailure(const char* serial, const std::string& opName);
  uint64_t nowMs() const;

  CardEnvironment environment_;
  Utils utils_;
  std::unique_ptr<VelqorUSBSmartCard> smartCard_;
  std::recursive_mutex mutex_;
  CardHandle lentHandle_ = 0;
  uint32_t lentProtocol_ = 0;
  std::string lentReader_;  // the lent handle's reader, empty when its status could not be read
  std::string lentSerial_;  // the serial of the token in that reader, once known
  std::map<std::string, CardSession> sessions_;
  std::unique_ptr<DeviceInfo> deviceInfo_;
  int maxChunkSize_ = 900;
  int operationDepth_ = 0;
  Operation operation_;
  bool commandAnswered_ = false;  // the last protected command got a whole answer from the card
};
