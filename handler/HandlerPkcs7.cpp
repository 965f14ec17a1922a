// PKCS #7 signing from the handler's caches. Hashing, the issuer and the token signature go through
// the exported functions on this very handler: a module with its own handler (the PKCS #11 module)
// has its token there, not in the process's default handler.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "common/Logging.h"
#include "handler/PKSC11Handler.h"
#include "handler/Pkcs7SignedData.h"

namespace {

// The core calls number their digests 1 SHA-1, 3 SHA-256, 4 SHA-384, 5 SHA-512; the exported hashing
// handles number them 1 MD5, 2 SHA-1, 3 SHA-256, 4 SHA-384, 5 SHA-512.
int exportedHashMechanism(int coreMechanism) { return coreMechanism == 1 ? 2 : coreMechanism; }

}  // namespace

Pkcs7CoreCalls pkcs7CoreCallsOn(void* handler) {
  Pkcs7CoreCalls core;
  core.initHash = [handler](const char* deviceId, int mechanism, void** handle) {
    return velqor_initHash(deviceId, exportedHashMechanism(mechanism), handle, handler);
  };
  core.updateHash = [handler](void* handle, const unsigned char* data, int length) {
    return velqor_updateHash(handle, data, length, handler);
  };
  core.finalHash = [handler](void* handle, unsigned char* digest, int* length) {
    return velqor_finalHash(handle, digest, length, handler);
  };
  core.getCertificateIssuer = [handler](const unsigned char* certificate, int length) {
    return velqor_getCertificateIssuer(certificate, length, handler);
  };
  core.signHash = [handler](const char* deviceId, const unsigned char* credentialId, const char* password,
                            const unsigned char* hash, int hashLength, unsigned char* signature,
                            int* signatureLength) {
    return velqor_signHash(deviceId, credentialId, password, hash, hashLength, signature, signatureLength, false,
                           handler);
  };
  return core;
}

int PKSC11Handler::signHash_pkcs7(const char* serial, const unsigned char* credentialId, const char* password,
                                  const unsigned char* hash, int hashLength, unsigned char* signature,
                                  int* signatureLength, bool /*ownCredential*/) {
  if (serial == nullptr || credentialId == nullptr || password == nullptr || hash == nullptr || hashLength <= 0 ||
      signature == nullptr || signatureLength == nullptr) {
    logError("signHash_pkcs7: Invalid input parameters");
    return -1;
  }
  try {
    const unsigned char* inner = hash;
    int innerLength = hashLength;
    if (!ExtractHashFromDigestInfo(hash, hashLength, &inner, &innerLength)) {
      logError("Digest parsing failed");
      inner = hash;
      innerLength = hashLength;
    }
    Pkcs7SigningInput input;
    input.deviceId = serial;
    input.credentialId = credentialId;
    input.password = password;
    input.messageHash.assign(inner, inner + innerLength);
    logDebug("credenditla id :: " + utils_.bytesToHex(credentialId, 16));

    const std::vector<VelqorKeyPair> keyPairs = getKeyPairList(serial);
    const std::vector<VelqorCertificate> certificates = getCertificateList(serial);
    std::vector<unsigned char> contentInfo;
    if (buildPkcs7SignedData(pkcs7CoreCallsOn(this), keyPairs, certificates, input, contentInfo) != 0) return -1;

    if (!copySignedDataOut(contentInfo, signature, signatureLength)) return -1;
    logDebug("signHash_PKCS7 SUCCESS");
    return 0;
  } catch (const std::exception&) {
    logDebug("signHash_PKCS7 exception");
    return -1;
  }
}
