#pragma once
// Keys and certificates shared by the PKCS #12 tests: made once per process, since key
// generation dominates the run time otherwise.
#include "tests/support/fixtures/CertificateFactory.h"

namespace p12test {

inline const tests::Certificate& rsaCertificate() {
  static const tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa2048, "P12 RSA");
  return certificate;
}

inline const tests::Certificate& ecCertificate() {
  static const tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP256, "P12 EC");
  return certificate;
}

inline const tests::CertificateChain& chain() {
  static const tests::CertificateChain chain = tests::makeChain(tests::KeyKind::EcP256, tests::KeyKind::EcP256);
  return chain;
}

}  // namespace p12test
