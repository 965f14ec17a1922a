#include "platform/crypt32/PfxImport.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>

#include "platform/crypt32/Utf16.h"

namespace platform::crypt32 {

namespace {

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};

std::vector<uint8_t> encode(X509* certificate) {
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  if (length <= 0) return {};
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

void wipeString(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
}

}  // namespace

StoreHandle pfxImportCertStore(const uint8_t* pfx, size_t length, const char16_t* password, uint32_t /*flags*/) {
  if (pfx == nullptr || length == 0) return nullptr;
  const unsigned char* at = pfx;
  std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &at, static_cast<long>(length)));
  if (!p12) {
    ERR_clear_error();
    return nullptr;
  }
  std::string utf8 = utf16ToUtf8(password ? std::u16string(password) : std::u16string());
  EVP_PKEY* key = nullptr;
  X509* leaf = nullptr;
  STACK_OF(X509)* others = nullptr;
  int parsed = PKCS12_parse(p12.get(), utf8.c_str(), &key, &leaf, &others);
  wipeString(utf8);
  ERR_clear_error();
  if (parsed != 1) return nullptr;

  StoreHandle store = openMemoryStore();
  bool ok = true;
  if (leaf != nullptr) {
    std::vector<uint8_t> der = encode(leaf);
    CertificateHandle certificate = store->addEncodedCertificate(der.data(), der.size());
    ok = certificate != nullptr;
    if (ok && key != nullptr) {
      auto usage = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? platform::cng::KeyUsage::Rsa
                                                              : platform::cng::KeyUsage::Ecdsa;
      if (usage == platform::cng::KeyUsage::Rsa || EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        certificate->setKeyProvInfo(platform::cng::makeKeyHandle(key, usage));
        key = nullptr;
      }
    }
  }
  for (int i = 0; ok && i < sk_X509_num(others); ++i) {
    std::vector<uint8_t> der = encode(sk_X509_value(others, i));
    store->addEncodedCertificate(der.data(), der.size());
  }
  EVP_PKEY_free(key);
  X509_free(leaf);
  sk_X509_pop_free(others, X509_free);
  return ok ? store : nullptr;
}

}  // namespace platform::crypt32
