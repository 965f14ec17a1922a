#pragma once
// Shows one certificate in a modal window titled "Certificate Viewer": the fields a user checks
// (subject, issuer, serial, validity, key usage, key type and size, thumbprints) and OpenSSL's
// full text of it.
#include <FL/Fl_Double_Window.H>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Fl_Box;
class Fl_Button;
class Fl_Text_Buffer;
class Fl_Window;

namespace manager::ui {
class FLTextView;
}

namespace manager {

inline const char* const kCertificateViewerTitle = "Certificate Viewer";

// The fields of a certificate as the viewer shows them, in order: (caption, value).
struct CertificateFields {
  std::vector<std::pair<std::string, std::string>> rows;
  std::string fullText;  // X509_print_ex
};
// False when the bytes are no certificate.
bool describeCertificate(const std::vector<uint8_t>& der, CertificateFields& fields);

class CertificateViewerDialog : public Fl_Double_Window {
 public:
  CertificateViewerDialog(const CertificateFields& fields, float scaleX = 1.0f, float scaleY = 1.0f);
  ~CertificateViewerDialog() override;

  // Shows the dialog modally until it is closed, centred over `over` when that window is shown,
  // else on the work area. Its fields, its full text and Close are reached with Tab; however it
  // was closed, the keyboard goes back to where it was.
  void run(Fl_Window* over = nullptr);

  ui::FLTextView* fieldsView = nullptr;
  ui::FLTextView* textView = nullptr;
  Fl_Button* closeButton = nullptr;

 private:
  std::unique_ptr<Fl_Text_Buffer> fieldsBuffer_;
  std::unique_ptr<Fl_Text_Buffer> textBuffer_;
};

// The window's "View Certificate": false (nothing shown) when the bytes are no certificate.
bool viewCertificate(const std::vector<uint8_t>& der, float scaleX = 1.0f, float scaleY = 1.0f,
                     Fl_Window* over = nullptr);

}  // namespace manager
