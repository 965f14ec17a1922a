#pragma once
// Token fixtures for the token manager's end-to-end tests: an RSA key with its user certificate and
// a CA certificate written to files for the emulator program's import= and cert= options, and the
// program's arguments for tokens that trust the manager's client identity.
#include <string>
#include <vector>

#include "common/Constants.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace manager_tests {

struct TokenFiles {
  std::string keyFile;
  std::string userCertificate;
  std::string caCertificate;
  tests::Certificate user;
  tests::Certificate ca;
};

TokenFiles writeTokenFiles(const std::string& folder, const std::string& userName);

// --make-issuer for the manager's identity; the PFX goes where the core library looks for it.
std::vector<std::string> managerIssuerArguments(const std::string& home);

// "door=hid,serial=...,product=49,firmware=1.5.0,model=...,import=...,cert=...,cert=..."
std::string hidTokenOptions(const std::string& serial, const std::string& model, const TokenFiles& files);

}  // namespace manager_tests
