// A tour of the core library's exported interface, as a caller uses it: list the tokens, show
// their information, log in, list key pairs and certificates, sign a SHA-256 hash with each token's
// first key pair and check the signature with OpenSSL, independently of the library.
//
// With a PFX file it also imports the file's RSA key and certificate onto the first token,
// generates a key pair there and makes a PKCS #7 signature of a document with the imported key,
// which `openssl cms -verify` checks.
//
//   velqor-token-tour [user password [PFX file PFX password document]]
//   (the emulator's tokens use the user password "12345678")
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demo/TourSteps.h"
#include "handler/VelqorDSCLibrary.h"

namespace {

using namespace tour;

Bytes hexToBytes(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct SignerFiles {
  std::string pfx;
  std::string pfxPassword;
  std::string document;
};

// Imports the PFX's key and certificate, makes a key pair, and signs the document as PKCS #7.
bool objectsTour(const std::string& serial, const std::string& password, const SignerFiles& files) {
  std::printf("Objects on token %s\n", serial.c_str());
  KeyDetails parsed = velqor_parsePfxFile(files.pfx, files.pfxPassword, nullptr);
  if (!step("read the PFX file", parsed.isRSA && !parsed.certificate.empty(), files.pfx)) return false;
  ImportPFXDetails details;
  details.modulus = hexToBytes(parsed.rsa.modulus);
  details.publicExponent = hexToBytes(parsed.rsa.publicExponent);
  details.privateExponent = hexToBytes(parsed.rsa.privateExponent);
  details.prime1 = hexToBytes(parsed.rsa.prime1);
  details.prime2 = hexToBytes(parsed.rsa.prime2);
  details.keyUsage = 3;
  details.label = "tour signer";
  details.certificate = parsed.certificate;
  int imported = velqor_importPfx(serial.c_str(), password.c_str(), &details, nullptr);
  bool ok = step("import its key and certificate", imported == 0 && details.credentialId.size() == 16,
                 imported == 0 ? "key " + hex(details.credentialId.data(), details.credentialId.size())
                               : "result " + std::to_string(imported));

  VelqorKeyPair generated;
  generated.algorithm = 5;  // EC P-256
  std::strncpy(generated.label, "tour key", sizeof generated.label - 1);
  int made = velqor_generateKeyPair(serial.c_str(), password.c_str(), &generated, nullptr);
  ok = step("generate a P-256 key pair", made == 0, made == 0 ? "key " + hex(generated.credentialId, 16)
                                                               : "result " + std::to_string(made)) && ok;
  if (imported != 0) return false;

  Bytes document = readFile(files.document);
  Bytes hash(32);
  unsigned int hashLength = 0;
  EVP_Digest(document.data(), document.size(), hash.data(), &hashLength, EVP_sha256(), nullptr);
  Bytes signedData(16384);
  int signedLength = static_cast<int>(signedData.size());
  int signedResult = velqor_signHash_pkcs7(serial.c_str(), details.credentialId.data(), password.c_str(), hash.data(),
                                           32, signedData.data(), &signedLength, false, nullptr);
  ok = step("PKCS #7 signature of the document", signedResult == 0,
            signedResult == 0 ? std::to_string(signedLength) + " bytes" : "result " + std::to_string(signedResult)) &&
       ok;
  if (signedResult != 0) return false;
  const std::string signaturePath = files.document + ".p7s";
  std::ofstream(signaturePath, std::ios::binary).write(reinterpret_cast<const char*>(signedData.data()), signedLength);
  std::printf("    written to %s\n", signaturePath.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string password = argc > 1 ? argv[1] : "12345678";
  std::printf("VelqorDSC token tour\n");
  int init = velqor_init(0, nullptr, 0);
  std::vector<std::string> serials = velqor_getConnectedDeviceList(false, nullptr);
  step("initialise the library", init == 0, "result " + std::to_string(init));
  if (!step("list the tokens", !serials.empty(), std::to_string(serials.size()) + " connected")) return 1;
  bool ok = true;
  for (const std::string& serial : serials) ok = tourOf(serial, password) && ok;
  if (argc > 4) ok = objectsTour(serials.front(), password, SignerFiles{argv[2], argv[3], argv[4]}) && ok;
  std::printf("%s\n", ok ? "Token tour OK" : "Token tour FAILED");
  return ok ? 0 : 1;
}
