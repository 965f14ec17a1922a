#pragma once
// A detached PKCS #7 / CMS SignedData from the token objects a handler has cached: the key pair of
// a credential id, the certificate that carries its public key, that certificate's issuing chain
// among the cached certificates, and a SignerInfo signed through the core calls.
//
// Kept apart from the handler so that the chain and assembly can be exercised with a software
// signer; the handler passes calls that reach itself through the exported functions.
#include <string>
#include <vector>

#include "crypto/Pkcs7CoreCalls.h"
#include "transport/TokenObjectRecords.h"

struct Pkcs7SigningInput {
  const char* deviceId = nullptr;
  const unsigned char* credentialId = nullptr;  // 16 bytes
  std::string password;
  std::vector<unsigned char> messageHash;  // 20, 32, 48 or 64 bytes; picks the digest algorithm
};

// The DER of the certificates, signer first, each issued by the next where the list allows;
// the chain stops at a self-issued certificate or when no unused issuer is found. Empty for a
// signer index outside the list.
std::vector<std::vector<unsigned char>> buildSignerChain(const std::vector<VelqorCertificate>& certificates,
                                                         size_t signerIndex);

// 0 with the ContentInfo in `contentInfo`; -1 (and `contentInfo` empty) on every failure.
int buildPkcs7SignedData(const Pkcs7CoreCalls& core, const std::vector<VelqorKeyPair>& keyPairs,
                         const std::vector<VelqorCertificate>& certificates, const Pkcs7SigningInput& input,
                         std::vector<unsigned char>& contentInfo);

// Hands the ContentInfo to the caller's buffer. A positive `*length` on entry is the buffer's
// capacity: a ContentInfo that does not fit is refused (false) with nothing written. Otherwise the
// buffer is taken to be large enough, as callers that pass no capacity have always sized it.
bool copySignedDataOut(const std::vector<unsigned char>& contentInfo, unsigned char* buffer, int* length);

// The core calls of a handler: hashing, the issuer and the token signature through the exported
// functions with `handler` as the instance (null: the default handler), own-credential flag false.
// Defined with the handler's PKCS #7 operation.
Pkcs7CoreCalls pkcs7CoreCallsOn(void* handler);
