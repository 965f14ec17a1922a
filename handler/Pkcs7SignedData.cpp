/*
 * Builds a PKCS #7 SignedData from a token's cached key pairs and certificates. The key pair is
 * found by its 16-byte credential id, then the first certificate carrying the same public key
 * becomes the signer. buildSignerChain orders the signer and its issuers by subject and issuer
 * names. buildSignerInfo produces the signer fields through the core calls (hashing, issuer, token
 * signature), and assembleContentInfo wraps them with the chain. copySignedDataOut then
 * bounds-checks the result into the caller's buffer.
 */
#include "handler/Pkcs7SignedData.h"

#include <algorithm>
#include <cstdint>

#include "common/Constants.h"
#include "common/Logging.h"
#include "crypto/CryptoUtils.h"
#include "crypto/Pkcs7Der.h"
#include "crypto/Pkcs7SignerInfo.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Every credential id is compared over exactly this many bytes, so the caller's id must have at
// least 16 readable bytes.
constexpr size_t kCredentialIdLength = 16;

// The stored bytes of a cached record, never more than the record holds.
Bytes certificateBytes(const VelqorCertificate& certificate) {
  // Clamping to the array size keeps a corrupt certificateLength from reading past the record; a
  // length of zero yields an empty vector.
  const size_t length = std::min<size_t>(certificate.certificateLength, sizeof certificate.certificate);
  return Bytes(certificate.certificate, certificate.certificate + length);
}

// The public key is clamped to its fixed array in the same way.
Bytes publicKeyBytes(const VelqorKeyPair& keyPair) {
  const size_t length = std::min<size_t>(keyPair.publicKeyLength, sizeof keyPair.publicKey);
  return Bytes(keyPair.publicKey, keyPair.publicKey + length);
}

// The DER of a certificate with its subject and issuer names, so the chain walk compares names
// without re-parsing.
struct CertificateRecord {
  Bytes der;
  Bytes subject;
  Bytes issuer;
};

CertificateRecord recordOf(const VelqorCertificate& certificate) {
  CertificateRecord record;
  record.der = certificateBytes(certificate);
  // Both names stay empty for an empty record, and nothing is parsed.
  if (record.der.empty()) {
    logError("getCertificateSubject: Invalid certificate data");
    logError("getCertificateIssuer: Invalid certificate data");
    return record;
  }
  CryptoUtils utils;
  const auto length = static_cast<uint32_t>(record.der.size());
  record.subject = utils.getCertificateSubject(record.der.data(), length);
  record.issuer = utils.getCertificateIssuer(record.der.data(), length);
  return record;
}

// The first key pair whose 16 id bytes match wins; a null result makes the build fail.
const VelqorKeyPair* findKeyPair(const std::vector<VelqorKeyPair>& keyPairs, const unsigned char* credentialId) {
  for (const VelqorKeyPair& keyPair : keyPairs) {
    if (std::equal(credentialId, credentialId + kCredentialIdLength, keyPair.credentialId)) return &keyPair;
  }
  return nullptr;
}

// Index of the first certificate whose public key is the key pair's, or certificates.size().
size_t findSignerCertificate(const std::vector<VelqorCertificate>& certificates, const Bytes& publicKey) {
  // Certificates are matched by comparing the public key bytes from their parsed details with the
  // key pair's bytes; empty records are skipped, and the first match wins.
  CryptoUtils utils;
  for (size_t index = 0; index < certificates.size(); ++index) {
    const Bytes der = certificateBytes(certificates[index]);
    if (der.empty()) {
      logError("getCertificateDetails: Invalid certificate data");
      continue;
    }
    CertificateDetails details;
    utils.getCertificateDetails(der.data(), static_cast<uint32_t>(der.size()), details);
    if (details.publicKey == publicKey) return index;
  }
  return certificates.size();
}

}  // namespace

// Returns the signer first, then each certificate that issued the previous one. For example, with
// a cache of [root, leaf, intermediate] and signerIndex 1, the working list is [leaf, root,
// intermediate]. The leaf's issuer matches entry 2 and the intermediate's issuer matches entry 1.
// The root's subject equals its issuer, so the result is leaf, intermediate, root. An out-of-range
// index gives an empty chain.
std::vector<std::vector<unsigned char>> buildSignerChain(const std::vector<VelqorCertificate>& certificates,
                                                         size_t signerIndex) {
  if (signerIndex >= certificates.size()) return {};
  // Working list: the signer first, then every other certificate in cache order.
  std::vector<CertificateRecord> records;
  records.reserve(certificates.size());
  records.push_back(recordOf(certificates[signerIndex]));
  for (size_t index = 0; index < certificates.size(); ++index) {
    if (index != signerIndex) records.push_back(recordOf(certificates[index]));
  }

  std::vector<bool> used(records.size(), false);
  used[0] = true;
  std::vector<size_t> chain = {0};
  // Every record joins at most once, so the walk ends even on an issuing loop.
  while (records[chain.back()].subject != records[chain.back()].issuer) {
    const Bytes& wanted = records[chain.back()].issuer;
    size_t next = records.size();
    // The search starts at 1 because entry 0, the signer, is already marked used.
    for (size_t index = 1; index < records.size(); ++index) {
      if (!used[index] && records[index].subject == wanted) {
        next = index;
        break;
      }
    }
    // Without an issuer in the cache, the chain ends short and is still used.
    if (next == records.size()) {
      logDebug("Chain incomplete (missing intermediate/root)");
      break;
    }
    used[next] = true;
    chain.push_back(next);
  }

  std::vector<Bytes> ders;
  for (size_t index : chain) ders.push_back(records[index].der);
  return ders;
}

int buildPkcs7SignedData(const Pkcs7CoreCalls& core, const std::vector<VelqorKeyPair>& keyPairs,
                         const std::vector<VelqorCertificate>& certificates, const Pkcs7SigningInput& input,
                         std::vector<unsigned char>& contentInfo) {
  // Cleared first, so every failure return leaves the output empty.
  contentInfo.clear();
  if (input.credentialId == nullptr) return -1;
  if (keyPairs.empty() || certificates.empty()) {
    logDebug("No keys or certificates found");
    return -1;
  }
  const VelqorKeyPair* keyPair = findKeyPair(keyPairs, input.credentialId);
  const Bytes publicKey = keyPair ? publicKeyBytes(*keyPair) : Bytes();
  if (publicKey.empty()) {
    logDebug("No key found for credentialId");
    return -1;
  }
  logDebug("Matched credentialId with keyPair");

  const size_t signerIndex = findSignerCertificate(certificates, publicKey);
  if (signerIndex == certificates.size()) {
    logDebug("No matching certificate found for private key");
    return -1;
  }
  logDebug("Found matching certificate for key");

  // The chain is never empty here because signerIndex was found in range, so front() is the
  // signer.
  const std::vector<Bytes> chain = buildSignerChain(certificates, signerIndex);
  const Bytes& signer = chain.front();
  Bytes signerInfoFields;
  buildSignerInfo(core, signer.data(), static_cast<uint32_t>(signer.size()), input.messageHash, input.deviceId,
                  input.credentialId, input.password, signerInfoFields);
  // An empty result means buildSignerInfo could not produce the signer fields, for example when
  // hashing or the token signature failed.
  if (signerInfoFields.empty()) return -1;

  // The hash length is also passed to assembleContentInfo together with the signer fields and the
  // chain.
  contentInfo = assembleContentInfo(signerInfoFields, chain, input.messageHash.size());
  logDebug("PKCS7 Length: " + std::to_string(contentInfo.size()));
  return 0;
}

bool copySignedDataOut(const std::vector<unsigned char>& contentInfo, unsigned char* buffer, int* length) {
  if (buffer == nullptr || length == nullptr) return false;
  // A positive capacity is the caller's buffer size; content larger than that returns false and
  // leaves *length unchanged.
  const int capacity = *length;
  if (contentInfo.size() > static_cast<size_t>(INT32_MAX) ||
      (capacity > 0 && contentInfo.size() > static_cast<size_t>(capacity))) {
    logError("signHash_pkcs7: output buffer too small: " + std::to_string(contentInfo.size()) + " bytes needed");
    return false;
  }
  std::copy(contentInfo.begin(), contentInfo.end(), buffer);
  *length = static_cast<int>(contentInfo.size());
  return true;
}
