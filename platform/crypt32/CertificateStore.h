#pragma once
// Certificate contexts and in-memory certificate stores. A store keeps its certificates in the
// order they were added (its enumeration order) and each certificate carries the key properties
// that link it to a private key. Contexts are shared: a context handed out by a store stays valid
// after the store is closed, as with a duplicated context.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/cng/KeyObject.h"

namespace platform::crypt32 {

// Property ids with their published values.
constexpr uint32_t kCertKeyProvInfoPropId = 2;
constexpr uint32_t kCertKeyContextPropId = 5;
// Key specification reported for a CNG key handle, and those of a legacy CryptoAPI key.
constexpr uint32_t kCertNcryptKeySpec = 0xFFFFFFFF;
constexpr uint32_t kAtKeyExchange = 1;
constexpr uint32_t kAtSignature = 2;
// Flags of acquireCertificatePrivateKey.
constexpr uint32_t kCryptAcquireSilentFlag = 0x40;
constexpr uint32_t kCryptAcquirePreferNcryptKeyFlag = 0x20000;
constexpr uint32_t kCryptAcquireOnlyNcryptKeyFlag = 0x40000;

class CertificateContext {
 public:
  explicit CertificateContext(std::vector<uint8_t> der) : der_(std::move(der)) {}

  const std::vector<uint8_t>& encoded() const { return der_; }

  // The key of a persisted key container, as the platform importer links it.
  void setKeyProvInfo(platform::cng::KeyHandle key) { keyProvInfo_ = std::move(key); }
  // A key handle attached to this certificate (always a CNG key here).
  void setKeyContext(platform::cng::KeyHandle key) { keyContext_ = std::move(key); }
  bool hasProperty(uint32_t propertyId) const;
  const platform::cng::KeyHandle& keyProvInfo() const { return keyProvInfo_; }
  const platform::cng::KeyHandle& keyContext() const { return keyContext_; }

  // The content of the subject public key's BIT STRING (unused-bits octet dropped); empty when
  // the certificate cannot be read that far.
  std::vector<uint8_t> subjectPublicKeyBits() const;

 private:
  std::vector<uint8_t> der_;
  platform::cng::KeyHandle keyProvInfo_;
  platform::cng::KeyHandle keyContext_;
};

using CertificateHandle = std::shared_ptr<CertificateContext>;

// A context for DER certificate bytes; null unless they parse as an X.509 certificate.
CertificateHandle createCertificateContext(const uint8_t* der, size_t length);

class CertificateStore {
 public:
  // Adds a certificate without looking for duplicates; null when the bytes are no certificate.
  CertificateHandle addEncodedCertificate(const uint8_t* der, size_t length);
  void add(CertificateHandle certificate);
  const std::vector<CertificateHandle>& certificates() const { return certificates_; }

 private:
  std::vector<CertificateHandle> certificates_;
};

using StoreHandle = std::shared_ptr<CertificateStore>;

StoreHandle openMemoryStore();

// The private key of a certificate: its key context, else its key container. Only CNG keys exist
// here, so the key specification is always kCertNcryptKeySpec; a request without one of the
// NCrypt flags asks for a legacy CryptoAPI handle and fails.
struct AcquiredKey {
  platform::cng::KeyHandle key;
  uint32_t keySpec = 0;
  bool callerMustFree = false;
};
bool acquireCertificatePrivateKey(const CertificateContext& certificate, uint32_t flags, AcquiredKey& out);

}  // namespace platform::crypt32
