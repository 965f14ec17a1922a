#pragma once
// The key and certificates of a PFX (PKCS #12) file, read in our OpenSSL library context: the MAC
// check, the bag decryption and every key and certificate decoding run there, none in the host's
// default context. The reading follows OpenSSL's PKCS12_parse: a missing or empty password is tried
// as both "no password" and "empty password" against the MAC; the first key bag gives the key;
// the leaf is the first certificate that matches the key, the others keep their order.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::crypt32 {

struct PkeyRelease {
  void operator()(EVP_PKEY* key) const;
};
struct X509Release {
  void operator()(X509* certificate) const;
};
using PfxKey = std::unique_ptr<EVP_PKEY, PkeyRelease>;
using PfxCertificate = std::unique_ptr<X509, X509Release>;

struct PfxContents {
  PfxKey key;                                // null when the file has no key
  PfxCertificate leaf;                       // null when no certificate matches the key
  std::vector<PfxCertificate> others;        // in file order
};

// False on a damaged file, a wrong password or an algorithm OpenSSL does not have.
bool readPfx(const uint8_t* pfx, size_t length, const char* password, PfxContents& out);

}  // namespace platform::crypt32
