#pragma once
// A software stand-in for the core calls of the SignerInfo builder: hashing with OpenSSL and a
// token that signs with a key pair held in memory. Counts calls and live hashing states so tests
// can see that every state is finished and when the token was asked.
#include <string>

#include "crypto/Pkcs7CoreCalls.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace tests {

class SoftwareCore {
 public:
  // EC signatures come back as r||s (as a CNG-style token answers) unless `ecDer` is set.
  explicit SoftwareCore(KeyPair key, bool ecDer = false);

  Pkcs7CoreCalls calls();

  // Fault injection: a non-zero value is returned by that call.
  int initResult = 0;
  int updateResult = 0;
  int finalResult = 0;
  int signResult = 0;
  bool emptyIssuer = false;

  int liveStates = 0;
  int signCalls = 0;
  int lastMechanism = 0;
  std::string lastPassword;
  Bytes lastSignedHash;

 private:
  int sign(const unsigned char* hash, int hashLength, unsigned char* signature, int* signatureLength);
  KeyPair key_;
  bool ecDer_;
};

}  // namespace tests
