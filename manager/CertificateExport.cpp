#include "manager/CertificateExport.h"

#include <cstdio>

#include "manager/ui/FileDialogs.h"
#include "manager/ui/MessageDialogs.h"

namespace manager {

namespace {

// The save dialog's default extension: a file name without one gets ".cer".
std::string withDefaultExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.find('.') == std::string::npos ? path + ".cer" : path;
}

}  // namespace

ExportOutcome writeCertificateFile(const std::string& path, const std::vector<uint8_t>& der) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return ExportOutcome::CannotOpen;
  bool written = std::fwrite(der.data(), 1, der.size(), file) == der.size();
  bool closed = std::fclose(file) == 0;  // a full disk may show only here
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
      choosePath ? choosePath() : ui::chooseFileToSave(kSaveCertificateTitle, kCertificateSaveFilter, "");
  if (!path || path->empty()) return;
  ExportOutcome outcome = writeCertificateFile(withDefaultExtension(*path), der);
  if (outcome == ExportOutcome::Written) ui::VelqorMessageBox::showSuccess(exportMessage(outcome));
  else ui::VelqorMessageBox::showError(exportMessage(outcome));
}

}  // namespace manager
