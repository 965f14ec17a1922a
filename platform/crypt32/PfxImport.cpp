/*
 * Turns what readPfx reads into a memory store. The leaf is re-encoded and added first, carrying
 * the private key when that key is RSA or EC, and the other certificates follow.
 */
#include "platform/crypt32/PfxImport.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "platform/crypt32/PfxContents.h"
#include "platform/crypt32/Utf16.h"

namespace platform::crypt32 {

namespace {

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
  // A null password becomes the empty string, which the reader tries both as no password and as an
  // empty password.
  std::string utf8 = utf16ToUtf8(password ? std::u16string(password) : std::u16string());
  PfxContents contents;
  const bool parsed = readPfx(pfx, length, utf8.c_str(), contents);
  // The UTF-8 copy of the password is wiped as soon as the read is done, whether it succeeded or
  // not.
  wipeString(utf8);
  if (!parsed) return nullptr;

  StoreHandle store = openMemoryStore();
  bool ok = true;
  if (contents.leaf) {
    std::vector<uint8_t> der = encode(contents.leaf.get());
    CertificateHandle certificate = store->addEncodedCertificate(der.data(), der.size());
    ok = certificate != nullptr;
    EVP_PKEY* key = contents.key.get();
    if (ok && key != nullptr) {
      auto usage = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? platform::cng::KeyUsage::Rsa
                                                              : platform::cng::KeyUsage::Ecdsa;
      // A key of any other type leaves the leaf without a key property; release hands ownership of
      // the key to the new handle.
      if (usage == platform::cng::KeyUsage::Rsa || EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        certificate->setKeyProvInfo(platform::cng::makeKeyHandle(contents.key.release(), usage));
      }
    }
  }
  for (size_t i = 0; ok && i < contents.others.size(); ++i) {
    std::vector<uint8_t> der = encode(contents.others[i].get());
    // A certificate here that fails to be added is left out without failing the import; only a
    // leaf that cannot be added makes the result null.
    store->addEncodedCertificate(der.data(), der.size());
  }
  return ok ? store : nullptr;
}

}  // namespace platform::crypt32
