#pragma once
// The one abstraction through which the token handler reaches a token, whatever it speaks: the
// USB claims protocol (PKSC11USBDeviceInterface) or the card path (PKCS11CCIDDeviceInterface).
//
// The slot order is part of the contract: both implementations fill the same 48 slots in this
// order, and a slot that one of them does not offer is a fixed-answer stub, never left out.
//
// Conventions of every operation:
// - the first argument is the token's device id (its serial), except for the handle operations,
//   getConnectedDeviceList and initDevices;
// - strings come by value and belong to the callee; an empty password means "send none";
// - a buffer handed out through an `unsigned char**` is made with new[] and belongs to the caller,
//   who releases it with delete[]; out buffers and lengths are written only on success;
// - results: 0 success; -1 token not connected here, argument refused or operation not offered;
//   -701 an answer claim the operation needs is missing; 256 the token could not decrypt the
//   request and a new session is in place, so the same request should be sent again; any other
//   value is a code of the token, the transport or a cryptographic step, passed up unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pcsc.h"
#include "transport/DeviceInfo.h"
#include "transport/DeviceRecord.h"
#include "transport/ImportKeyComponents.h"
#include "transport/TokenObjectRecords.h"

class PKSC11DeviceInterface {
 public:
  using CardHandle = platform::pcsc::CardHandle;

  PKSC11DeviceInterface() = default;
  virtual ~PKSC11DeviceInterface() = default;  // slot 0
  PKSC11DeviceInterface(const PKSC11DeviceInterface&) = delete;
  PKSC11DeviceInterface& operator=(const PKSC11DeviceInterface&) = delete;

  // 1-5: connection and enumeration. The card handle is lent by the caller and never closed.
  virtual int setExternalHandle(CardHandle handle) = 0;
  virtual int clearExternalHandle() = 0;
  virtual std::vector<std::string> getConnectedDeviceList() = 0;
  virtual std::vector<DeviceRecord> initDevices(int type) = 0;
  // The record stays the interface's, valid until the next getDeviceInfo call or its destruction.
  virtual DeviceInfo* getDeviceInfo(const char* deviceId) = 0;

  // 6-9
  virtual int changeTokenPin(const char* deviceId, std::string currentPassword, std::string newPassword) = 0;
  // Attempts left for the role (false user password, true SO password).
  virtual int getDevicePasswordFailureCount(const char* deviceId, bool soRole) = 0;
  virtual int getCredentialList(const char* deviceId, unsigned char** ids, int* count) = 0;
  virtual int sign(const char* deviceId, const unsigned char* credentialId, int credentialIdLength, std::string password,
                   const unsigned char* hash, int hashLength, unsigned char** signature, int* signatureLength) = 0;

  // 10-14
  virtual int deleteAesKeyFromDevice(const char* deviceId, const unsigned char* keyId, int keyIdLength,
                                     std::string password) = 0;
  virtual int deleteCredential(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                               std::string password) = 0;
  virtual int setCertificate(const char* deviceId, std::string password, const unsigned char* certificate,
                             int certificateLength, std::string label, const unsigned char* objectId,
                             int objectIdLength, unsigned char** certificateId, int* certificateIdLength) = 0;
  virtual int getCertificateList(const char* deviceId, unsigned char** ids, int* count) = 0;
  virtual int deleteCertificate(const char* deviceId, const unsigned char* certificateId, int certificateIdLength,
                                std::string password) = 0;

  // 15-17
  virtual int setAesKeyDataBlock(const char* deviceId, VelqorSymmetricKey* key, std::string password) = 0;
  virtual int createAesKey(const char* deviceId, VelqorSymmetricKey* key, std::string password) = 0;
  virtual std::vector<VelqorSymmetricKey> getAesKeys(const char* deviceId) = 0;

  // 18-22
  virtual int generateKeyPair(const char* deviceId, std::string label, int keyUsage, std::string algorithm,
                              std::string password, const unsigned char* objectId, int objectIdLength,
                              unsigned char** credentialId, int* credentialIdLength) = 0;
  virtual int encrypt(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                      std::string unused, std::string password, const unsigned char* data, int dataLength,
                      unsigned char** encrypted, int* encryptedLength) = 0;
  virtual int decrypt(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                      std::string password, const unsigned char* cipher, int cipherLength, unsigned char** plain,
                      int* plainLength) = 0;
  // Sets *ownCredential to true only when the import fell back to importExternalKeyVelqor.
  virtual int importExternalKey(const char* deviceId, const void* keyComponents, std::string label, int keyUsage,
                                std::string algorithm, std::string password, const unsigned char* objectId,
                                int objectIdLength, unsigned char** credentialId, int* credentialIdLength,
                                bool* ownCredential) = 0;
  virtual int setCredentialInfo(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                                std::string label, std::string password, const unsigned char* objectId,
                                int objectIdLength) = 0;

  // 23-28: the token's own-credential family.
  // May answer 0 without touching its outputs: callers start them at null and 0.
  virtual int getCredentialListVelqor(const char* deviceId, unsigned char** ids, int* count) = 0;
  virtual int getCredentialDataVelqorAes(const char* deviceId, const unsigned char* credentialId,
                                         VelqorSymmetricKey* key) = 0;
  virtual int getCredentialDataVelqor(const char* deviceId, const unsigned char* credentialId,
                                      VelqorKeyPair* keyPair) = 0;
  virtual int importExternalKeyVelqor(const char* deviceId, const void* keyComponents, std::string label, int keyUsage,
                                      std::string algorithm, std::string password, const unsigned char* objectId,
                                      int objectIdLength, unsigned char** credentialId, int* credentialIdLength) = 0;
  virtual int decryptVelqor(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                            std::string password, const unsigned char* cipher, int cipherLength, unsigned char** plain,
                            int* plainLength) = 0;
  virtual int deleteCredentialVelqor(const char* deviceId, const unsigned char* credentialId, int credentialIdLength,
                                     std::string password) = 0;

  // 29-33
  virtual int validateTokenPassword(const char* deviceId, std::string password, int fingerprintFlag) = 0;
  // At most `length` random bytes into the caller's buffer.
  virtual int generateRamdomNumber(const char* deviceId, int length, unsigned char* buffer) = 0;
  virtual int setTokenName(const char* deviceId, std::string name) = 0;
  virtual int getCertificate(const char* deviceId, const unsigned char* certificateId,
                             VelqorCertificate* certificate) = 0;
  virtual int reserved33(const char* deviceId) = 0;

  // 34-38
  virtual int getKeyDetails(const char* deviceId, const unsigned char* credentialId, VelqorKeyPair* keyPair) = 0;
  virtual int validateSOPassword(const char* deviceId, std::string soPassword) = 0;
  virtual int changeSOPassword(const char* deviceId, std::string currentSoPassword, std::string newSoPassword) = 0;
  virtual int initializeToken(const char* deviceId, std::string soPassword) = 0;
  virtual int zeroizeKey(const char* deviceId, std::string soPassword) = 0;

  // 39-45: the token's fingerprint sensor.
  virtual int beginEnroll(const char* deviceId, std::string password, const char* fingerName,
                          unsigned char** fingerId, int* fingerIdLength, int* remainingSamples) = 0;
  virtual int continueEnroll(const char* deviceId, int* remainingSamples) = 0;
  virtual int deleteFinger(const char* deviceId, std::string password, const unsigned char* fingerId,
                           int fingerIdLength) = 0;
  virtual int deleteAllFinger(const char* deviceId, std::string password) = 0;
  virtual int getFingerList(const char* deviceId, unsigned char** fingerIds, int* count) = 0;
  // The name is handed out as a new zero-terminated char array (delete[]).
  virtual int getFingerInfo(const char* deviceId, const unsigned char* fingerId, int fingerIdLength,
                            char** name) = 0;
  virtual int setFingerInfo(const char* deviceId, const unsigned char* fingerId, int fingerIdLength,
                            const char* name) = 0;

  // 46-47
  virtual int setSingleSignOn(const char* deviceId, int32_t value) = 0;
  virtual int challenge(const char* deviceId) = 0;
};
