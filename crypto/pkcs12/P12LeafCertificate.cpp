/*
 * Walks from Certificate through TBSCertificate to the SubjectPublicKeyInfo BIT STRING and reduces
 * it to the RSA modulus or the EC X || Y. The result is compared byte for byte with the key's
 * public part to pick the matching certificate.
 */
#include "crypto/pkcs12/P12LeafCertificate.h"

#include "crypto/der/DerReader.h"

namespace {

// TBSCertificate: [0] version (optional), serial, signature, issuer, validity, subject, SPKI.
constexpr size_t kSpkiIndexWithoutVersion = 5;

bool subjectPublicKeyBits(const std::vector<unsigned char>& certificate, DerElement& bits) {
  DerElement root;
  if (!derReadTlv(certificate.data(), certificate.size(), root) || root.tag != der::kSequence) return false;
  const auto parts = derChildren(root);
  if (parts.empty() || parts[0].tag != der::kSequence) return false;
  const auto tbs = derChildren(parts[0]);
  // The SPKI is at index 5, or at 6 when the [0] version is present.
  const size_t index = kSpkiIndexWithoutVersion + ((!tbs.empty() && tbs[0].tag == der::kContextConstructed0) ? 1 : 0);
  if (tbs.size() <= index || tbs[index].tag != der::kSequence) return false;
  const auto spki = derChildren(tbs[index]);
  // Requires an unused-bits octet of zero and at least one key byte, so key[0] below is always
  // readable.
  if (spki.size() < 2 || spki[1].tag != der::kBitString || spki[1].contentLength < 2 || spki[1].content[0] != 0) {
    return false;
  }
  bits = spki[1];
  return true;
}

}  // namespace

std::vector<unsigned char> certificatePublicKey(const std::vector<unsigned char>& certificate, bool isRSA) {
  DerElement bits;
  if (!subjectPublicKeyBits(certificate, bits)) return {};
  const unsigned char* key = bits.content + 1;  // past the unused-bits octet
  const size_t keyLength = bits.contentLength - 1;
  if (!isRSA) {
    // An uncompressed point is 04 followed by two equal-length coordinates, which makes its length
    // odd and at least 3.
    if (key[0] != 0x04 || keyLength < 3 || keyLength % 2 == 0) return {};
    return std::vector<unsigned char>(key + 1, key + keyLength);
  }
  DerElement rsaKey;
  if (!derReadTlv(key, keyLength, rsaKey) || rsaKey.tag != der::kSequence) return {};
  const auto fields = derChildren(rsaKey);
  if (fields.empty()) return {};
  return derIntegerBytes(fields[0]);
}

size_t findLeafCertificate(const P12CertificateList& certificates, const std::vector<unsigned char>& publicKey,
                           bool isRSA) {
  // An empty key would equal the empty result of any failed extraction, so it goes straight to
  // index 0.
  if (publicKey.empty()) return 0;
  for (size_t i = 0; i < certificates.size(); ++i) {
    if (certificatePublicKey(certificates[i], isRSA) == publicKey) return i;
  }
  return 0;
}
