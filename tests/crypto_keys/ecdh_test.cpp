// ECDH agreement against OpenSSL, through the platform derivation and through the own P-256 path.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "crypto/CryptoECCKeys.h"
#include "tests/support/LogCapture.h"
#include "platform/cng/EcKeyOperations.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/PfxFactory.h"

using tests::Bytes;
using tests::LogCapture;

namespace {

// Reference secret from OpenSSL: the first derive call with a null buffer only reports the length,
// and the second fills the buffer.
Bytes opensslSecret(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  size_t length = 0;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  EVP_PKEY_derive(ctx, nullptr, &length);
  Bytes out(length);
  EVP_PKEY_derive(ctx, out.data(), &length);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The output is prefilled with 0xEE and the length with 0xDEAD, so failure tests can see that
// nothing was written, and a successful call must set the length to exactly 32.
int32_t derive(const Bytes& peer, const Bytes& own, const char* password, Bytes& secret) {
  secret.assign(32, 0xEE);
  uint32_t length = 0xDEAD;
  int32_t code = ecckeys::deriveSecretKey(secret.data(), &length, peer.data(), static_cast<int32_t>(peer.size()),
                                          own.data(), static_cast<int32_t>(own.size()), password);
  if (code == 0) {
    EXPECT_EQ(length, 32u);
  }
  return code;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// While an instance lives, the platform derivation refuses, which sends P-256 agreement down the
// own path. The destructor clears the flag so later tests get the platform path again.
struct OwnPathForced {
  OwnPathForced() { platform::cng::setTruncateDerivationRefusedForTesting(true); }
  ~OwnPathForced() { platform::cng::setTruncateDerivationRefusedForTesting(false); }
};

}  // namespace

class EcdhAgainstOpenSsl : public ::testing::TestWithParam<bool> {};

// With the parameter true the guard is held for the whole loop. OpenSSL derives from the token
// side and the library from the host side, and ECDH gives both sides the same x-coordinate.
TEST_P(EcdhAgainstOpenSsl, TwentyRandomPairsGiveOpenSslsBigEndianX) {
  std::unique_ptr<OwnPathForced> forced;
  if (GetParam()) forced = std::make_unique<OwnPathForced>();
  for (int i = 0; i < 20; ++i) {
    tests::KeyPair host = tests::makeKey(tests::KeyKind::EcP256);
    tests::KeyPair token = tests::makeKey(tests::KeyKind::EcP256);
    Bytes expected = opensslSecret(token.pkey(), host.pkey());
    Bytes secret;
    ASSERT_EQ(derive(token.publicKeyDer(), host.privateKeyDer(), nullptr, secret), 0);
    EXPECT_EQ(secret, expected) << "pair " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, EcdhAgainstOpenSsl, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OwnP256" : "PlatformTruncate"; });

TEST(Ecdh, NewKeyPairAgreesWithPeerAndPeerFormsAgree) {
  // 91 and 121 bytes are the SPKI and SEC1 sizes that createNewKeyPair writes, as the ECDSA layout
  // test checks.
  Bytes publicKey(91), privateKey(121);
  uint32_t publicLength = 0, privateLength = 0;
  ASSERT_EQ(ecckeys::createNewKeyPair(publicKey.data(), &publicLength, privateKey.data(), &privateLength), 0);
  tests::Certificate token = tests::makeCertificate(tests::KeyKind::EcP256);
  Bytes spki = token.key().publicKeyDer();
  // The last 65 bytes of a P-256 SPKI are the uncompressed point, so the peer can also be passed
  // bare.
  Bytes point(spki.end() - 65, spki.end());

  Bytes viaSpki, viaCertificate, viaPoint, peerSide;
  ASSERT_EQ(derive(spki, privateKey, nullptr, viaSpki), 0);
  ASSERT_EQ(derive(token.der(), privateKey, "", viaCertificate), 0) << "empty password is in-memory mode";
  ASSERT_EQ(derive(point, privateKey, nullptr, viaPoint), 0);
  EXPECT_EQ(viaSpki, viaCertificate);
  EXPECT_EQ(viaSpki, viaPoint);
  // The reverse direction, the new public key against the certificate's private key, must give the
  // same secret.
  ASSERT_EQ(derive(publicKey, token.key().privateKeyDer(), nullptr, peerSide), 0);
  EXPECT_EQ(viaSpki, peerSide);
}

// Each case fails with 24: an empty peer, an empty own key, six bytes that are no key, and a P-384
// peer against a P-256 own key. The 0xEE fill remains, so the output was not touched.
TEST(Ecdh, FailuresReturn24AndLeaveTheOutputAlone) {
  tests::KeyPair key = tests::makeKey(tests::KeyKind::EcP256);
  Bytes secret;
  EXPECT_EQ(derive(Bytes{}, key.privateKeyDer(), nullptr, secret), 24);
  EXPECT_EQ(secret, Bytes(32, 0xEE));
  EXPECT_EQ(derive(key.publicKeyDer(), Bytes{}, nullptr, secret), 24);
  EXPECT_EQ(derive(key.publicKeyDer(), Bytes{1, 2, 3, 4, 5, 6}, nullptr, secret), 24);
  EXPECT_EQ(secret, Bytes(32, 0xEE));
  tests::KeyPair p384 = tests::makeKey(tests::KeyKind::EcP384);
  EXPECT_EQ(derive(p384.publicKeyDer(), key.privateKeyDer(), nullptr, secret), 24);
}

class EcdhPfxMode : public ::testing::Test {
 protected:
  // Writes a PFX holding only the identity certificate and its key into the temporary folder;
  // options_ supplies the password the tests later pass to deriveSecretKey.
  void SetUp() override {
    identity_ = tests::makeCertificate(tests::KeyKind::EcP256, "client identity");
    Bytes pfx = tests::makePfx(identity_, {}, options_);
    path_ = folder_.path() + "/client.pfx";
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(pfx.data()), pfx.size());
  }
  tests::TempFolder folder_;
  tests::PfxOptions options_;
  tests::Certificate identity_;
  std::string path_;
};

// The same PFX path and password must give OpenSSL's secret whether the platform path or the own
// P-256 path is taken; the guard lives for one loop pass only.
TEST_F(EcdhPfxMode, AgreesWithOpenSslOnBothPaths) {
  tests::KeyPair token = tests::makeKey(tests::KeyKind::EcP256);
  Bytes expected = opensslSecret(token.pkey(), identity_.key().pkey());
  for (bool ownPath : {false, true}) {
    std::unique_ptr<OwnPathForced> forced;
    if (ownPath) forced = std::make_unique<OwnPathForced>();
    Bytes secret;
    ASSERT_EQ(derive(token.publicKeyDer(), text(path_), options_.password.text.c_str(), secret), 0);
    EXPECT_EQ(secret, expected) << (ownPath ? "own P-256" : "TRUNCATE");
  }
  // The peer as a raw point and as a certificate give the same secret.
  Bytes spki = token.publicKeyDer();
  Bytes viaPoint, viaCertificate;
  ASSERT_EQ(derive(Bytes(spki.end() - 65, spki.end()), text(path_), options_.password.text.c_str(), viaPoint), 0);
  EXPECT_EQ(viaPoint, expected);
  tests::Certificate tokenCertificate = tests::makeCertificate(tests::KeyKind::EcP256, "token");
  ASSERT_EQ(derive(tokenCertificate.der(), text(path_), options_.password.text.c_str(), viaCertificate), 0);
  // The token certificate carries a key of its own, so the expected value is computed from that
  // key, not from token.
  EXPECT_EQ(viaCertificate, opensslSecret(tokenCertificate.key().pkey(), identity_.key().pkey()));
  // A path given NUL-terminated with length 0.
  Bytes secret(32);
  // An own-key length of 0 with a NUL-terminated path string is accepted as a file path, as the
  // expectation shows.
  uint32_t length = 0;
  Bytes peer = token.publicKeyDer();
  ASSERT_EQ(ecckeys::deriveSecretKey(secret.data(), &length, peer.data(), static_cast<int32_t>(peer.size()),
                                     reinterpret_cast<const unsigned char*>(path_.c_str()), 0,
                                     options_.password.text.c_str()),
            0);
  EXPECT_EQ(secret, expected);
}

TEST_F(EcdhPfxMode, MissingFileAndWrongPasswordFail) {
  tests::KeyPair token = tests::makeKey(tests::KeyKind::EcP256);
  Bytes secret;
  {
    LogCapture log;
    EXPECT_EQ(derive(token.publicKeyDer(), text(path_ + ".missing"), "pw", secret), 24);
    // A missing file and a wrong password each return 24, but each logs a message of its own.
    EXPECT_TRUE(log.contains("[CNG] deriveSecretKey: PFX file NOT FOUND")) << log.text();
  }
  {
    LogCapture log;
    EXPECT_EQ(derive(token.publicKeyDer(), text(path_), "wrong password", secret), 24);
    EXPECT_TRUE(log.contains("[CNG] deriveSecretKey: pfxImportCompat failed")) << log.text();
    EXPECT_EQ(log.text().find("wrong password"), std::string::npos) << "the password is never logged";
  }
  EXPECT_EQ(secret, Bytes(32, 0xEE));
  // A zero-byte file by that name exists, yet the call still fails with 24.
  std::ofstream(folder_.path() + "/empty.pfx").close();
  EXPECT_EQ(derive(token.publicKeyDer(), text(folder_.path() + "/empty.pfx"), "pw", secret), 24);
}
