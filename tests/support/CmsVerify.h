#pragma once
// OpenSSL as the oracle for a detached PKCS #7 SignedData.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace tests {

// 1 when the DER ContentInfo verifies over `content` with `trusted` as the only anchor; 0 otherwise,
// with OpenSSL's reasons in `errors`. `carried` receives the certificates the SignedData holds.
inline int cmsVerify(const std::vector<unsigned char>& der, const std::string& content, X509* trusted,
                     std::string& errors, std::vector<std::vector<unsigned char>>* carried = nullptr) {
  auto collectErrors = [&errors] {
    while (unsigned long code = ERR_get_error()) {
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      errors += std::string(text) + "\n";
    }
  };
  errors.clear();
  const unsigned char* cursor = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size()));
  if (cms == nullptr) {
    errors = "not a ContentInfo\n";
    collectErrors();
    return 0;
  }
  if (carried != nullptr) {
    STACK_OF(X509)* certificates = CMS_get1_certs(cms);
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
      unsigned char* out = nullptr;
      int length = i2d_X509(sk_X509_value(certificates, i), &out);
      if (length > 0) carried->emplace_back(out, out + length);
      OPENSSL_free(out);
    }
    sk_X509_pop_free(certificates, X509_free);
  }
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, trusted);
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  int ok = CMS_verify(cms, nullptr, store, data, nullptr, CMS_BINARY);
  collectErrors();
  BIO_free(data);
  X509_STORE_free(store);
  CMS_ContentInfo_free(cms);
  return ok;
}

}  // namespace tests
