#pragma once
// Importing a certificate file (DER, base64 or PEM) or a PFX file into the current token, and
// adding what was imported to the user's "MY" store with the token's key provider. The dialog
// runs on the FLTK thread, the import on a worker that posts one result.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "manager/CoreApi.h"
#include "manager/FlowWindow.h"

namespace manager {

inline const char* const kImportingText = "Importing certificate, Please wait...";
inline const char* const kImportedText = "Certificate successfully imported";
inline const char* const kStorageFullText =
    "The certificate storage is full. Please delete unused certificates before proceeding.";
constexpr size_t kMaxCertificateDer = 3072;
constexpr size_t kCertificateLabelLimit = 128;

struct ImportResult {
  bool success = false;
  std::string message;  // empty on success
};

// What the worker needs, copied when it starts.
struct ImportJob {
  std::string serial;
  std::string password;      // the login's password
  std::string filePath;
  std::string filePassword;  // the PFX file's password; empty for certificate files
  std::string model;         // of the token's information, for the store's key provider
  std::string firmwareVersion;
};
// Overwrites the job's two passwords.
void wipeJob(ImportJob& job);

// Adds a certificate to the user's store: (DER, key usage, serial, container name, provider name).
using InstallCertificate = std::function<bool(const std::vector<uint8_t>& der, int keyUsage,
                                              const std::string& serial, const std::string& containerName,
                                              const std::string& providerName)>;
// The user's "MY" store.
InstallCertificate userStoreInstaller();

// Subject common name, "_", issuer common name, cut to 128 bytes on a character boundary.
std::string certificateLabel(const CertificateDetails& details);
// The DER of a certificate file: base64 (first byte 'M', white space ignored), PEM (LF or CR LF
// lines) or DER as it stands. A PFX file is one whose lower-cased name ends in ".pfx" or ".p12"
// (ui::isPfxFileName), as the import dialog decides. False with the user's message when the file cannot be one.
bool decodeCertificateFile(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& der, std::string& message);

// The worker's whole job, with nothing of the window.
ImportResult importCertificateFile(CoreApi& core, const ImportJob& job, const InstallCertificate& install);

class CertificateImportFlow {
 public:
  struct Window : FlowWindow {
    std::function<std::string()> currentSerial;
    std::function<std::string()> currentPassword;
    std::function<TokenInfo()> currentTokenInfo;
    // Rebuilds the certificate area of the current token (setupCertificateList).
    std::function<void()> refreshCertificates;
  };

  CertificateImportFlow(CoreApi& core, Window window);

  // The "import_certificate.png" button.
  void importCertificate();
  // Starts the worker on a chosen file (what the dialog's Import leads to).
  void startImport(const std::string& filePath, const std::string& filePassword);
  // The worker's completion, on the FLTK thread.
  void onImportResult(const ImportResult& result);

  // Seams for tests: the dialog (true with the file and password on Import) and the store.
  std::function<bool(std::string& filePath, std::string& filePassword)> askForFile;
  InstallCertificate install;

 private:
  CoreApi& core_;
  Window window_;
};

}  // namespace manager
