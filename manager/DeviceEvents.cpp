/*
 * Reacts to a token arriving or leaving. On arrival it initialises the core, records the token's
 * info, tells the tray, starts the signer for models that use it and installs the token's
 * certificates in the store. On removal it deletes the store entries this program added for that
 * token, stops the signer and forgets the token. knownDevices_ is the list the watcher compares
 * with the connected tokens, so when a serial is added to it decides whether an arrival is
 * retried. The unserialized pseudo-serial skips info loading, certificate work and core
 * deinitialisation.
 */
#include "manager/DeviceEvents.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "common/Logging.h"
#include "common/Utils.h"
#include "platform/cert_store/CertificateNames.h"
#include "platform/registry.h"

namespace {

// Registry key whose "Crypto Provider" value names the provider for models whose third character
// is '3'.
const char* const kCardRegistrationKey = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Velqor SmartCard";
const char* const kBaseProvider = "Microsoft Base Smart Card Crypto Provider";
const char* const kOwnProvider = "Velqor Cryptographic Provider CSP";

// CryptoAPI key specs and provider type, written into the key-provider records of user
// certificates.
constexpr uint32_t kAtKeyExchange = 1;
constexpr uint32_t kAtSignature = 2;
constexpr uint32_t kProvRsaFull = 1;

// Strings shorter than three characters never match.
bool thirdCharacterIs(const std::string& model, char wanted) { return model.size() >= 3 && model[2] == wanted; }

// Uses the smaller of the stated length and the fixed array's size, so an oversized stated length
// never reads past the array.
std::vector<uint8_t> derOf(const VelqorCertificate& certificate) {
  uint32_t length = std::min<uint32_t>(certificate.certificateLength, sizeof certificate.certificate);
  return std::vector<uint8_t>(certificate.certificate, certificate.certificate + length);
}

std::string hex(const uint8_t* bytes, int length) {
  Utils utils;
  return utils.bytesToHex(bytes, length);
}

}  // namespace

// Models shorter than three characters give false, so they neither start nor stop the signer.
bool modelUsesSigner(const std::string& model) { return model.size() >= 3 && model[2] != '3'; }

// Only a '3' model with a non-negative firmwareOrder (the caller compares against "1.4.6") reads
// the registry, falling back to the base provider when the value is absent; every other model,
// short ones included, gets the program's own provider.
std::string getCryptoProviderName(const std::string& model, int firmwareOrder) {
  if (thirdCharacterIs(model, '3') && firmwareOrder >= 0) {
    std::optional<std::string> registered = platform::registry::readString(
        platform::registry::Hive::LocalMachine, kCardRegistrationKey, "Crypto Provider");
    return registered ? *registered : kBaseProvider;
  }
  return kOwnProvider;
}

DeviceEvents::DeviceEvents(CoreApi& core, TrayEvents& tray, SignerControl& signer,
                           platform::cert_store::CertStore& store)
    : core_(core), tray_(tray), signer_(signer), store_(store) {}

void DeviceEvents::onDeviceConnected(const std::string& serial) {
  std::cout << "Device connected" << std::endl;
  // A failure here returns before the serial enters knownDevices_, so the watcher's next poll
  // treats the token as new and tries again.
  int rc = core_.init(1);
  if (rc != 0) {
    logError("Init interface failed : " + std::to_string(rc));
    tray_.notify("VelqorKey initialisation failed");
    return;
  }
  // Recorded in knownDevices_ so the watcher's pending check sees it; it gets no info, signer or
  // certificates.
  if (serial == kUnserializedSerial) {
    logDebug("Unserialized device detected \xE2\x80\x94 passing to TokenManager for provision");
    knownDevices_.push_back(serial);
    tray_.deviceConnected(serial, false);
    return;
  }
  TokenInfo info = core_.tokenInfo(serial);
  // An empty serial number also returns before recording, so the arrival is retried on the next
  // poll.
  if (info.serialNumber.empty()) return;
  deviceInfoBySerial_[serial] = info;
  logDebug("device connected : " + serial);
  tray_.notify("VelqorKey connected, please wait..");
  knownDevices_.push_back(serial);
  // For example, infoValue215 0 with 8 retries prompts; infoValue215 1 never does.
  bool promptPasswordChange = info.infoValue215 != 1 && info.userPasswordRetries >= 8;
  tray_.deviceConnected(serial, promptPasswordChange);

  // This failure comes after the serial is recorded, so the token is not retried and stays known
  // without certificates until it is removed.
  rc = core_.initDevice(serial, true);
  if (rc != 0) {
    logDebug("Init device failed : " + std::to_string(rc));
    tray_.notify("VelqorKey initialisation failed");
    return;
  }
  Utils utils;
  std::string minimum = "1.4.6";
  int order = utils.compareVersion(info.firmwareVersion, minimum);
  std::string provider = getCryptoProviderName(info.model, order);
  // The signer is started before the certificates are installed.
  if (modelUsesSigner(info.model)) signer_.tokenArrived(serial);
  installTokenCertificates(serial, provider);
  tray_.notify("VelqorKey ready for dsc operation");
}

// A certificate whose details fail is skipped. Each key pair whose public key equals the
// certificate's installs it once, with that pair's key usage and the first 16 bytes of its
// credential id as hex container name, so a certificate matching two pairs is added twice. A
// certificate matching no pair is installed without a key-provider record, named by its
// certificate id.
void DeviceEvents::installTokenCertificates(const std::string& serial, const std::string& provider) {
  std::vector<VelqorCertificate> certificates = core_.certificates(serial);
  std::vector<VelqorKeyPair> keyPairs = core_.keyPairs(serial);
  for (const VelqorCertificate& certificate : certificates) {
    std::vector<uint8_t> der = derOf(certificate);
    CertificateDetails details;
    int result = core_.certificateDetails(der, details);
    if (result != 0) {
      logError("Get certificate details failed in install certificate : " + std::to_string(result));
      continue;
    }
    bool userCertificate = false;
    for (const VelqorKeyPair& pair : keyPairs) {
      // Clamped like derOf, so the comparison never reads past the public-key array.
      uint32_t length = std::min<uint32_t>(pair.publicKeyLength, sizeof pair.publicKey);
      if (details.publicKey.size() != length || !std::equal(details.publicKey.begin(), details.publicKey.end(), pair.publicKey))
        continue;
      userCertificate = true;
      if (installCertificate(der, static_cast<int>(pair.keyUsage), serial, hex(pair.credentialId, 16), provider))
        logDebug("Install certificate success for device : " + serial);
      else
        logError("Install certificate failed for device : " + serial);
    }
    if (userCertificate) continue;
    if (installCertificate(der, 0, serial, hex(certificate.certificateId, 16), provider))
      logDebug("Install ca certificate success for device : " + serial);
    else
      logError("Install ca certificate failed for device : " + serial);
  }
}

// Forwards to the free function with this object's store.
bool DeviceEvents::installCertificate(const std::vector<uint8_t>& der, int keyUsage, const std::string& serial,
                                      const std::string& containerName, const std::string& providerName) {
  return installCertificateInStore(store_, der, keyUsage, serial, containerName, providerName);
}

bool installCertificateInStore(platform::cert_store::CertStore& store, const std::vector<uint8_t>& der, int keyUsage,
                               const std::string& serial, const std::string& containerName,
                               const std::string& providerName) {
  // The checks run in order, empty, then not a certificate, then store not opening; each logs and
  // returns false before anything is added.
  if (der.empty()) {
    logError("Invalid certificate to install");
    return false;
  }
  if (!platform::cert_store::isCertificate(der)) {
    logError("Failed to create certificate context");
    return false;
  }
  std::string error;
  if (!store.open(error)) {
    logError("Unable to open windows certificate store");
    return false;
  }
  std::optional<platform::cert_store::KeyProvider> keyProvider;
  // A key usage of 0 adds the certificate with no key-provider record.
  if (keyUsage != 0) {
    platform::cert_store::KeyProvider record;
    record.containerName = containerName;
    record.providerName = providerName;
    record.providerType = kProvRsaFull;
    // A key usage of 2 gives the key-exchange spec; any other non-zero value gives the signature
    // spec.
    record.keySpec = keyUsage == 2 ? kAtKeyExchange : kAtSignature;
    keyProvider = record;
  }
  if (!store.add(der, keyProvider, kStoreAddedBy, serial, error)) {
    logError("Add certificate to store failed");
    return false;
  }
  return true;
}

// An entry is removed only when its thumbprint is among the token's current certificates, this
// program added it and it carries this serial, so entries from other tokens or other software
// stay. The token's list is read here, before onDeviceRemoved calls deInitDevice.
void DeviceEvents::removeTokenCertificatesFromStore(const std::string& serial) {
  std::set<std::string> tokenThumbprints;
  for (const VelqorCertificate& certificate : core_.certificates(serial))
    tokenThumbprints.insert(platform::cert_store::thumbprint(derOf(certificate)));

  // Collect first, delete after: a deletion never disturbs the walk, and a failure ends the pass.
  std::vector<platform::cert_store::Entry> matches;
  for (platform::cert_store::Entry& entry : store_.enumerate()) {
    if (tokenThumbprints.count(entry.thumbprint) && entry.addedBy == kStoreAddedBy && entry.tokenSerial == serial)
      matches.push_back(std::move(entry));
  }
  if (matches.empty()) {
    std::cout << "Certificate not found" << std::endl;
    return;
  }
  for (const platform::cert_store::Entry& entry : matches) {
    std::string error;
    // The first failure ends the pass and leaves the remaining matches in the store.
    if (!store_.remove(entry.thumbprint, error)) {
      logError("Delete certificate from store failed : " + entry.displayName);
      return;
    }
    std::cout << "Certificate deleted successfully" << std::endl;
  }
}

void DeviceEvents::onDeviceRemoved(const std::string& serial) {
  std::cout << "Device removed" << std::endl;
  logDebug("device removed : " + serial);
  // Certificates go first, while the core still answers for the serial. The signer stops only when
  // the token's info was recorded and its model uses the signer.
  if (serial != kUnserializedSerial) {
    removeTokenCertificatesFromStore(serial);
    auto known = deviceInfoBySerial_.find(serial);
    if (known != deviceInfoBySerial_.end() && modelUsesSigner(known->second.model)) signer_.tokenRemoved(serial);
    deviceInfoBySerial_.erase(serial);
    core_.deInitDevice(serial);
  }
  // Removes every copy of the serial, so a duplicate entry cannot keep the token known.
  knownDevices_.erase(std::remove(knownDevices_.begin(), knownDevices_.end(), serial), knownDevices_.end());
  tray_.deviceRemoved(serial);
}
