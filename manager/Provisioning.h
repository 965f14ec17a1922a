#pragma once
// Provisioning of a blank token from the token-manager window: the user confirms, the key material
// comes from the file the "ProvisioningKeyFile" setting names, a worker runs the chip's script
// (retried only while no command reached the chip) and the window shows the token under its new
// serial, ready for the change of its default user password.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "manager/CoreApi.h"
#include "manager/FlowWindow.h"

namespace manager {

inline const char* const kBlankTokenTitle = "Blank Token Detected";
inline const char* const kBlankTokenMessage =
    "\nA blank token was detected.\n\nClick \"Yes\" to initialise it for first use.";
inline const char* const kProvisioningText = "Initialising token for first use...";
inline const char* const kProvisionFailedText = "Token initialisation failed. Please reconnect the device and try again.";
inline const char* const kProvisionUnreadableText =
    "Token initialisation succeeded but device info could not be read.\nPlease reconnect the device.";
constexpr size_t kProvisioningKeyBytes = 192;
constexpr int kProvisionAttempts = 3;

// A token on card version "2.0.0", not provisioned and still on its default user password.
bool isBlankToken(const TokenInfo& info);

// Fills the configuration from the key file: exactly 192 bytes, a regular file readable by its
// owner only, whose PACE derivation part (bytes 80 to 95) equals `paceDerivation`. False with the
// reason otherwise; the configuration is then left zeroed.
bool loadProvisioningConfig(const std::string& keyFile, const std::vector<uint8_t>& paceDerivation,
                            P71ProvisionConfig& config, std::string& why);
// The card path's PACE derivation data: its setting, else its default.
std::vector<uint8_t> paceDerivationData();

// The attempts: up to three, the next one only when the failed one ran no command on the chip.
P71ProvisionResult runProvisioning(CoreApi& core, const std::string& serial, bool unserialized,
                                   const P71ProvisionConfig& config);

// What the window does once a provisioned token was read again.
enum class AfterProvision { ReadFailed, UserLogin, ForcedPasswordChange };
AfterProvision afterProvision(const TokenInfo& info);

class ProvisioningFlow {
 public:
  // The window's side of the flow, all on the FLTK thread.
  struct Window : FlowWindow {
    std::function<void()> prepare;                  // setupUserOptions(true) and show the window
    std::function<std::string()> currentSerial;
    // The pseudo-serial's chip now has this serial: the window drops "__UNSERIALIZED__" from its
    // entries and list and shows the new serial with a fresh entry.
    std::function<void(const std::string& serial)> adoptSerial;
    std::function<void()> showDeviceInfo;           // setupDeviceInfo(currentSerial)
    std::function<TokenInfo()> currentTokenInfo;
    std::function<void()> showUserLogin;            // the user login state
    std::function<void()> forcedPasswordChange;     // with the default user password
  };

  ProvisioningFlow(CoreApi& core, Window window);
  ~ProvisioningFlow();

  // Asks the user, then provisions `serial` (or the unserialized chip) on a worker. False when
  // the user declined or the key material was refused (the message was shown).
  bool startProvisioning(const std::string& serial, bool unserialized);
  // The worker's completion, on the FLTK thread.
  void onProvisionResult(const P71ProvisionResult& result);
  // While a worker runs, the removal of "__UNSERIALIZED__" is left to onProvisionResult.
  bool running() const { return running_; }

  // Seams for tests: the question (true for Yes) and where the key material comes from.
  std::function<bool()> confirm;
  std::function<bool(P71ProvisionConfig& config, std::string& why)> loadConfig;

 private:
  CoreApi& core_;
  Window window_;
  bool running_ = false;
};

}  // namespace manager
