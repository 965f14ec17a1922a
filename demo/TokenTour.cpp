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
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kUserRole = 1;  // any other role is the administrator password
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

bool step(const std::string& what, bool ok, const std::string& detail = "") {
  std::printf("  %-44s %s%s%s\n", what.c_str(), ok ? "OK" : "FAILED", detail.empty() ? "" : "  ", detail.c_str());
  return ok;
}

std::string hex(const unsigned char* data, size_t length) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < length; ++i) text += std::string{digits[data[i] >> 4], digits[data[i] & 15]};
  return text;
}

Bytes sha256(const std::string& text) {
  Bytes digest(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// The key pair's public key as a token reports it: a SubjectPublicKeyInfo, or an RSA modulus.
Key publicKeyOf(const VelqorKeyPair& pair) {
  const unsigned char* der = pair.publicKey;
  if (EVP_PKEY* spki = d2i_PUBKEY(nullptr, &der, static_cast<long>(pair.publicKeyLength))) return Key(spki, EVP_PKEY_free);
  if (pair.algorithm < 1 || pair.algorithm > 4) return Key(nullptr, EVP_PKEY_free);
  BIGNUM* n = BN_bin2bn(pair.publicKey, static_cast<int>(pair.publicKeyLength), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (context && EVP_PKEY_fromdata_init(context) > 0) EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return Key(key, EVP_PKEY_free);
}

// ECDSA signatures come as r || s; OpenSSL verifies the DER form.
Bytes ecdsaToDer(const unsigned char* signature, int length) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(signature, length / 2, nullptr), BN_bin2bn(signature + length / 2, length / 2, nullptr));
  unsigned char* der = nullptr;
  int derLength = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + (derLength > 0 ? derLength : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

bool verifyWithOpenSsl(const VelqorKeyPair& pair, const Bytes& hash, const unsigned char* signature, int length) {
  Key key = publicKeyOf(pair);
  if (!key) return false;
  Bytes checked(signature, signature + length);
  if (EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC) checked = ecdsaToDer(signature, length);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.get(), nullptr);
  bool ok = context && EVP_PKEY_verify_init(context) > 0;
  if (ok && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) > 0;
  }
  ok = ok && EVP_PKEY_verify(context, checked.data(), checked.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(context);
  return ok;
}

bool tourOf(const std::string& serial, const std::string& password) {
  std::printf("Token %s\n", serial.c_str());
  TokenInfo info = velqor_getTokenInfo(serial.c_str(), nullptr);
  bool ok = step("token information", !info.serialNumber.empty(),
                 info.label + ", " + info.model + ", firmware " + info.firmwareVersion);
  int attemptsLeft = -1;
  int login = velqor_validatePassword(serial.c_str(), password.c_str(), kUserRole, &attemptsLeft, nullptr);
  ok = step("log in with the user password", login == 0, "result " + std::to_string(login)) && ok;
  int init = velqor_initDevice(serial.c_str(), true, nullptr);
  std::vector<VelqorKeyPair> pairs = velqor_getKeyPairList(serial.c_str(), nullptr);
  std::vector<VelqorCertificate> certificates = velqor_getCertificateList(serial.c_str(), nullptr);
  ok = step("read key pairs and certificates", init == 0,
            std::to_string(pairs.size()) + " key pairs, " + std::to_string(certificates.size()) + " certificates") &&
       ok;
  for (const VelqorKeyPair& pair : pairs) {
    std::printf("    key pair %u: %s, algorithm %u, id %s\n", pair.id, pair.label, pair.algorithm,
                hex(pair.credentialId, 16).c_str());
  }
  if (pairs.empty()) return step("sign a SHA-256 hash", false, "no key pair on the token") && false;

  const VelqorKeyPair& pair = pairs.front();
  Bytes hash = sha256("Signed by the VelqorKey token tour");
  unsigned char signature[1024];
  int signatureLength = sizeof signature;
  int signed_ = velqor_signHash(serial.c_str(), pair.credentialId, password.c_str(), hash.data(),
                                static_cast<int>(hash.size()), signature, &signatureLength, pair.ownCredential, nullptr);
  ok = step("sign a SHA-256 hash with key pair " + std::to_string(pair.id), signed_ == 0,
            std::to_string(signatureLength) + " bytes") && ok;
  if (signed_ == 0) {
    ok = step("signature checked with OpenSSL", verifyWithOpenSsl(pair, hash, signature, signatureLength)) && ok;
  }
  return ok;
}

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
