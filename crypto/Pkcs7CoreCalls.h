#pragma once
// The calls through which the SignerInfo builder reaches the rest of the core library: hashing
// handles, the issuer of a certificate and the token signature. In the library they forward to
// the exported velqor_* functions with a null instance (the process's default handler) and the
// own-credential flag false; tests put software implementations in their place.
#include <functional>
#include <vector>

struct Pkcs7CoreCalls {
  // mechanism: 1 SHA-1, 3 SHA-256, 4 SHA-384, 5 SHA-512. 0 on success, the handle stored.
  std::function<int(const char* deviceId, int mechanism, void** handle)> initHash;
  std::function<int(void* handle, const unsigned char* data, int length)> updateHash;
  // `length` holds the buffer's size on entry and the digest length on success. Frees the handle.
  std::function<int(void* handle, unsigned char* digest, int* length)> finalHash;
  // The issuer Name DER of a certificate; empty when it cannot be read.
  std::function<std::vector<unsigned char>(const unsigned char* certificate, int length)> getCertificateIssuer;
  // Signs a hash with the token key pair of `credentialId` (16 bytes). RSA keys answer a
  // PKCS #1 v1.5 signature; EC keys answer r||s or a DER ECDSA-Sig-Value.
  std::function<int(const char* deviceId, const unsigned char* credentialId, const char* password,
                    const unsigned char* hash, int hashLength, unsigned char* signature, int* signatureLength)>
      signHash;
};
