/*
 * Creates and reads the files behind client identities. makeIssuerPfx generates a P-256 key, has
 * selfSigned wrap it in a certificate, writes both as a PKCS #12 file, and returns the key's DER
 * public part; readFile returns any file's raw bytes. Each OpenSSL object is held in a unique_ptr
 * whose Deleter calls the matching free function, so every early return releases what was made so
 * far.
 */
#include "tests/emulator/program/IssuerFiles.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace velqor::emulator::program {

namespace {

// Adapts an OpenSSL free function to the deleter interface of unique_ptr, so each alias below
// frees its type with the right call.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;

X509Ptr selfSigned(EVP_PKEY* key, const std::string& commonName) {
  X509Ptr certificate(X509_new());
  if (!certificate) return nullptr;
  // X.509 counts versions from zero, so 2 marks a v3 certificate.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  // Validity starts an hour in the past, so a verifier whose clock runs slightly behind still
  // accepts it, and ends 10 × 365 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // Issuer is set to the subject name, and the signature below uses the certificate's own key,
  // which makes it self-signed.
  X509_set_issuer_name(certificate.get(), name);
  if (X509_set_pubkey(certificate.get(), key) != 1 || X509_sign(certificate.get(), key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return certificate;
}

}  // namespace

// A missing file and an empty file both give an empty vector, so callers cannot tell the two
// apart.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> makeIssuerPfx(const std::string& issuer, const std::string& path, const std::string& password) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return {};
  X509Ptr certificate = selfSigned(key.get(), issuer);
  if (!certificate) return {};
  // The zeros select OpenSSL's default encryption, iteration and MAC settings with no extra CA
  // certificates, and the issuer becomes the friendly name.
  Pkcs12Ptr pfx(PKCS12_create(password.c_str(), issuer.c_str(), key.get(), certificate.get(), nullptr, 0, 0, 0, 0, 0));
  unsigned char* der = nullptr;
  int length = pfx ? i2d_PKCS12(pfx.get(), &der) : -1;
  if (length <= 0) return {};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(der), length);
  OPENSSL_free(der);
  // Only a flushed, error-free write goes on to export the public key.
  if (!out.flush()) return {};

  unsigned char* spki = nullptr;
  // Exports the key as DER SubjectPublicKeyInfo and copies it out before the OpenSSL buffer is
  // freed.
  int spkiLength = i2d_PUBKEY(key.get(), &spki);
  if (spkiLength <= 0) return {};
  std::vector<uint8_t> publicKey(spki, spki + spkiLength);
  OPENSSL_free(spki);
  return publicKey;
}

}  // namespace velqor::emulator::program
