#pragma once
// The device interface of the USB token: every slot turns into one or a few commands of the
// token's claims protocol, run through the request engine it inherits.
//
// Claim place: the list and certificate commands put their claims into the request's header area
// on tokens that accept unsigned requests (product 49 and later, firmware 1.5.0 and later), so
// that they travel without a session, and into the payload area on the others; they read the
// answer from the same area. Every other command uses the payload area.
#include <cstdint>
#include <string>
#include <vector>

#include "transport/DeviceCommands.h"
#include "transport/PKSC11DeviceInterface.h"

class USBHandler;

class PKSC11USBDeviceInterface : public PKSC11DeviceInterface, public DeviceCommands {
 public:
  // Real tokens through the process's USBHandler.
  PKSC11USBDeviceInterface(std::string issuer, std::string signingKeyData, std::string signingPassword);
  // Tokens behind another transport; the card-handle operations go to `handler` when given.
  PKSC11USBDeviceInterface(std::string issuer, std::string signingKeyData, std::string signingPassword,
                           TokenTransport& transport, USBHandler* handler = nullptr);
  ~PKSC11USBDeviceInterface() override;

  // Algorithm code of the key-pair record for a name the token reports (exact, case included).
  static uint32_t getAlgorithmName(const std::string& name);
  // Payload claim 58 = SHA-256 of the SO password. 0, or the hashing code (nothing added).
  int addSoPasswordValidation(Token& token, std::string soPassword);

  // Slots, in table order.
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

 protected:
  // A claim writer's answer that ends the command with 0 and no exchange.
  static constexpr int kAnswerWithoutExchange = INT32_MIN;

  // The area the list and certificate commands use for their own claims on this token.
  static ClaimBuffer& claimPlace(Token& token, const DeviceRecord& record);
  static const ClaimBuffer& claimPlace(const Token& token, const DeviceRecord& record);

  // Runs a command; a writer answering kAnswerWithoutExchange ends it with 0.
  int runUsbCommand(const std::string& serial, const CommandDescription& description, const CommandTexts& texts,
                    const ClaimWriter& writeClaims, const AnswerReader& readAnswer,
                    const FailureLogger& logFailure = FailureLogger());

  // Reads a count claim and a list claim of `count` 16-byte ids from `area` and hands out a copy.
  static int readIdList(const Token& answer, const ClaimBuffer& area, uint16_t countTag, uint16_t listTag,
                        const char* countMissing, const char* listMissing, const char* lengthInvalid,
                        unsigned char** ids, int* count);

 private:
  // Hands out the id the token gave a new key pair (claim 71 of the answer's payload).
  static int handOutCredentialId(Token& answer, unsigned char** credentialId, int* credentialIdLength);

  // The largest certificate object the token stores: 2048 bytes on card-family tokens up to
  // firmware 1.4.7, 3072 on the others.
  static int certificateObjectLimit(const DeviceRecord& record);

  int runCipherCommand(const char* deviceId, const CommandDescription& description, const CommandTexts& texts,
                       uint16_t inputTag, uint16_t outputTag, const char* outputMissing,
                       const FailureLogger& logFailure, const unsigned char* credentialId, int credentialIdLength,
                       const std::string& password, bool passwordAlways, const unsigned char* input, int inputLength,
                       unsigned char** output, int* outputLength);

  // Data block 0, read and written whole. 0, or the engine's code, or -701 without the block.
  int readAesBlock(const std::string& serial, const std::string& password, std::vector<uint8_t>& block,
                   const char* failedText, const char* missingText);
  int writeAesBlock(const std::string& serial, const std::string& password, const std::vector<uint8_t>& block,
                    const char* failedText);

  USBHandler* usbHandler_;
};
