/*
 * A CardDeviceInterface whose every override is a fixed answer: empty lists and a null info
 * pointer for enumeration, 0 for handing over and clearing an external handle, kDeviceNotReady for
 * each token, key, certificate and fingerprint operation, and a failed P71ProvisionResult from
 * both provisioning paths. No method reads its arguments or keeps state, so calls need no order
 * and can be repeated freely. Nothing is ever written through an output pointer. A caller reaching
 * it through CardDeviceInterface therefore has to check each return before it reads any output.
 */
#pragma once
// Stands in for the card path's device interface (PKCS11CCIDDeviceInterface) until that path is
// built: a card interface that reaches no chip. It lists no tokens, describes none, and answers
// every token operation as a card that is not ready (-201); provisioning fails the way it does
// when the chip cannot be opened or no blank chip is found. The handler builds it through the same
// factory, so replacing it later changes nothing in the handler.
#include <string>

#include "handler/CardDeviceInterface.h"

// Derives publicly from CardDeviceInterface and adds only the constant below; every member
// function is an override.
class CardInterfacePlaceholder : public CardDeviceInterface {
 public:
  // Public and constexpr so the implementation file and callers compare returns against one named
  // -201 instead of a literal.
  static constexpr int kDeviceNotReady = -201;

  // Takes what the card interface is built with; keeps none of it.
  CardInterfacePlaceholder(std::string identity, std::string credentialPath, std::string credentialPassword);

  // Returns 0 without storing the handle, so clearExternalHandle has nothing to release.
  int setExternalHandle(CardHandle handle) override;
  int clearExternalHandle() override;
  std::vector<std::string> getConnectedDeviceList() override;
  // type does not change the outcome: the result is empty for every value.
  std::vector<DeviceRecord> initDevices(int type) override;
  // Null for every deviceId.
  DeviceInfo* getDeviceInfo(const char* deviceId) override;
  // Neither password is compared or stored.
  int changeTokenPin(const char* deviceId, std::string currentPassword, std::string newPassword) override;
  // soRole selects nothing here; both roles get -201 rather than a failure count.
  int getDevicePasswordFailureCount(const char* deviceId, bool soRole) override;
  // *ids and *count stay as the caller left them.
  int getCredentialList(const char* deviceId, unsigned char** ids, int* count) override;
  // Neither the hash nor the password is looked at, and *signature is not allocated.
  int sign(const char* deviceId, const unsigned char* credentialId, int credentialIdLength, std::string password,
           const unsigned char* hash, int hashLength, unsigned char** signature, int* signatureLength) override;
  int deleteAesKeyFromDevice(const char* deviceId, const unsigned char* keyId, int keyIdLength,
                             std::string password) override;
  int deleteCredential(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                       std::string password) override;
  // The certificate bytes are not parsed, so malformed input gets the same -201 as well-formed
  // input.
  int setCertificate(const char* deviceId, std::string password, const unsigned char* certificate,
                     int certificateLength, std::string label, const unsigned char* objectId, int objectIdLength,
                     unsigned char** certificateId, int* certificateIdLength) override;
  int getCertificateList(const char* deviceId, unsigned char** ids, int* count) override;
  int deleteCertificate(const char* deviceId, const unsigned char* certificateId, int certificateIdLength,
                        std::string password) override;
  int setAesKeyDataBlock(const char* deviceId, VelqorSymmetricKey* key, std::string password) override;
  int createAesKey(const char* deviceId, VelqorSymmetricKey* key, std::string password) override;
  // Returns an empty vector, not an error, for any deviceId.
  std::vector<VelqorSymmetricKey> getAesKeys(const char* deviceId) override;
  int generateKeyPair(const char* deviceId, std::string label, int keyUsage, std::string algorithm,
                      std::string password, const unsigned char* objectId, int objectIdLength,
                      unsigned char** credentialId, int* credentialIdLength) override;
  // Every parameter, the one named unused among them, is ignored alike.
  int encrypt(const char* deviceId, const unsigned char* credentialId, int credentialIdLength, std::string unused,
              std::string password, const unsigned char* data, int dataLength, unsigned char** encrypted,
              int* encryptedLength) override;
  int decrypt(const char* deviceId, const unsigned char* credentialId, int credentialIdLength, std::string password,
              const unsigned char* cipher, int cipherLength, unsigned char** plain, int* plainLength) override;
  // *ownCredential is not written.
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
  // The password is never checked, so right and wrong passwords get the same -201.
  int validateTokenPassword(const char* deviceId, std::string password, int fingerprintFlag) override;
  // buffer is left unfilled for every length.
  int generateRamdomNumber(const char* deviceId, int length, unsigned char* buffer) override;
  int setTokenName(const char* deviceId, std::string name) override;
  int getCertificate(const char* deviceId, const unsigned char* certificateId,
                     VelqorCertificate* certificate) override;
  // Answers -201 like the other token operations.
  int reserved33(const char* deviceId) override;
  int getKeyDetails(const char* deviceId, const unsigned char* credentialId, VelqorKeyPair* keyPair) override;
  // The SO calls here, like the rest, give -201 whatever password is passed.
  int validateSOPassword(const char* deviceId, std::string soPassword) override;
  int changeSOPassword(const char* deviceId, std::string currentSoPassword, std::string newSoPassword) override;
  // No token is initialized; the call only returns -201.
  int initializeToken(const char* deviceId, std::string soPassword) override;
  int zeroizeKey(const char* deviceId, std::string soPassword) override;
  // *fingerId, *fingerIdLength and *remainingSamples are left untouched.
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
  // value is ignored.
  int setSingleSignOn(const char* deviceId, int32_t value) override;
  int challenge(const char* deviceId) override;

  // Always false.
  bool hasUnserializedDevice() override;
  // Returns a result whose errorMessage reports a failed open, after writing one error log line.
  P71ProvisionResult provisionDevice(const char* serial, const P71ProvisionConfig& config,
                                     ProvisionProgress progress) override;
  // Returns a result whose errorMessage says no unserialized devices were found; nothing is
  // logged.
  P71ProvisionResult provisionUnserialized(const P71ProvisionConfig& config, ProvisionProgress progress) override;
};
