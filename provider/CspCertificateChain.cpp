/*
 * Builds the PP_CERTCHAIN answer for a CryptoAPI context. answerCertificateChain matches each
 * token certificate to the key pairs whose public key it holds, keyed by the pair's hex credential
 * id. collectIssuerChain walks issuers among the token's own certificates. buildCertificateChain
 * puts the chosen chain in a memory store, has crypt32::buildCertificateChain order it, and
 * encodes it as a certificates-only SignedData answered by the buffer rule.
 */
#include "provider/CspCertificateChain.h"

#include <algorithm>
#include <map>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/core_call.h"
#include "platform/crypt32/CertificateChain.h"
#include "platform/wintypes/Ncrypt.h"
#include "provider/KeyEncoding.h"
#include "provider/KspCommon.h"

using platform::inCore;

namespace provider {

namespace crypt32 = platform::crypt32;

namespace {

Bytes derOf(const VelqorCertificate& certificate) {
  // The stored length is clamped to the certificate field, so an oversized length yields the whole
  // field rather than reading beyond it.
  size_t length = std::min<size_t>(certificate.certificateLength, sizeof certificate.certificate);
  return Bytes(certificate.certificate, certificate.certificate + length);
}

crypt32::CertificateHandle contextOf(const VelqorCertificate& certificate) {
  Bytes der = derOf(certificate);
  return crypt32::createCertificateContext(der.data(), der.size());
}

// The certificate holds the key pair's public key: the same bytes, or the modulus of a key pair
// held as a SubjectPublicKeyInfo.
bool certifiesKey(const CertificateDetails& details, const VelqorKeyPair& pair) {
  Bytes held(pair.publicKey, pair.publicKey + std::min<size_t>(pair.publicKeyLength, sizeof pair.publicKey));
  if (held.empty()) return false;
  if (details.publicKey == held) return true;
  RsaPublicNumbers numbers;
  // A key pair held as SubjectPublicKeyInfo matches when its RSA modulus equals the certificate's
  // public key bytes; a parse failure means no match.
  return rsaPublicNumbers(held, numbers) && details.publicKey == numbers.modulus;
}

}  // namespace

std::vector<VelqorCertificate> collectIssuerChain(const VelqorCertificate& leaf,
                                                  const std::vector<VelqorCertificate>& certificates) {
  std::vector<VelqorCertificate> chain{leaf};
  crypt32::CertificateHandle current = contextOf(leaf);
  if (!current) {
    logDebug("[ERROR] Cannot parse leaf cert");
    return chain;
  }
  // Holds the DER of each chain member; candidates are compared byte for byte against it.
  std::vector<Bytes> seen{derOf(leaf)};
  while (true) {
    const VelqorCertificate* found = nullptr;
    crypt32::CertificateHandle foundContext;
    for (const VelqorCertificate& candidate : certificates) {
      Bytes der = derOf(candidate);
      if (std::find(seen.begin(), seen.end(), der) != seen.end()) continue;  // an issuer loop ends here
      crypt32::CertificateHandle context = crypt32::createCertificateContext(der.data(), der.size());
      if (context && crypt32::isIssuerOf(*context, *current)) {
        found = &candidate;
        foundContext = context;
        break;
      }
    }
    // No unseen issuer is among the token's certificates, so the chain ends at the last issuer
    // found.
    if (!found) return chain;
    chain.push_back(*found);
    seen.push_back(derOf(*found));
    current = foundContext;
    if (crypt32::isSelfSigned(*current)) {
      logDebug("[ROOT] Self-signed root detected.");
      return chain;
    }
  }
}

BOOL buildCertificateChain(const std::vector<VelqorCertificate>& chain, BYTE* data, DWORD* length) {
  if (chain.empty()) {
    logError("Certificate Is Empty");
    return failWith(NTE_NO_KEY);
  }
  crypt32::CertificateHandle leaf = contextOf(chain.front());
  if (!leaf) {
    logError("Failed creating leaf certificate");
    return failWith(NTE_BAD_KEY);
  }
  crypt32::StoreHandle store = crypt32::openMemoryStore();
  for (const VelqorCertificate& record : chain) {
    // Records that do not parse are left out of the store rather than failing the request.
    if (crypt32::CertificateHandle context = contextOf(record)) store->add(context);
  }
  std::vector<crypt32::CertificateHandle> built = crypt32::buildCertificateChain(leaf, *store);
  std::vector<Bytes> blobs;
  // The builder's order is reversed before encoding.
  for (auto it = built.rbegin(); it != built.rend(); ++it) blobs.push_back((*it)->encoded());
  if (blobs.empty()) {
    logError("No certificates in PKCS#7 chain");
    return failWith(NTE_FAIL);
  }
  Bytes message = crypt32::encodeCertificatesOnlySignedData(blobs);
  return answerParameter(message.data(), static_cast<DWORD>(message.size()), data, length);
}

BOOL answerCertificateChain(const CspContext& context, BYTE* data, DWORD* length) {
  std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, context.serial.c_str(), context.instance);
  std::vector<VelqorCertificate> certificates =
      inCore(velqor_getCertificateList, context.serial.c_str(), context.instance);
  std::map<std::string, std::vector<VelqorCertificate>> chains;
  for (const VelqorCertificate& certificate : certificates) {
    Bytes der = derOf(certificate);
    CertificateDetails details;
    // A certificate is skipped when the token has no key pairs or the core cannot parse its
    // details.
    if (pairs.empty() ||
        inCore(velqor_getCertificateDetails, der.data(), static_cast<int>(der.size()), details, nullptr) != 0) {
      continue;
    }
    for (const VelqorKeyPair& pair : pairs) {
      // A certificate may match several pairs, and each pair gets its own chain; a later
      // certificate matching the same pair replaces the earlier chain under that name.
      if (!certifiesKey(details, pair)) continue;
      std::string name = hexText(pair.credentialId, 16);
      logDebug("Public key match found; container=" + name);
      std::vector<VelqorCertificate> chain = collectIssuerChain(certificate, certificates);
      if (!chain.empty()) chains[name] = std::move(chain);
    }
  }
  // Only the chain under the context's container name is answered; a container with no matching
  // certificate gets length zero and NTE_NO_KEY.
  auto found = chains.find(context.containerName);
  if (found == chains.end()) {
    *length = 0;
    return failWith(NTE_NO_KEY);
  }
  return buildCertificateChain(found->second, data, length);
}

}  // namespace provider
