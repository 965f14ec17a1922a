#pragma once
// The commands that concern a USB token as a device rather than its key objects: its device
// information, the password claims many commands attach, data block 0, the single-sign-on
// setting and the token's own fingerprint sensor. They sit on top of the request engine, and the
// USB device interface inherits them; they also give the engine the device information it copies
// into a newly listed token's record.
//
// Every command finds the token's record, builds a claims token with the command id in the header
// and its own claims, runs it through the engine and reads the answer. -1: the serial is not
// connected; -701: a claim the command needs is missing from the answer; any other failure is the
// engine's or the token's code.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/DeviceInfo.h"
#include "transport/DeviceInterface.h"

class DriverInterface;

class DeviceCommands : public DeviceInterface {
 public:
  static constexpr int kNotConnected = -1;
  static constexpr int kClaimMissing = -701;

  DeviceCommands(std::string issuer, std::string signingKeyData, std::string signingPassword,
                 TokenTransport& transport);
  ~DeviceCommands() override;

  // Frees the previous record first; null when the serial is not connected, the command fails or
  // the project id (claim 42) is missing. The record stays this object's until the next call.
  DeviceInfo* getVelqorKeyDeviceInfo(const std::string& serial);
  // The record of the last query, or null.
  DeviceInfo* lastDeviceInfo();

  // Payload claims 28 = 1 and 30 = SHA-256 of the password. 0, or the hashing code (claim 30 is
  // then missing, and the caller must not send the request).
  int addPasswordValidation(Token& token, const std::string& password);

  // Buffers handed out are new[] and belong to the caller.
  int beginEnroll(const std::string& serial, const std::string& password, const char* fingerName,
                  unsigned char** fingerId, int* fingerIdLength, int* remainingSamples);
  int continueEnroll(const std::string& serial, int* remainingSamples);
  int deleteFinger(const std::string& serial, const std::string& password, const unsigned char* fingerId,
                   int fingerIdLength);
  int deleteAllFinger(const std::string& serial, const std::string& password);
  int scan(const std::string& serial, const std::string& password, int flag);
  int getFingerList(const std::string& serial, unsigned char** fingerIds, int* count);
  // The id list of a finger-list answer: 0 with a copy of exactly count x 16 bytes, else -701.
  static int readFingerList(const Token& answer, unsigned char** fingerIds, int* count);
  static constexpr size_t kFingerIdLength = 16;
  int getFingerInfo(const std::string& serial, const unsigned char* fingerId, int fingerIdLength, char** name);
  int setFingerInfo(const std::string& serial, const unsigned char* fingerId, int fingerIdLength, const char* name);
  int setSingleSignOn(const std::string& serial, int32_t value);

  // Data block 0. `length` gives the buffer's room and receives the block's length; a block longer
  // than the room answers -701 and leaves the buffer untouched.
  int getDataBlock(const std::string& serial, unsigned char* buffer, int* length, const std::string& password);
  int setDataBlock(const std::string& serial, const unsigned char* block, int length, const std::string& password);

  // Makers of the two local fingerprint service clients; tests give clients of fake services.
  struct FingerprintServiceMakers {
    std::function<std::unique_ptr<DriverInterface>()> driverService;
    std::function<std::unique_ptr<DriverInterface>()> registeredDeviceService;
  };
  void setFingerprintServiceMakers(FingerprintServiceMakers makers);
  // The readers of the chosen fingerprint service; chooses one (driver service first) when the
  // chosen one reports none or none is chosen yet.
  std::vector<DeviceRecord> getFingerprintDevices() override;

 protected:
  // The pieces of one command: its name, id and HID command byte (0: the byte for the token's
  // firmware), and whether the id claim is unsigned (the data-block commands).
  struct CommandDescription {
    const char* name;
    int32_t id;
    uint32_t hidCommand;
    bool unsignedId = false;
  };
  struct CommandTexts {
    const char* notFound;
    const char* failed;  // followed by the code
  };
  // Adds the command's claims; 0, or a code that ends the command before the exchange.
  using ClaimWriter = std::function<int(Token&, const DeviceRecord&)>;
  // Reads the answer; the command's result.
  using AnswerReader = std::function<int(Token&, const DeviceRecord&)>;
  // Logs a failed exchange in place of the plain failure text.
  using FailureLogger = std::function<void(Token&, int)>;

  int runCommand(const std::string& serial, const CommandDescription& description, const CommandTexts& texts,
                 const ClaimWriter& writeClaims, const AnswerReader& readAnswer,
                 const FailureLogger& logFailure = FailureLogger());

  // SHA-256 of a password's bytes. 0 or the hashing code.
  static int hashPassword(const std::string& password, std::vector<uint8_t>& digest);
  static std::vector<uint8_t> claimBytes(const ClaimElement& claim);
  // The length claimBytes gives, without a copy (for a claim that holds a secret).
  static size_t claimLength(const ClaimElement& claim);
  static std::string claimText(const ClaimElement& claim);
  // A new[] copy of a claim's bytes.
  static unsigned char* copyOut(const ClaimElement& claim);

  bool readListInformation(const std::string& serial, ListInformation& information) override;

 private:
  static void fillDeviceInfo(const Token& answer, DeviceInfo& info);

  std::vector<DeviceRecord> probeFingerprintServices();

  std::mutex fingerprintMutex_;
  FingerprintServiceMakers serviceMakers_;
  std::unique_ptr<DriverInterface> fingerprintClient_;
  std::mutex deviceInfoMutex_;
  std::unique_ptr<DeviceInfo> lastDeviceInfo_;
};
