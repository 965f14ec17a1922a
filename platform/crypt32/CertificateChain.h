#pragma once
// The certificate names, the chain engine and the certificates-only PKCS #7 message the CryptoAPI
// provider needs for a certificate chain. Names are compared by their DER bytes. The engine walks
// issuers among the certificates it is given only (never a system store), and stops at a
// self-signed certificate, at a certificate whose issuer it does not hold, or at one already in
// the chain, so an issuer loop ends.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/crypt32/CertificateStore.h"

namespace platform::crypt32 {

// The DER of the certificate's subject or issuer name; nothing when it does not parse.
std::optional<std::vector<uint8_t>> certificateSubjectName(const CertificateContext& certificate);
std::optional<std::vector<uint8_t>> certificateIssuerName(const CertificateContext& certificate);

// True when `certificate`'s subject is `issued`'s issuer (both names read).
bool isIssuerOf(const CertificateContext& certificate, const CertificateContext& issued);
bool isSelfSigned(const CertificateContext& certificate);

// The chain of `leaf` over the certificates of `store`: leaf first, then each issuer found.
std::vector<CertificateHandle> buildCertificateChain(const CertificateHandle& leaf, const CertificateStore& store);

// DER of a ContentInfo holding a SignedData with these certificates (in this order) and nothing
// else: version 1, no digest algorithms, data content type without content, no CRLs, no signers.
std::vector<uint8_t> encodeCertificatesOnlySignedData(const std::vector<std::vector<uint8_t>>& certificates);

}  // namespace platform::crypt32
