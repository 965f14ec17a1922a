#pragma once
// What happens when the watcher sees a token arrive or leave: the token's lists are loaded, the
// outside signer is started or stopped, and the user's "MY" store is kept in step with the token's
// certificates (user certificates tied to their key through a key-provider record). Watcher thread
// only, one call at a time.
#include <map>
#include <string>
#include <vector>

#include "manager/CoreApi.h"
#include "manager/SignerLauncher.h"
#include "manager/TrayEvents.h"
#include "platform/cert_store/CertStore.h"

// The pseudo-serial of a chip that has no serial number yet.
inline const char* const kUnserializedSerial = "__UNSERIALIZED__";
// How this program signs the store entries it adds.
inline const char* const kStoreAddedBy = "VelqorDSCApplication";

class DeviceEvents {
 public:
  DeviceEvents(CoreApi& core, TrayEvents& tray, SignerControl& signer, platform::cert_store::CertStore& store);

  void onDeviceConnected(const std::string& serial);
  void onDeviceRemoved(const std::string& serial);

  const std::vector<std::string>& knownDevices() const { return knownDevices_; }
  const std::map<std::string, TokenInfo>& deviceInfoBySerial() const { return deviceInfoBySerial_; }

  bool installCertificate(const std::vector<uint8_t>& der, int keyUsage, const std::string& serial,
                          const std::string& containerName, const std::string& providerName);
  void removeTokenCertificatesFromStore(const std::string& serial);

 private:
  void installTokenCertificates(const std::string& serial, const std::string& provider);

  CoreApi& core_;
  TrayEvents& tray_;
  SignerControl& signer_;
  platform::cert_store::CertStore& store_;
  std::vector<std::string> knownDevices_;
  std::map<std::string, TokenInfo> deviceInfoBySerial_;
};

// Adds one certificate of a token to the store, with a key-provider record when keyUsage is not 0.
bool installCertificateInStore(platform::cert_store::CertStore& store, const std::vector<uint8_t>& der, int keyUsage,
                               const std::string& serial, const std::string& containerName,
                               const std::string& providerName);

// The provider named in the key-provider records of a token's certificates.
std::string getCryptoProviderName(const std::string& model, int firmwareOrder);
// A token of this model runs the outside signer: its third character is there and is not '3'.
bool modelUsesSigner(const std::string& model);
