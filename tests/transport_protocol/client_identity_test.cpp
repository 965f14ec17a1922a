// The client identities: the two configured ones and the default identity, whose file, password
// and issuer are settings with the shipped values as defaults.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>

#include "tests/transport_protocol/ProtocolFixture.h"

namespace {

using namespace protocol_test;

TEST(ClientIdentities, LiveInTheClientSecurityFolder) {
  const std::string folder = ProtocolEnvironment::instance().home() + "/client-security/";
  // Mode 1 selects the manager identity. Modes 0 and 7 both select the library identity, and both
  // key files sit in the client-security folder under home.
  EXPECT_EQ(managerClientIdentity().issuer, "kzcoovsh-j9");
  EXPECT_EQ(managerClientIdentity().keyData, folder + "client.pfx");
  EXPECT_EQ(libraryClientIdentity().issuer, "jfddqtctr-b9");
  EXPECT_EQ(libraryClientIdentity().keyData, folder + "velqor-dsc.pfx");
  EXPECT_EQ(clientIdentityForMode(1).issuer, "kzcoovsh-j9");
  EXPECT_EQ(clientIdentityForMode(0).issuer, "jfddqtctr-b9");
  EXPECT_EQ(clientIdentityForMode(7).issuer, "jfddqtctr-b9");
  // With no settings present, the default identity uses the built-in file name and issuer,
  // resolved inside the same folder.
  ClientIdentity fallback = defaultClientIdentity();
  EXPECT_EQ(fallback.keyData, folder + DEFAULT_CLIENT_PFX);
  EXPECT_EQ(fallback.password, "3C0051449DFEF6543BF7F41F9B10AD7");
  EXPECT_EQ(fallback.issuer, DEFAULT_CLIENT_ISSUER);
}

TEST(ClientIdentities, DefaultIdentityFollowsItsSettings) {
  ProtocolEnvironment::instance();
  // Writes a registry file in the directory named by VELQOR_REGISTRY_DIR. The earlier instance()
  // call sets up that environment first, and the inner scope closes and flushes the stream before
  // defaultClientIdentity reads it.
  const std::string file = std::string(std::getenv("VELQOR_REGISTRY_DIR")) + "/HKLM.reg";
  {
    std::ofstream reg(file);
    reg << "[Software\\Brelvane Scanworks\\Velqor]\n"
        << "\"DefaultClientPfx\"=\"site-default.pfx\"\n"
        << "\"DefaultClientPfxPassword\"=\"site secret\"\n"
        << "\"DefaultClientIssuer\"=\"tokens.example.org\"\n";
  }
  // Read while the settings file exists, then the file is removed at once so later tests see the
  // built-in defaults again.
  ClientIdentity fallback = defaultClientIdentity();
  std::remove(file.c_str());
  // A bare file name from the settings is resolved inside the client-security folder.
  EXPECT_EQ(fallback.keyData, ProtocolEnvironment::instance().home() + "/client-security/site-default.pfx");
  EXPECT_EQ(fallback.password, "site secret");
  EXPECT_EQ(fallback.issuer, "tokens.example.org");
  // After removal the issuer is back to the built-in value, so the settings are read on each call
  // and not kept from the earlier one.
  EXPECT_EQ(defaultClientIdentity().issuer, DEFAULT_CLIENT_ISSUER);
}

TEST(ClientIdentities, EmptyKeyDataSignsWithTheDefaultIdentity) {
  // A request of an interface without a configured key is signed with the default identity.
  Bench bench(emu::makeProfile(33, "1.4.6", 1));
  const ClientIdentity fallback = defaultClientIdentity();
  // Empty key file and password, with the default issuer. The challenge must still be signed, and
  // validly, with the default identity's key.
  DeviceInterface unconfigured(fallback.issuer, "", "", bench.transport);
  unconfigured.initDevices(2);
  auto record = unconfigured.findDevice(bench.token.profile().serial);
  ASSERT_TRUE(record);
  ASSERT_EQ(unconfigured.challenge(*record), 0);
  auto last = bench.token.lastExchange();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->issuer, fallback.issuer);
  EXPECT_TRUE(last->signatureValid);
}

TEST(SignedRequest, CarriesAVerifiableSignatureAfterTheClaims) {
  const TestIdentity& library = ProtocolEnvironment::instance().library();
  // Flag 1 is little-endian and flag 0 big-endian, as the two-byte reads below show.
  for (uint8_t flag : {0, 1}) {
    Token token(library.identity.issuer.c_str(), "probe", "SER", flag);
    token.setSigningIdentity(library.identity.keyData, library.identity.password);
    std::vector<uint8_t> out(2048);
    size_t length = 0;
    // The last argument asks for a signed token. A 2048-byte buffer is ample here.
    ASSERT_EQ(token.build(out.data(), &length, out.size(), true), 0);
    out.resize(length);
    emu::WireToken wire;
    size_t consumed = 0;
    ASSERT_TRUE(emu::decodeToken(out.data(), out.size(), wire, &consumed));
    EXPECT_EQ(consumed, out.size());
    EXPECT_EQ(wire.signedFlag, 2);
    ASSERT_FALSE(wire.signature.empty());
    // The claim byte count T sits at bytes 6 and 7 in the token's byte order.
    const size_t claimBytes = flag == 1 ? (out[6] | out[7] << 8) : (out[6] << 8 | out[7]);
    const size_t lengthField = flag == 1 ? (out[1] | out[2] << 8) : (out[1] << 8 | out[2]);
    // Total size is the 8 fixed bytes, then T claim bytes, then the signature. For example, T =
    // 200 with a 72-byte signature gives 280.
    EXPECT_EQ(out.size(), 8 + claimBytes + wire.signature.size());
    // The length field at bytes 1 and 2 counts from byte 3: the 5 remaining fixed bytes plus
    // claims plus signature. With the same numbers it reads 277.
    EXPECT_EQ(lengthField, claimBytes + 5 + wire.signature.size());
    // Bytes 3 to 8 + T - 1, verified by OpenSSL with the identity's certificate key.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, library.certificate.key().pkey());
    // The signed range starts at offset 3 and covers claimBytes + 5 bytes, so it ends where the
    // signature begins.
    EXPECT_EQ(EVP_DigestVerify(md, wire.signature.data(), wire.signature.size(), out.data() + 3, claimBytes + 5), 1);
    EVP_MD_CTX_free(md);
  }
}

TEST(SignedRequest, NeverExceedsTheCapacityWithItsSignature) {
  const TestIdentity& library = ProtocolEnvironment::instance().library();
  Token token(library.identity.issuer.c_str(), "probe", "SER", 1);
  token.setSigningIdentity(library.identity.keyData, library.identity.password);
  std::vector<uint8_t> out(2048);
  size_t length = 0;
  // Room for the claims but not for a signature.
  ASSERT_EQ(token.build(out.data(), &length, out.size(), false), 0);
  Token again(library.identity.issuer.c_str(), "probe", "SER", 1);
  again.setSigningIdentity(library.identity.keyData, library.identity.password);
  // Ten bytes beyond the unsigned length leaves too little room for the signature. The build must
  // report kSigningFailed rather than write past the capacity.
  EXPECT_EQ(again.build(out.data(), &length, length + 10, true), Token::kSigningFailed);
}

}  // namespace
