#pragma once
// Shared pieces of the end-to-end transport tests: an install folder whose client identities the
// emulator program makes itself, the host's "sign" request built on the engine's Token API, and
// OpenSSL as the judge of the signatures.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"
#include "transport/ClientIdentity.h"
#include "transport/DeviceInterface.h"
#include "transport/Token.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;

// The emulator program built with this test.
inline std::string emulatorProgram() { return VELQOR_EMULATOR_PROGRAM; }

// One install folder and registry folder per test process; the emulator writes the client
// identity files into it (--make-issuer) and registers their keys with its tokens.
class HostEnvironment {
 public:
  static HostEnvironment& instance() {
    static HostEnvironment environment;
    return environment;
  }

  // Emulator options that make the library's and the default identity and let every token know them.
  std::vector<std::string> issuerArguments() const {
    std::vector<std::string> arguments;
    for (const ClientIdentity& id : {libraryClientIdentity(), defaultClientIdentity()}) {
      arguments.insert(arguments.end(), {"--make-issuer", id.issuer, id.keyData, id.password});
    }
    return arguments;
  }

 private:
  HostEnvironment() {
    ::setenv("VELQOR_HOME", home_.path().c_str(), 1);
    ::setenv("VELQOR_REGISTRY_DIR", registry_.path().c_str(), 1);
    std::filesystem::create_directories(home_.path() + "/client-security");
  }

  tests::TempFolder home_;
  tests::TempFolder registry_;
};

// "sign" (command 82) of a hash with one of the token's keys, through the request engine; the
// engine runs the session challenge first when the token has no session yet.
inline Bytes signOnToken(DeviceInterface& device, DeviceRecord& record, const Bytes& credentialId, const Bytes& hash,
                         int* result = nullptr) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Token token(device.issuer().c_str(), "sign", record.serial.c_str(), record.byteOrder);
    token.addInt32(token.headerClaims(), kTagCommandId, 82);
    token.addBytes(token.payloadClaims(), 71, credentialId.data(), static_cast<uint16_t>(credentialId.size()));
    token.addBytes(token.payloadClaims(), 123, hash.data(), static_cast<uint16_t>(hash.size()));
    token.addInt32(token.payloadClaims(), 140, 0);
    int code = device.sendRequest(record, token, 82, hid_commands::kClaimsInterface);
    if (result) *result = code;
    if (code == DeviceInterface::kResendRequest) continue;
    if (code != 0) return {};
    auto signature = token.findElement(token.payloadClaims(), 182);
    if (!signature) return {};
    return Bytes(signature->bytes, signature->bytes + signature->length());
  }
  return {};
}

inline Bytes sha256(const std::string& text) {
  Bytes hash(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash.data());
  return hash;
}

// The token answers ECDSA as r || s; OpenSSL verifies DER.
inline Bytes rawToDer(const Bytes& raw) {
  size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  int length = i2d_ECDSA_SIG(sig, &der);
  Bytes out = length > 0 ? Bytes(der, der + length) : Bytes();
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// Verifies a token signature of a SHA-256 hash: PKCS #1 v1.5 for RSA, raw r || s ECDSA for EC.
inline bool verifies(const Bytes& publicKeyDer, const Bytes& hash, const Bytes& signature) {
  const unsigned char* cursor = publicKeyDer.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(publicKeyDer.size()));
  if (!key || signature.empty()) {
    EVP_PKEY_free(key);
    return false;
  }
  bool rsa = EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
  Bytes checked = rsa ? signature : rawToDer(signature);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1;
  if (ok && rsa) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
  }
  ok = ok && EVP_PKEY_verify(ctx, checked.data(), checked.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace e2e
