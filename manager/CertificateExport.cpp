/*
 * Saves a certificate's DER bytes to a file and tells the user how it went: exportCertificate gets
 * a path from the injected chooser or the kit's save dialog, adds the default extension, writes
 * through writeCertificateFile, and shows exportMessage's text as a success or error box.
 */
#include "manager/CertificateExport.h"

#include <cstdio>

#include "manager/ui/FileDialogs.h"
#include "manager/ui/MessageDialogs.h"

namespace manager {

namespace {

// The save dialog's default extension.
constexpr const char* kCertificateExtension = "cer";

}  // namespace

ExportOutcome writeCertificateFile(const std::string& path, const std::vector<uint8_t>& der) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return ExportOutcome::CannotOpen;
  bool written = std::fwrite(der.data(), 1, der.size(), file) == der.size();
  bool closed = std::fclose(file) == 0;  // a full disk may show only here
  // Only a complete write followed by a clean close counts as Written; any failure after opening
  // is WriteFailed, and by then the "wb" open has already emptied the file.
  return written && closed ? ExportOutcome::Written : ExportOutcome::WriteFailed;
}

const char* exportMessage(ExportOutcome outcome) {
  switch (outcome) {
    case ExportOutcome::Written:
      return "Certificate exported successfully";
    case ExportOutcome::CannotOpen:
      return "Cannot open file for writing";
    case ExportOutcome::WriteFailed:
      break;
  }
  return "Failed to write complete certificate data";
}

void exportCertificate(const std::vector<uint8_t>& der, const std::function<std::optional<std::string>()>& choosePath) {
  std::optional<std::string> path =
      choosePath ? choosePath()
                 : ui::chooseFileToSave(kSaveCertificateTitle, kCertificateSaveFilter, "", kCertificateExtension);
  if (!path || path->empty()) return;
  ExportOutcome outcome = writeCertificateFile(ui::withDefaultExtension(*path, kCertificateExtension), der);
  if (outcome == ExportOutcome::Written) ui::VelqorMessageBox::showSuccess(exportMessage(outcome));
  else ui::VelqorMessageBox::showError(exportMessage(outcome));
}

}  // namespace manager
