/*
 * Reads a DER certificate with OpenSSL to give the store its SHA-1 thumbprint, a check that the
 * bytes are exactly one certificate, and a display name. isCertificate and simpleDisplayName both
 * go through parse, so bytes with anything after the certificate count as no certificate for both.
 * thumbprint hashes whatever bytes it is given without parsing them.
 */
#include "platform/cert_store/CertificateNames.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "common/Utils.h"

namespace platform::cert_store {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parse(const std::vector<uint8_t>& der) {
  if (der.empty()) return X509Ptr(nullptr, X509_free);
  const unsigned char* cursor = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
  // d2i_X509 moves the cursor past what it read. If it stops short of the end, say with 10 bytes
  // of trailing data, the certificate is dropped and null is returned.
  if (certificate && cursor != der.data() + der.size()) certificate.reset();
  return certificate;
}

// Only the first attribute of that kind counts. Its value, whatever its ASN.1 string type, comes
// back as UTF-8, or empty when it is absent or cannot be converted.
std::string firstEntry(X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return "";
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

std::string alternativeEmail(X509* certificate) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  std::string email;
  // The loop stops at the first e-mail alternative name and skips other kinds, such as DNS names.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && email.empty(); ++i) {
    GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_EMAIL) continue;
    const ASN1_IA5STRING* text = name->d.rfc822Name;
    email.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)), static_cast<size_t>(ASN1_STRING_length(text)));
  }
  GENERAL_NAMES_free(names);
  return email;
}

}  // namespace

std::string thumbprint(const std::vector<uint8_t>& der) {
  if (der.empty()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-1 gives 20 bytes here, so the hex text is 40 digits long.
  if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1) return "";
  Utils utils;
  return utils.bytesToHex(digest, static_cast<int>(length));
}

bool isCertificate(const std::vector<uint8_t>& der) { return parse(der) != nullptr; }

std::string simpleDisplayName(const std::vector<uint8_t>& der) {
  X509Ptr certificate = parse(der);
  if (!certificate) return "";
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::string text = firstEntry(subject, nid);
    if (!text.empty()) return text;
  }
  return alternativeEmail(certificate.get());
}

}  // namespace platform::cert_store
