#pragma once
// The test bed of the protocol tests: an install folder with the three client identities
// (P-256 keys in PFX files under "/client-security/"), an empty registry, and emulated tokens
// attached to a loopback transport.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/emulator/TokenEmulator.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/CertificateFactory.h"
#include "transport/ClientIdentity.h"
#include "transport/DeviceInterface.h"
#include "transport/LoopbackTransport.h"

namespace protocol_test {

namespace emu = velqor::emulator;

struct TestIdentity {
  ClientIdentity identity;
  tests::Certificate certificate;
};

// One process-wide install folder and registry folder for all protocol tests.
class ProtocolEnvironment {
 public:
  static ProtocolEnvironment& instance() {
    static ProtocolEnvironment environment;
    return environment;
  }

  const TestIdentity& library() const { return library_; }
  const TestIdentity& manager() const { return manager_; }
  const TestIdentity& fallback() const { return fallback_; }
  const std::string& home() const { return home_.path(); }

  // Registers every identity with a token, as a provisioned token knows them.
  void registerAll(emu::TokenEmulator& token) const {
    for (const TestIdentity* id : {&library_, &manager_, &fallback_}) {
      token.registerIssuer(id->identity.issuer, id->certificate.key().publicKeyDer());
    }
  }

 private:
  ProtocolEnvironment() {
    ::setenv("VELQOR_HOME", home_.path().c_str(), 1);
    ::setenv("VELQOR_REGISTRY_DIR", registry_.path().c_str(), 1);
    std::string folder = home_.path() + "/client-security";
    std::filesystem::create_directories(folder);
    library_ = writeIdentity(libraryClientIdentity());
    manager_ = writeIdentity(managerClientIdentity());
    fallback_ = writeIdentity(defaultClientIdentity());
  }

  static TestIdentity writeIdentity(const ClientIdentity& identity) {
    TestIdentity out{identity, tests::makeCertificate(tests::KeyKind::EcP256, identity.issuer)};
    // OpenSSL's default PKCS #12 (PBES2 / AES-256-CBC, SHA-256 MAC), as a client file is made.
    PKCS12* p12 = PKCS12_create(identity.password.c_str(), identity.issuer.c_str(), out.certificate.key().pkey(),
                                out.certificate.x509(), nullptr, 0, 0, 0, 0, 0);
    unsigned char* der = nullptr;
    int length = p12 ? i2d_PKCS12(p12, &der) : -1;
    std::ofstream file(identity.keyData, std::ios::binary);
    if (length > 0) file.write(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    PKCS12_free(p12);
    return out;
  }

  tests::TempFolder home_;
  tests::TempFolder registry_;
  TestIdentity library_;
  TestIdentity manager_;
  TestIdentity fallback_;
};

inline uint32_t interfaceNumberFor(uint32_t productId) { return productId >= 49 ? 0 : 1; }

// Plugs an emulated token into a loopback transport.
inline void attach(LoopbackTransport& transport, emu::TokenEmulator& token) {
  LoopbackTransport::Endpoint endpoint;
  endpoint.serial = token.profile().serial;
  endpoint.vendorId = kMakerVendorId;
  endpoint.productId = token.profile().productId;
  endpoint.interfaceNumber = interfaceNumberFor(token.profile().productId);
  endpoint.exchange = [&token](uint32_t command, const std::vector<uint8_t>& message, std::vector<uint8_t>& reply) {
    reply = token.handle(static_cast<uint8_t>(command), message);
    return reply.empty() ? -1 : 0;
  };
  transport.attach(std::move(endpoint));
}

// A library-identity device interface over a loopback transport with one emulated token.
struct Bench {
  explicit Bench(const emu::TokenProfile& profile, emu::EmulatorOptions options = {})
      : token(profile, options) {
    const ProtocolEnvironment& environment = ProtocolEnvironment::instance();
    environment.registerAll(token);
    if (emu::usesLegacyChallenge(profile)) token.generateDeviceCertificate();
    attach(transport, token);
    const ClientIdentity& id = environment.library().identity;
    device = std::make_unique<DeviceInterface>(id.issuer, id.keyData, id.password, transport);
    device->initDevices(2);
    record = device->findDevice(profile.serial);
  }

  emu::TokenEmulator token;
  LoopbackTransport transport;
  std::unique_ptr<DeviceInterface> device;
  std::shared_ptr<DeviceRecord> record;
};

inline std::string profileName(const ::testing::TestParamInfo<emu::TokenProfile>& info) {
  return emu::profileLabel(info.param);
}

// ECDH of a client's key with the token's key, computed by OpenSSL apart from the host code.
inline std::vector<uint8_t> ecdhWithTokenKey(EVP_PKEY* clientKey, const emu::TokenEmulator& token) {
  std::vector<uint8_t> der = token.tokenPublicKeyDer();
  const unsigned char* cursor = der.data();
  EVP_PKEY* peer = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(clientKey, nullptr);
  size_t length = 32;
  std::vector<uint8_t> secret(32);
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, secret.data(), &length), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  return secret;
}

}  // namespace protocol_test
