#include "manager/CertificateViewerDialog.h"

#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

namespace manager {

bool describeCertificate(const std::vector<uint8_t>&, CertificateFields&) { return false; }

CertificateViewerDialog::CertificateViewerDialog(const CertificateFields&, float, float)
    : Fl_Double_Window(800, 600, kCertificateViewerTitle) {
  end();
}
CertificateViewerDialog::~CertificateViewerDialog() = default;
void CertificateViewerDialog::run() {}

bool viewCertificate(const std::vector<uint8_t>&, float, float) { return false; }

}  // namespace manager
