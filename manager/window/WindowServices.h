#pragma once
// The flows the token-manager window hands over to services of their own: the certificate viewer,
// printing, export, import, the version check and time reset, provisioning of blank tokens and the
// fingerprint management. An empty hook means the service is not part of this build: the window
// logs that and goes on.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"

namespace manager::window {

class TokenManager;

struct WindowServices {
  std::function<void(const std::vector<uint8_t>& der)> viewCertificate;
  std::function<void(const CertificateDetails& details)> printCertificate;
  std::function<void(const std::vector<uint8_t>& der)> exportCertificate;
  // Runs the import for the window's current token (its password), then rebuilds the list.
  std::function<void(TokenManager& window)> importCertificate;
  // manual: the user pressed the button (errors are shown); the flow hides the processing overlay.
  std::function<void(TokenManager& window, bool manual)> checkForUpdate;
  std::function<void(TokenManager& window)> handleTimeMismatch;
  // Provisioning of the serial ("__UNSERIALIZED__" for a chip without one).
  std::function<void(TokenManager& window, const std::string& serial)> provision;
  // The fingerprint management dialog; 1 when fingers changed.
  std::function<int(const std::string& serial, float scaleX, float scaleY)> manageFingerprints;
};

}  // namespace manager::window
