/*
 * Provisions a blank token by turning the key file and the PACE derivation data into a
 * P71ProvisionConfig, running the core's provisioning call on a detached worker, and choosing the
 * window's next step once the token is read again. startProvisioning asks through `confirm` and
 * loads through `loadConfig`. It then sets running_ and hands a shared copy of the config to the
 * worker. The worker wipes that copy and posts onProvisionResult through the window, which clears
 * running_. afterProvision maps the token info read after provisioning to one of three follow-ups.
 */
#include "manager/Provisioning.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "manager/DeviceEvents.h"
#include "manager/ServiceSettings.h"
#include "manager/ui/MessageDialogs.h"
#include "platform/registry.h"

namespace manager {

namespace {

constexpr size_t kPaceDerivationOffset = 80;  // after the five 16-byte SCP03 keys
// Also the number of bytes taken from the default text below; its 16 characters fill the vector
// without the terminating zero.
constexpr size_t kPaceDerivationLength = 16;
// The card path's default for its derivation setting ("VelqorKey PACE 1"); both sides must agree.
const char kDefaultPaceDerivation[] = "VelqorKey PACE 1";

// Terminates the text only because every caller's target was zeroed beforehand; strncpy writes at
// most capacity - 1 bytes, so the last byte keeps its zero.
void copyText(char* target, size_t capacity, const char* text) {
  std::strncpy(target, text, capacity - 1);  // the rest stays zero
}

// Exactly the file's bytes, read through one descriptor that was checked: a regular file of the
// running user that nobody else may read or write.
bool readKeyFile(const std::string& path, secure::SecureBytes& bytes, std::string& why) {
  // Non-blocking, so a named pipe at that path is refused below instead of hanging the window.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // O_NOFOLLOW also makes a symbolic link at the path fail here.
  if (fd < 0) {
    why = "cannot open " + path;
    return false;
  }
  struct stat status {};
  bool ok = ::fstat(fd, &status) == 0;
  // The first failing check sets the reason. `why` must be empty on entry, since any text in it is
  // read as a refusal below.
  if (ok && !S_ISREG(status.st_mode)) why = path + " is not a regular file";
  else if (ok && status.st_uid != ::geteuid()) why = path + " is not owned by the user";
  else if (ok && (status.st_mode & 077) != 0) why = path + " is readable by others (owner-only required)";
  else if (ok && static_cast<size_t>(status.st_size) != kProvisioningKeyBytes)
    why = path + " does not hold " + std::to_string(kProvisioningKeyBytes) + " bytes";
  else if (!ok) why = "cannot read " + path;
  if (!why.empty()) {
    ::close(fd);
    return false;
  }
  // Asking for 193 bytes tells a file that grew after fstat from a correct one: a read filling all
  // 193 is refused at the size check.
  bytes.resize(kProvisioningKeyBytes + 1);  // one more, to see a file that grew
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    // End of file or an error ends the loop; a file that shrank then yields fewer than 192 bytes
    // and is refused below.
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  ::close(fd);
  if (filled != kProvisioningKeyBytes) {
    why = path + " does not hold " + std::to_string(kProvisioningKeyBytes) + " bytes";
    return false;
  }
  return true;
}

// True when the attempt failed before any command reached the chip, counting both executed and
// failed commands.
bool ranNoCommand(const P71ProvisionResult& result) { return result.commandsExecuted == 0 && result.commandsFailed == 0; }

}  // namespace

// All four must hold; an empty serial means the token could not be read, so such a token is never
// treated as blank.
bool isBlankToken(const TokenInfo& info) {
  return !info.serialNumber.empty() && info.firmwareVersion == "2.0.0" && info.cardInfoValue < 1 &&
         info.infoValue215 != 1;
}

std::vector<uint8_t> paceDerivationData() {
  std::optional<platform::registry::Value> value = platform::registry::read(
      platform::registry::Hive::LocalMachine, platform::registry::kVelqorKey, kPaceKeyDerivationSetting);
  // No setting: the built-in 16 bytes. A binary setting is returned as it stands, at any length.
  if (!value) return std::vector<uint8_t>(kDefaultPaceDerivation, kDefaultPaceDerivation + kPaceDerivationLength);
  // The card path takes only a binary value; any other type is a wrong value there too.
  if (value->type != platform::registry::ValueType::Binary) return {};
  // A wrong length, or the empty vector for a non-binary type, fails the size check in
  // loadProvisioningConfig.
  return value->data;
}

bool loadProvisioningConfig(const std::string& keyFile, const std::vector<uint8_t>& paceDerivation,
                            P71ProvisionConfig& config, std::string& why) {
  // Wipes the earlier key bytes before the reset, so every refusal below leaves a zeroed
  // configuration.
  secure::wipeMemory(&config, sizeof config);
  config = P71ProvisionConfig{};
  why.clear();
  if (keyFile.empty()) {
    why = std::string("setting ") + kProvisioningKeyFileSetting + " is missing";
    return false;
  }
  secure::SecureBytes bytes;
  if (!readKeyFile(keyFile, bytes, why)) return false;
  // The size check comes first so memcmp never reads past paceDerivation; bytes 80 to 95 lie
  // inside the 192 read.
  if (paceDerivation.size() != kPaceDerivationLength ||
      std::memcmp(bytes.data() + kPaceDerivationOffset, paceDerivation.data(), kPaceDerivationLength) != 0) {
    why = "the PACE derivation data of " + keyFile + " differs from the card path's " + kPaceKeyDerivationSetting;
    return false;
  }
  // Copies only the 192 file bytes, never the extra byte read to detect growth.
  std::memcpy(config.keyMaterial, bytes.data(), kProvisioningKeyBytes);
  copyText(config.tokenName, sizeof config.tokenName, "VelqorKey");
  copyText(config.model, sizeof config.model, "TR57KM-DSC");
  copyText(config.version, sizeof config.version, "2.0.0");
  config.flag = 1;
  return true;
}

P71ProvisionResult runProvisioning(CoreApi& core, const std::string& serial, bool unserialized,
                                   const P71ProvisionConfig& config) {
  P71ProvisionResult result;
  // Returns the last attempt's result. Example: attempt 1 fails with no command run, so attempt 2
  // follows; attempt 2 fails after running two commands, so the loop stops and returns it.
  for (int attempt = 1; attempt <= kProvisionAttempts; ++attempt) {
    if (attempt > 1) logDebug("Provision retry attempt " + std::to_string(attempt) + "/3");
    result = unserialized ? core.provisionUnserializedDevice(config) : core.provisionDevice(serial, config);
    if (result.success) break;
    logError("Provision attempt " + std::to_string(attempt) + " failed: " + result.errorMessage);
    // A script that got as far as the chip is never run again over what it left behind.
    if (!ranNoCommand(result)) break;
  }
  return result;
}

// Order matters: an unreadable token wins first, then the three user-login conditions. A token
// with 0 user password retries goes to UserLogin rather than a password change.
AfterProvision afterProvision(const TokenInfo& info) {
  if (info.serialNumber.empty()) return AfterProvision::ReadFailed;
  if (info.infoValue215 == 1) return AfterProvision::UserLogin;
  if (info.infoValue60 == 1 || info.userPasswordRetries < 1) return AfterProvision::UserLogin;
  return AfterProvision::ForcedPasswordChange;
}

// Default seams: tests replace confirm and loadConfig after construction.
ProvisioningFlow::ProvisioningFlow(CoreApi& core, Window window) : core_(core), window_(std::move(window)) {
  confirm = [this] {
    ui::CustomConfirmDialog dialog(window_.scaleX, window_.scaleY, kBlankTokenTitle, kBlankTokenMessage);
    return dialog.showModal() == 1;
  };
  loadConfig = [](P71ProvisionConfig& config, std::string& why) {
    // Reads the setting and the derivation data at each start, so a changed setting applies to the
    // next provisioning.
    return loadProvisioningConfig(provisioningKeyFile(), paceDerivationData(), config, why);
  };
}

ProvisioningFlow::~ProvisioningFlow() = default;

bool ProvisioningFlow::startProvisioning(const std::string& serial, bool unserialized) {
  // Refuses a second worker; running_ is set here and cleared in onProvisionResult, both on the
  // window's thread.
  if (running_) return false;
  // A missing confirm counts as a refusal.
  if (!confirm || !confirm()) {
    logDebug("Provisioning declined by the user");
    return false;
  }
  auto config = std::make_shared<P71ProvisionConfig>();
  std::string why;
  if (!loadConfig || !loadConfig(*config, why)) {
    // Clears whatever part of the key material was copied before the refusal.
    secure::wipeMemory(config.get(), sizeof *config);
    logError("Provisioning key material refused: " + why);
    ui::VelqorMessageBox::showError(kProvisionFailedText);
    return false;
  }
  if (window_.prepare) window_.prepare();
  window_.processing(kProvisioningText);
  running_ = true;
  // The worker gets its own copies of the core pointer and window, but it still captures `this`
  // for the posted completion, so the flow must outlive the worker.
  CoreApi* core = &core_;
  FlowWindow window = window_;
  std::thread([this, core, window, serial, unserialized, config] {
    P71ProvisionResult result = runProvisioning(*core, serial, unserialized, *config);
    // Wiped before the completion is posted; only the result travels back to the window thread.
    secure::wipeMemory(config.get(), sizeof *config);
    window.post([this, result] { onProvisionResult(result); });
  }).detach();
  return true;
}

void ProvisioningFlow::onProvisionResult(const P71ProvisionResult& result) {
  // Cleared first, so a failed run lets the user start again.
  running_ = false;
  window_.doneProcessing();
  if (!result.success) {
    logError("Provision failed: " + result.errorMessage);
    ui::VelqorMessageBox::showError(kProvisionFailedText);
    return;
  }
  logDebug("Provision completed successfully");
  std::string serial = window_.currentSerial ? window_.currentSerial() : std::string();
  // An unserialized chip's pseudo-serial is swapped for the serial the script assigned, then read
  // back from the window.
  if (serial == kUnserializedSerial && !result.serialNumber.empty() && window_.adoptSerial) {
    window_.adoptSerial(result.serialNumber);
    serial = window_.currentSerial();
  }
  core_.initDevice(serial, true);
  if (window_.showDeviceInfo) window_.showDeviceInfo();
  // Without a token-info source, a default TokenInfo decides the next step.
  TokenInfo info = window_.currentTokenInfo ? window_.currentTokenInfo() : TokenInfo{};
  switch (afterProvision(info)) {
    case AfterProvision::ReadFailed:
      ui::VelqorMessageBox::showError(kProvisionUnreadableText);
      break;
    case AfterProvision::UserLogin:
      if (window_.showUserLogin) window_.showUserLogin();
      break;
    case AfterProvision::ForcedPasswordChange:
      if (window_.forcedPasswordChange) window_.forcedPasswordChange();
      break;
  }
}

}  // namespace manager
