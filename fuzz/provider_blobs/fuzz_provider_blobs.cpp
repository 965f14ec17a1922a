// The key blobs a key storage caller hands the provider: the CNG and legacy RSA public layouts and
// the key data layout. Whatever parses must write back to the same numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "provider/KeyBlobs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto cng = provider::parseCngRsaPublicBlob(data, size)) {
    provider::Bytes written = provider::writeCngRsaPublicBlob(*cng);
    auto again = provider::parseCngRsaPublicBlob(written.data(), written.size());
    if (!again || again->modulus != cng->modulus || again->exponent != cng->exponent) std::abort();
    provider::encodeRsaPublicKeyInfo(cng->modulus, cng->exponent);
  }
  if (auto capi = provider::parseCapiRsaPublicBlob(data, size)) {
    provider::Bytes written;
    if (provider::writeCapiRsaPublicBlob(*capi, written)) {
      auto again = provider::parseCapiRsaPublicBlob(written.data(), written.size());
      if (!again || again->modulus != capi->modulus) std::abort();
    }
  }
  provider::parseKeyDataBlob(data, size);
  return 0;
}
