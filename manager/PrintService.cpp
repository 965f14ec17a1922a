#include "manager/PrintService.h"

namespace manager {

std::string distinguishedNameValue(const std::string&, const std::string&) { return ""; }
std::vector<std::string> certificatePrintLines(const CertificateDetails&) { return {}; }
bool PrintService::printLines(const std::string&, const std::vector<std::string>&) { return false; }
bool PrintService::printCertificate(const CertificateDetails&) { return false; }

}  // namespace manager
