#include "manager/CertificateExport.h"

namespace manager {

ExportOutcome writeCertificateFile(const std::string&, const std::vector<uint8_t>&) {
  return ExportOutcome::CannotOpen;
}
const char* exportMessage(ExportOutcome) { return ""; }
void exportCertificate(const std::vector<uint8_t>&, const std::function<std::optional<std::string>()>&) {}

}  // namespace manager
