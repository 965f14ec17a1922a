#pragma once
// The certificate chain of a CryptoAPI container (PP_CERTCHAIN): the token certificate of the
// container's key pair and its issuers among the token's own certificates, as a certificates-only
// PKCS #7 SignedData, root first.
#include <vector>

#include "platform/wintypes/Wincrypt.h"
#include "provider/CspObjects.h"
#include "transport/TokenObjectRecords.h"

namespace provider {

// Leaf first, then each issuer found in `certificates` (by DER name bytes); stops at a self-signed
// certificate, a missing issuer or a certificate already in the chain.
std::vector<VelqorCertificate> collectIssuerChain(const VelqorCertificate& leaf,
                                                  const std::vector<VelqorCertificate>& certificates);

// The message of a chain (leaf first), answered by the buffer rule.
BOOL buildCertificateChain(const std::vector<VelqorCertificate>& chain, BYTE* data, DWORD* length);

// PP_CERTCHAIN of a context.
BOOL answerCertificateChain(const CspContext& context, BYTE* data, DWORD* length);

}  // namespace provider
