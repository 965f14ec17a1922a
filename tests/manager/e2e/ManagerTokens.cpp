/*
 * Builds the files and option strings that end-to-end tests give to emulated tokens and to the
 * manager. For each user name it writes a 2048-bit RSA key with a self-signed user certificate and
 * a separate EC CA certificate. hidTokenOptions only joins paths recorded by writeTokenFiles, so
 * the files must be written first.
 */
#include "tests/manager/e2e/ManagerTokens.h"

#include <filesystem>
#include <fstream>

namespace manager_tests {

namespace {
void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  // Writes the bytes as they are, replacing any existing file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
}  // namespace

// All three names are built from userName. For example, folder "/t" and user "alice" give
// /t/alice.key.der, /t/alice.der and /t/alice.ca.pem. Calling it again with the same name
// overwrites them.
TokenFiles writeTokenFiles(const std::string& folder, const std::string& userName) {
  TokenFiles files;
  tests::KeyPair key = tests::makeRsaKey(2048);
  tests::CertificateTemplate options;
  options.subject = {{"CN", userName}};
  files.user = tests::makeSelfSigned(options, key);
  files.ca = tests::makeCertificate(tests::KeyKind::EcP256, "Issuing CA " + userName);
  std::string base = folder + "/" + userName;
  files.keyFile = base + ".key.der";
  files.userCertificate = base + ".der";
  files.caCertificate = base + ".ca.pem";
  writeBytes(files.keyFile, key.privateKeyDer());
  writeBytes(files.userCertificate, files.user.der());
  std::ofstream(files.caCertificate) << files.ca.pem();
  return files;
}

std::vector<std::string> managerIssuerArguments(const std::string& home) {
  // Creates the client-security folder under home before the argument list is built from home and
  // the manager's client macros.
  std::filesystem::create_directories(home + "/client-security");
  return {"--make-issuer", MANAGER_CLIENT_ID, home + CLIENT_SECURITY_FOLDER + MANAGER_CLIENT_PFX,
          MANAGER_CLIENT_PFX_PASSWORD};
}

// The user certificate goes in the first cert= and the CA certificate in the second; product and
// firmware are fixed. For example, serial VK1 and model VK-5000 start
// "door=hid,serial=VK1,product=49,firmware=1.5.0,model=VK-5000,import=".
std::string hidTokenOptions(const std::string& serial, const std::string& model, const TokenFiles& files) {
  return "door=hid,serial=" + serial + ",product=49,firmware=1.5.0,model=" + model + ",import=" + files.keyFile +
         ",cert=" + files.userCertificate + ",cert=" + files.caCertificate;
}

}  // namespace manager_tests
