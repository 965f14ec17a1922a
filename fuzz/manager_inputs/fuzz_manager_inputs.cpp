// What the token manager reads from outside: a certificate file chosen for import (DER, base64 or
// PEM), the version service's answer, and a certificate shown in the viewer or printed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "manager/CertificateImport.h"
#include "manager/CertificateViewerDialog.h"
#include "manager/PrintService.h"
#include "manager/VersionCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);

  std::vector<uint8_t> der;
  std::string message;
  if (manager::decodeCertificateFile(bytes, der, message)) {
    // Base64 gives at most three bytes per four characters; DER comes through as it stands.
    if (der.size() > size) abort();
    manager::CertificateFields fields;
    manager::describeCertificate(der, fields);
  } else if (message.empty()) {
    abort();  // a refusal always says why
  }

  std::string text(bytes.begin(), bytes.end());
  VersionCheckResult result = manager::evaluateVersionAnswer({200, text});
  if (result.updateAvailable && (result.downloadUrl.empty() || result.latestVersion.empty() || !result.error.empty()))
    abort();
  if (!result.updateAvailable && !result.downloadUrl.empty()) abort();

  std::string value = manager::distinguishedNameValue(text, "O");
  if (value.size() > text.size()) abort();
  return 0;
}
