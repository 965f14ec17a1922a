#pragma once
// The personalisation of a blank chip: SCP03 mutual authentication with the security domain,
// replacement of the factory keys, then the applet, its file system, PACE, PINs, storage files and
// device information, in thirteen steps of plain APDUs on a card connection the caller opened.
//
// Every line goes to the progress callback and to the log ("P71Provision: " + line). Commands that
// carry keys or PIN reference data are traced with their header and a count of hidden bytes, and
// the derived PACE key is never shown: the log and the callback outlive the run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"
#include "transport/VelqorUSBSmartCard.h"

namespace provisioning {

using Bytes = std::vector<uint8_t>;
using RandomSource = std::function<bool(uint8_t* buffer, size_t length)>;

constexpr size_t kAnswerBufferSize = 1024;
constexpr uint16_t kStatusOk = 0x9000;
constexpr uint16_t kAnyStatus = 0;
// The whole command is shown in the trace.
constexpr size_t kShowAll = static_cast<size_t>(-1);

// The roles of the 192 key bytes of P71ProvisionConfig, in the record's order.
struct KeyFields {
  static constexpr size_t kFactoryMac = 0;
  static constexpr size_t kFactoryDek = 16;
  static constexpr size_t kEnc = 32;
  static constexpr size_t kMac = 48;
  static constexpr size_t kDek = 64;
  static constexpr size_t kPaceDerivation = 80;
  static constexpr size_t kPacePrivate = 96;
  static constexpr size_t kPacePublicX = 128;
  static constexpr size_t kPacePublicY = 160;
};

// Upper-case hex, two digits a byte, no separators.
std::string toHex(const uint8_t* bytes, size_t length);
inline std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }

// The initial PIN reference data of all three PINs: the first 16 bytes of SHA-256 over the
// default user password, so that the default password opens a fresh token.
const Bytes& initialPinReference();

// The 376-byte DeviceInfo image the script writes.
Bytes buildDeviceInfoImage(const P71ProvisionConfig& config);
// "PACE_privateKeyUpdate" (245 bytes): the curve's domain parameters and the private key.
Bytes buildPacePrivateKeyUpdate(const uint8_t* privateKey);

class P71ProvisionScript {
 public:
  P71ProvisionScript(VelqorUSBSmartCard& card, CardHandle handle, uint32_t protocol, const P71ProvisionConfig& config,
                     ProvisionProgress progress, RandomSource random);
  ~P71ProvisionScript();
  P71ProvisionScript(const P71ProvisionScript&) = delete;
  P71ProvisionScript& operator=(const P71ProvisionScript&) = delete;

  // Runs the thirteen steps once and answers the outcome.
  P71ProvisionResult run();

  // Calls the callback (when there is one), then logs "P71Provision: " + line, at the error level
  // for the kind "error", else at the debug level.
  void reportProgress(const std::string& line, const std::string& kind);
  // One traced command: true when it was answered with the expected status word (kAnyStatus
  // accepts every answer). The trace shows the first `shownLength` bytes and hides the rest.
  bool transmitWithTrace(const Bytes& command, uint16_t expectedStatus, Bytes* answer, const std::string& stepName,
                         size_t shownLength = kShowAll);

 private:
  struct KeySet {
    const char* name;
    Bytes macKey;
    Bytes dek;
  };

  // A counted script command; false ends the script with the failure text.
  bool runCommand(const std::string& stepName, const Bytes& command, const std::string& failureText,
                  uint16_t expectedStatus = kStatusOk, size_t shownLength = kShowAll);
  bool fail(const std::string& failureText);
  // Sends without the status check, tracing both ways; false when no usable answer came.
  bool exchangeTraced(const Bytes& command, Bytes* answer);

  bool authenticate();                      // step 1
  bool tryKeySet(const KeySet& set);
  bool replaceFactoryKeys();                // step 2
  bool configureSecurityDomain();           // step 3
  bool installApplet();                     // step 4
  bool initFileSystem();                    // step 5
  bool setUpPaceFiles();                    // step 6
  bool personalisePace();                   // step 7
  bool createComboFile();                   // step 8
  bool createPins();                        // step 9
  bool createStorageFiles();                // step 10
  bool writeDeviceInfo();                   // step 11
  bool finalize();                          // step 12
  void readSerialNumbers();                 // step 13

  Bytes key(size_t offset, size_t length = 16) const;

  VelqorUSBSmartCard& card_;
  CardHandle handle_;
  uint32_t protocol_;
  const P71ProvisionConfig& config_;
  ProvisionProgress progress_;
  RandomSource random_;
  P71ProvisionResult result_;
  const KeySet* authenticatedSet_ = nullptr;
  uint8_t keyVersion_ = 0;
  std::vector<KeySet> keySets_;
};

// The script on an open card connection.
P71ProvisionResult P71Provision(VelqorUSBSmartCard& card, CardHandle handle, uint32_t protocol,
                                const P71ProvisionConfig& config, ProvisionProgress progress, RandomSource random);

}  // namespace provisioning
