/*
 * Creates certificate contexts from DER, keeps them in a plain vector store and hands out the
 * private key linked to a certificate. OpenSSL is used only to check and measure the bytes when a
 * context is created and to read the public key on request; the context itself holds just the
 * bytes and two key handles.
 */
#include "platform/crypt32/CertificateStore.h"

#include <openssl/x509.h>

#include "platform/cng/LibraryContext.h"

namespace platform::crypt32 {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> parseCertificate(const uint8_t* der, size_t length) {
  if (der == nullptr || length == 0) return nullptr;
  const unsigned char* at = der;
  std::unique_ptr<X509, X509Free> cert(platform::cng::decodeCertificate(&at, static_cast<long>(length)));
  return cert;
}

}  // namespace

bool CertificateContext::hasProperty(uint32_t propertyId) const {
  if (propertyId == kCertKeyProvInfoPropId) return keyProvInfo_ != nullptr;
  if (propertyId == kCertKeyContextPropId) return keyContext_ != nullptr;
  return false;
}

// Parses the stored bytes on every call; the key bits point into the parsed certificate, so they
// are copied before it is freed at return.
std::vector<uint8_t> CertificateContext::subjectPublicKeyBits() const {
  auto cert = parseCertificate(der_.data(), der_.size());
  if (!cert) return {};
  const unsigned char* bits = nullptr;
  int length = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, X509_get_X509_PUBKEY(cert.get())) != 1 ||
      bits == nullptr || length <= 0)
    return {};
  return std::vector<uint8_t>(bits, bits + length);
}

CertificateHandle createCertificateContext(const uint8_t* der, size_t length) {
  auto cert = parseCertificate(der, length);
  if (!cert) return nullptr;
  // Keep exactly the certificate's own bytes, without anything that trailed it.
  int encodedLength = i2d_X509(cert.get(), nullptr);
  if (encodedLength <= 0 || static_cast<size_t>(encodedLength) > length) return nullptr;
  return std::make_shared<CertificateContext>(std::vector<uint8_t>(der, der + encodedLength));
}

CertificateHandle CertificateStore::addEncodedCertificate(const uint8_t* der, size_t length) {
  CertificateHandle certificate = createCertificateContext(der, length);
  if (certificate) certificates_.push_back(certificate);
  return certificate;
}

void CertificateStore::add(CertificateHandle certificate) {
  if (certificate) certificates_.push_back(std::move(certificate));
}

StoreHandle openMemoryStore() { return std::make_shared<CertificateStore>(); }

bool acquireCertificatePrivateKey(const CertificateContext& certificate, uint32_t flags, AcquiredKey& out) {
  // Reset first so that every false return leaves an empty result.
  out = AcquiredKey{};
  // For instance, flags holding only kCryptAcquireSilentFlag (0x40) fail here.
  if ((flags & (kCryptAcquireOnlyNcryptKeyFlag | kCryptAcquirePreferNcryptKeyFlag)) == 0) return false;
  platform::cng::KeyHandle key = certificate.keyContext() ? certificate.keyContext() : certificate.keyProvInfo();
  if (!key) return false;
  out.key = std::move(key);
  out.keySpec = kCertNcryptKeySpec;
  // A key container's handle is opened for the caller; a key context's stays the certificate's.
  out.callerMustFree = certificate.keyContext() == nullptr;
  return true;
}

}  // namespace platform::crypt32
