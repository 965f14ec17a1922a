#include "manager/CertificateImport.h"

namespace manager {

InstallCertificate userStoreInstaller() { return nullptr; }
std::string certificateLabel(const CertificateDetails&) { return ""; }
bool isPfxPath(const std::string&) { return false; }
bool decodeCertificateFile(const std::vector<uint8_t>&, std::vector<uint8_t>&, std::string&) { return false; }
ImportResult importCertificateFile(CoreApi&, const ImportJob&, const InstallCertificate&) { return {}; }

CertificateImportFlow::CertificateImportFlow(CoreApi& core, Window window) : core_(core), window_(std::move(window)) {}
void CertificateImportFlow::importCertificate() {}
void CertificateImportFlow::startImport(const std::string&, const std::string&) {}
void CertificateImportFlow::onImportResult(const ImportResult&) {}

}  // namespace manager
