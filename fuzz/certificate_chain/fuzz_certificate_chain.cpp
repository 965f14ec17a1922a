// A token's certificates as the CryptoAPI provider's chain walk meets them: the input is split into
// certificates (two length bytes each, big-endian, then the DER), the first is the leaf. The walk
// must end, and the certificates-only message it is encoded into must read back with OpenSSL's
// PKCS #7 parser holding exactly the chain.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/crypt32/CertificateChain.h"

namespace crypt32 = platform::crypt32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crypt32::StoreHandle store = crypt32::openMemoryStore();
  crypt32::CertificateHandle leaf;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (length > size - at) break;
    crypt32::CertificateHandle certificate = store->addEncodedCertificate(data + at, length);
    if (!leaf) leaf = certificate;
    at += length;
  }
  if (!leaf) return 0;
  std::vector<crypt32::CertificateHandle> chain = crypt32::buildCertificateChain(leaf, *store);
  if (chain.empty() || chain.size() > store->certificates().size()) std::abort();
  std::vector<std::vector<uint8_t>> blobs;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) blobs.push_back((*it)->encoded());
  std::vector<uint8_t> message = crypt32::encodeCertificatesOnlySignedData(blobs);
  const unsigned char* cursor = message.data();
  PKCS7* parsed = d2i_PKCS7(nullptr, &cursor, static_cast<long>(message.size()));
  if (!parsed || !PKCS7_type_is_signed(parsed) ||
      sk_X509_num(parsed->d.sign->cert) != static_cast<int>(chain.size())) {
    std::abort();
  }
  PKCS7_free(parsed);
  return 0;
}
