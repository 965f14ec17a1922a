/*
 * Turns a DER certificate into the captioned rows and full text the viewer shows, then shows them
 * in a modal FLTK window. describeCertificate parses the bytes once with OpenSSL, hands the parsed
 * X509 to small formatters and then frees it. Each formatter either prints into a memory BIO or
 * hex-encodes bytes, so the dialog only ever sees the resulting strings. The constructor lays out
 * a fields view, a full-text view and Close, scaled by the caller's factors, and run() spins
 * FLTK's event loop until the window is hidden. viewCertificate chains the two and shows nothing
 * when parsing fails.
 */
#include "manager/CertificateViewerDialog.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/Utils.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/FramedButton.h"
#include "manager/ui/KeyboardReturn.h"
#include "manager/ui/TextView.h"
#include "platform/ui_trace/UiTrace.h"

namespace manager {

namespace {

// Unscaled client size; scaled() multiplies it by the caller's factors, so at 1.25 the window is
// 1025 by 850.
constexpr int kWidth = 820;
constexpr int kHeight = 680;
const char* const kViewerClass = "CertificateViewerDialog";

// A memory BIO's data is not NUL-terminated, so the string is built from the reported length; an
// empty BIO gives an empty string.
std::string fromBio(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 && data ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// RFC 2253 style prints the components most specific first, separated by commas. Clearing the MSB
// escape keeps non-ASCII UTF-8 characters readable. A failed BIO allocation gives an empty value.
std::string nameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  std::string text = fromBio(bio);
  BIO_free(bio);
  return text;
}

std::string timeText(const ASN1_TIME* time) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  ASN1_TIME_print(bio, time);
  std::string text = fromBio(bio);
  BIO_free(bio);
  return text;
}

// Hex of the integer's content bytes in stored order, so serial 0x01A2 is shown from the two bytes
// 01 and A2.
std::string serialText(const X509* certificate) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  return Utils().bytesToHex(ASN1_STRING_get0_data(serial), ASN1_STRING_length(serial));
}

// X509_get_key_usage returns UINT32_MAX when the certificate has no key usage extension, which is
// kept apart from an extension with no bits set ("None"). Names join in table order, so digital
// signature plus key encipherment reads "Digital Signature, Key Encipherment".
std::string keyUsageText(X509* certificate) {
  uint32_t bits = X509_get_key_usage(certificate);
  if (bits == UINT32_MAX) return "Not Present";
  static const std::pair<uint32_t, const char*> names[] = {
      {KU_DIGITAL_SIGNATURE, "Digital Signature"}, {KU_NON_REPUDIATION, "Non Repudiation"},
      {KU_KEY_ENCIPHERMENT, "Key Encipherment"},   {KU_DATA_ENCIPHERMENT, "Data Encipherment"},
      {KU_KEY_AGREEMENT, "Key Agreement"},         {KU_KEY_CERT_SIGN, "Certificate Sign"},
      {KU_CRL_SIGN, "CRL Sign"},                   {KU_ENCIPHER_ONLY, "Encipher Only"},
      {KU_DECIPHER_ONLY, "Decipher Only"}};
  std::string text;
  for (const auto& name : names) {
    if (!(bits & name.first)) continue;
    if (!text.empty()) text += ", ";
    text += name.second;
  }
  return text.empty() ? "None" : text;
}

// The key is borrowed from the certificate (get0), so it is not freed here. An RSA 2048 key reads
// "RSA 2048 bits"; when no bit size is reported, only the type name is shown.
std::string keyTypeText(X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (!key) return "Unknown";
  const char* type = EVP_PKEY_get0_type_name(key);
  std::string text = type ? type : "Unknown";
  if (EVP_PKEY_get_bits(key) > 0) text += " " + std::to_string(EVP_PKEY_get_bits(key)) + " bits";
  return text;
}

// X509_digest hashes the certificate's whole DER encoding: SHA-1 yields 20 bytes (40 hex digits),
// SHA-256 yields 32 (64). A failed digest leaves the row's value empty.
std::string thumbprint(X509* certificate, const EVP_MD* digest) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, digest, value, &length) != 1) return "";
  return Utils().bytesToHex(value, static_cast<int>(length));
}

// Zero certificate flags print every section OpenSSL knows, extensions and signature included.
std::string fullText(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  // Names as UTF-8 text, as the fields above show them, not their bytes escaped as "\C3\BC".
  X509_print_ex(bio, certificate, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB, 0);
  std::string text = fromBio(bio);
  BIO_free(bio);
  return text;
}

// Truncates toward zero: 12 at 1.5 is 18, and 13 at 0.6 is 7, which the text size below raises to
// 8.
int scaled(int value, float scale) { return static_cast<int>(value * scale); }

// Hiding the window is what ends run()'s wait loop.
void closeDialog(Fl_Widget*, void* dialog) { static_cast<CertificateViewerDialog*>(dialog)->hide(); }

}  // namespace

// Resetting first means a failed parse leaves the caller with no rows and no text. d2i_X509 reads
// one certificate from the start of the bytes and ignores anything after it. The parsed object is
// owned here and freed only after every helper has copied its strings out.
bool describeCertificate(const std::vector<uint8_t>& der, CertificateFields& fields) {
  fields = CertificateFields{};
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (!certificate) return false;
  fields.rows = {
      {"Subject", nameText(X509_get_subject_name(certificate))},
      {"Issuer", nameText(X509_get_issuer_name(certificate))},
      {"Serial Number", serialText(certificate)},
      {"Valid From", timeText(X509_get0_notBefore(certificate))},
      {"Valid To", timeText(X509_get0_notAfter(certificate))},
      {"Key Usage", keyUsageText(certificate)},
      {"Public Key", keyTypeText(certificate)},
      {"Thumbprint (SHA-1)", thumbprint(certificate, EVP_sha1())},
      {"Thumbprint (SHA-256)", thumbprint(certificate, EVP_sha256())},
  };
  fields.fullText = fullText(certificate);
  X509_free(certificate);
  return true;
}

// At scale 1 the margin is 12 and the views are 796 wide. The fields view is 230 high at the top,
// the full text starts at y 254 and is 370 high, and Close is 110 by 32 at (698, 636). The buffers
// are owned by the dialog; the widgets created before end() belong to the window.
CertificateViewerDialog::CertificateViewerDialog(const CertificateFields& fields, float scaleX, float scaleY)
    : Fl_Double_Window(scaled(kWidth, scaleX), scaled(kHeight, scaleY), kCertificateViewerTitle),
      fieldsBuffer_(std::make_unique<Fl_Text_Buffer>()),
      textBuffer_(std::make_unique<Fl_Text_Buffer>()) {
  int margin = scaled(12, scaleX);
  int width = w() - 2 * margin;
  int textSize = std::max(8, scaled(13, scaleY));
  std::string rows;
  // Each row becomes "Caption:  value" on its own line, in the order describeCertificate gave.
  for (const auto& row : fields.rows) rows += row.first + ":  " + row.second + "\n";
  fieldsBuffer_->text(rows.c_str());
  textBuffer_->text(fields.fullText.c_str());

  fieldsView = new ui::FLTextView(margin, margin, width, scaled(230, scaleY));
  fieldsView->buffer(fieldsBuffer_.get());
  fieldsView->textfont(FL_HELVETICA);
  fieldsView->textsize(textSize);
  int textTop = margin * 2 + fieldsView->h();
  int closeHeight = scaled(32, scaleY);
  textView = new ui::FLTextView(margin, textTop, width, h() - textTop - closeHeight - 2 * margin);
  textView->buffer(textBuffer_.get());
  textView->textfont(FL_COURIER);
  textView->textsize(textSize);
  closeButton = new ui::FLFramedButton(w() - margin - scaled(110, scaleX), h() - margin - closeHeight,
                                       scaled(110, scaleX), closeHeight, "Close");
  closeButton->callback(closeDialog, this);
  // Enter closes it as it closes every dialog (the text views leave Enter to it); Escape does anyway.
  closeButton->shortcut(FL_Enter);
  end();
  xclass(kViewerClass);  // its own: a window without one takes the first class FLTK saw (the tray's)
  set_modal();
  // Resizing the window stretches the full-text view.
  resizable(textView);
}

// Members are destroyed before the base window deletes its child views, so without this the views
// would briefly point at freed buffers.
CertificateViewerDialog::~CertificateViewerDialog() {
  // The displays keep pointers to the buffers: let go of them first.
  if (fieldsView) fieldsView->buffer(nullptr);
  if (textView) textView->buffer(nullptr);
}

// Centring uses screen coordinates: over a 1000 by 800 window at (100, 100), an 820 by 680 dialog
// goes to (190, 160).
void CertificateViewerDialog::run(Fl_Window* over) {
  ui::KeyboardReturn back;
  if (over && over->shown()) {
    position(over->x_root() + (over->w() - w()) / 2, over->y_root() + (over->h() - h()) / 2);
  } else {
    int ax = 0, ay = 0, aw = 0, ah = 0;
    ui::getWorkArea(ax, ay, aw, ah);
    position(ax + (aw - w()) / 2, ay + (ah - h()) / 2);
  }
  show();
  // The keyboard on its first control: FLTK leaves it on the window itself, where Tab moves nothing.
  if (!fieldsView->take_focus()) closeButton->take_focus();
  platform::ui_trace::windowShown(kCertificateViewerTitle, kViewerClass, 0xC0C0C0);
  while (shown()) Fl::wait();
  back.giveBack();
  platform::ui_trace::windowHidden(kCertificateViewerTitle, kViewerClass);
}

// The dialog lives on this stack frame, so it is destroyed, buffers detached first, as soon as it
// is closed.
bool viewCertificate(const std::vector<uint8_t>& der, float scaleX, float scaleY, Fl_Window* over) {
  CertificateFields fields;
  if (!describeCertificate(der, fields)) return false;
  CertificateViewerDialog dialog(fields, scaleX, scaleY);
  dialog.run(over);
  return true;
}

}  // namespace manager
