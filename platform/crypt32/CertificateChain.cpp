/*
 * Reads certificate names with OpenSSL, links certificates by comparing the DER of a subject name
 * with the DER of an issuer name, and writes a minimal PKCS #7 message from hand-built DER. Each
 * name query parses the certificate again from its stored bytes, so isIssuerOf and isSelfSigned
 * cost two parses per call, and the chain builder repeats them for every candidate it tries. The
 * DER helpers at the top build tag, length and content, and only the message encoder uses them.
 */
#include "platform/crypt32/CertificateChain.h"

#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "platform/cng/LibraryContext.h"

namespace platform::crypt32 {

namespace {

using X509Handle = std::unique_ptr<X509, decltype(&X509_free)>;

X509Handle parse(const CertificateContext& certificate) {
  const std::vector<uint8_t>& der = certificate.encoded();
  const unsigned char* cursor = der.data();
  return X509Handle(platform::cng::decodeCertificate(&cursor, static_cast<long>(der.size())), X509_free);
}

std::optional<std::vector<uint8_t>> nameDer(const X509_NAME* name) {
  if (!name) return std::nullopt;
  // i2d_X509_NAME allocates the buffer when it is given a null pointer; the bytes are copied out
  // and the buffer is released with OPENSSL_free.
  unsigned char* der = nullptr;
  int length = i2d_X509_NAME(name, &der);
  if (length <= 0) return std::nullopt;
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// Below 0x80 the short form is used. Longer lengths get a count octet with the top bit set,
// followed by the length in big-endian bytes. For example, 300 (0x012C) gives 0x82 0x01 0x2C, and
// 127 gives the single byte 0x7F.
std::vector<uint8_t> derLength(size_t length) {
  if (length < 0x80) return {static_cast<uint8_t>(length)};
  std::vector<uint8_t> digits;
  for (size_t rest = length; rest; rest >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(rest & 0xFF));
  digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | digits.size()));
  return digits;
}

std::vector<uint8_t> element(uint8_t tag, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out{tag};
  std::vector<uint8_t> length = derLength(content.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// 1.2.840.113549.1.7.2 (signedData) and 1.2.840.113549.1.7.1 (data).
const std::vector<uint8_t> kSignedDataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const std::vector<uint8_t> kDataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

}  // namespace

std::optional<std::vector<uint8_t>> certificateSubjectName(const CertificateContext& certificate) {
  X509Handle parsed = parse(certificate);
  return parsed ? nameDer(X509_get_subject_name(parsed.get())) : std::nullopt;
}

std::optional<std::vector<uint8_t>> certificateIssuerName(const CertificateContext& certificate) {
  X509Handle parsed = parse(certificate);
  return parsed ? nameDer(X509_get_issuer_name(parsed.get())) : std::nullopt;
}

bool isIssuerOf(const CertificateContext& certificate, const CertificateContext& issued) {
  std::optional<std::vector<uint8_t>> subject = certificateSubjectName(certificate);
  std::optional<std::vector<uint8_t>> issuer = certificateIssuerName(issued);
  return subject && issuer && *subject == *issuer;
}

bool isSelfSigned(const CertificateContext& certificate) { return isIssuerOf(certificate, certificate); }

std::vector<CertificateHandle> buildCertificateChain(const CertificateHandle& leaf, const CertificateStore& store) {
  std::vector<CertificateHandle> chain;
  if (!leaf) return chain;
  chain.push_back(leaf);
  CertificateHandle current = leaf;
  // A candidate counts as already in the chain when its encoded bytes equal those of a certificate
  // already held, so a second context for the same certificate is refused too; this is what ends
  // an issuer loop such as A issued by B and B issued by A.
  auto inChain = [&](const CertificateHandle& candidate) {
    return std::any_of(chain.begin(), chain.end(),
                       [&](const CertificateHandle& held) { return held->encoded() == candidate->encoded(); });
  };
  while (!isSelfSigned(*current)) {
    CertificateHandle issuer;
    // The first matching certificate in store order is taken; when none matches, the chain ends at
    // the current certificate without a self-signed root.
    for (const CertificateHandle& candidate : store.certificates()) {
      if (candidate && !inChain(candidate) && isIssuerOf(*candidate, *current)) {
        issuer = candidate;
        break;
      }
    }
    if (!issuer) break;
    chain.push_back(issuer);
    current = issuer;
  }
  return chain;
}

std::vector<uint8_t> encodeCertificatesOnlySignedData(const std::vector<std::vector<uint8_t>>& certificates) {
  std::vector<uint8_t> certificateBytes;
  for (const auto& certificate : certificates) {
    certificateBytes.insert(certificateBytes.end(), certificate.begin(), certificate.end());
  }
  // Each certificate is already a complete DER SEQUENCE, so they are written back to back inside
  // the [0] element in the order given.
  std::vector<uint8_t> signedData = element(
      0x30, joined({{0x02, 0x01, 0x01},             // version 1
                    element(0x31, {}),              // digestAlgorithms: none
                    element(0x30, kDataOid),        // contentInfo: data, no content
                    element(0xA0, certificateBytes),  // [0] IMPLICIT certificates
                    element(0x31, {})}));           // signerInfos: none
  // The SignedData sits in a [0] constructed element after the content type, and the two together
  // form the outer ContentInfo SEQUENCE.
  return element(0x30, joined({kSignedDataOid, element(0xA0, signedData)}));
}

}  // namespace platform::crypt32
