#pragma once
// The protocol core of the USB path: the list of connected tokens (DeviceRecord), and the request
// engine that runs every command: session set-up with the token when the command carries an
// encrypted payload, building and (when the token requires it) signing the claims token, the
// exchange through the transport under the cross-process and engine locks, the checks of the
// answer, and the answers that ask for a repeat (68: resend once; 69: new session, caller resends;
// 66 during the challenge: one repeat with the default client identity). A request and the
// challenge it runs take the cross-process lock once for both (engine_locks::SharedHold); a caller
// that resends after 256 holds one SharedHold around the request and its resend.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Utils.h"
#include "transport/ClientIdentity.h"
#include "transport/DeviceRecord.h"
#include "transport/Token.h"
#include "transport/TokenTransport.h"

class DeviceInterface {
 public:
  // Results of the engine besides the token's own response codes.
  static constexpr int kNoReply = -700;
  static constexpr int kDeviceStatusFailed = -701;  // also: an answer that is not well formed
  static constexpr int kSessionKeyMissing = -702;
  static constexpr int kResendRequest = 256;
  static constexpr int kIdentityRefused = 66;
  static constexpr int kRequestSignatureRejected = 68;
  static constexpr int kRequestUndecryptable = 69;

  // The largest request message the transports carry (a PC/SC wrapped request holds 2044 bytes).
  static constexpr size_t kMaxRequestLength = 2044;
  static constexpr size_t kRequestBufferSize = 2048;
  static constexpr size_t kReplyBufferSize = 4096;

  DeviceInterface(std::string issuer, std::string signingKeyData, std::string signingPassword,
                  TokenTransport& transport);
  virtual ~DeviceInterface();
  DeviceInterface(const DeviceInterface&) = delete;
  DeviceInterface& operator=(const DeviceInterface&) = delete;

  // The record of a serial; it stays valid for its holder even after the list is rebuilt.
  std::shared_ptr<DeviceRecord> findDevice(const std::string& serial);
  // 0x90 for firmware below 1.3, else 0xD6 (also for an unknown serial).
  uint32_t getHidCommand(const std::string& serial);
  // The firmware text of a token and its leading number; 0.0 on failure (text untouched).
  double getVersion(const std::string& serial, std::string& firmwareText);

  int initDevice(const uint32_t* productIds, const uint32_t* interfaceNumbers, size_t count, bool readInformation);
  std::vector<DeviceRecord> initDevices(int type);
  std::vector<std::string> getConnectedDeviceList(int type);

  // Runs one command. The token is the request on entry and the answer on return (after a resend,
  // the answer of the resent request). 0, or a failure code (see the class comment).
  int sendRequest(DeviceRecord& record, Token& token, int32_t commandId, uint32_t hidCommand);
  // The reply bytes of one exchange; empty when the transport failed.
  std::vector<uint8_t> getDeviceResponse(const std::string& serial, const uint8_t* request, size_t length,
                                         uint32_t hidCommand);

  // Agrees a session key with the token. 0 with the record's session set; a failure code otherwise.
  int challenge(DeviceRecord& record);
  // Call before taking a turn with the tokens: when a listed token has no session yet, makes the
  // key pair of its challenge now, and when it will agree with the client identity's key, reads
  // and decodes that key (once per process, client_credential::keyFor), so the turn waits for
  // neither.
  void prepareChallenges();
  // Challenge key pairs this process made while it held a turn (tests).
  static int keyPairsMadeInATurnForTesting();
  // The token's certificate (claim 50 of "getDeviceCertificate"). 0, the engine's code, or -701.
  int getDeviceCertificate(DeviceRecord& record, std::vector<uint8_t>& certificate);

  // The client identity requests are made and signed with.
  ClientIdentity identity() const;
  std::string issuer() const { return identity().issuer; }
  bool usesDefaultIdentity() const;

  // True for product ids of 49 and more and firmware texts of "1.5.0" and later.
  static bool supportsUnsignedRequests(const DeviceRecord& record);
  // The signing rule: firmware up to "1.4.5" always signs; later firmware signs unless the token
  // accepts unsigned requests.
  static bool requiresSignedRequests(const DeviceRecord& record);
  // The firmware number as the list keeps it: the leading number of the text ("1.4.6" gives 1.4).
  static double firmwareNumber(const std::string& firmwareText);
  // The HID command byte for a record's firmware.
  static uint32_t hidCommandFor(const DeviceRecord& record);

  // Enumeration tables.
  static const std::vector<uint32_t>& productIdsForType(int type);
  static const std::vector<uint32_t>& interfaceNumbersForType(int type);

 protected:
  // What enumeration copies from a token's device information into its record.
  struct ListInformation {
    std::string tokenName;
    std::string manufacturer;
    std::string model;
    uint32_t deviceInfo147 = 0;
    uint32_t deviceInfo215 = 0;
    std::string firmwareText;
  };
  // Reads the device information of a newly listed token; false when there is none. The
  // device-level commands provide it; the core engine knows no command of its own.
  virtual bool readListInformation(const std::string& serial, ListInformation& information);
  // The fingerprint readers that enumeration types 1 and 3 list; none by default.
  virtual std::vector<DeviceRecord> getFingerprintDevices();

  TokenTransport& transport() { return transport_; }

 private:
  int exchangeRequest(DeviceRecord& record, Token& token, int32_t commandId, uint32_t hidCommand,
                      const ClientIdentity& signer, bool mayResend, bool insideChallenge);
  int checkCommandId(Token& token, int32_t commandId);
  int handleResponseCode(DeviceRecord& record, Token& token, const Token& original,
                         const DeviceRecord::SessionKey& usedKey, int32_t commandId,
                         uint32_t hidCommand, const ClientIdentity& signer, bool mayResend, bool insideChallenge);
  int fetchDeviceCertificate(DeviceRecord& record, const ClientIdentity& signer, std::vector<uint8_t>& certificate);

  struct ChallengeKeys;
  // The key pair prepareChallenges made for the next challenge; false when there is none.
  bool takeSpareKeyPair(ChallengeKeys& keys);
  // One try of the challenge in a turn of its own; a success with the default identity adopts it.
  int challengeInTurn(DeviceRecord& record, const ClientIdentity& signer, bool defaultIdentity, ChallengeKeys& keys);
  int legacyChallenge(DeviceRecord& record, const ClientIdentity& signer, ChallengeKeys& keys);
  int currentChallenge(DeviceRecord& record, const ClientIdentity& signer, ChallengeKeys& keys);
  int deriveFromTokenKey(const ClaimElement& tokenKey, bool staticKey, ChallengeKeys& keys);
  void adoptIdentity(const ClientIdentity& identity);

  Utils utils_;
  TokenTransport& transport_;
  mutable std::mutex listMutex_;
  std::vector<std::shared_ptr<DeviceRecord>> devices_;
  std::mutex spareMutex_;
  std::shared_ptr<ChallengeKeys> spareKeys_;  // made before a turn, used by one challenge
  mutable std::mutex identityMutex_;
  std::string signingKeyData_;
  std::string signingPassword_;
  std::string issuer_;
  bool defaultIdentityInUse_ = false;
};
