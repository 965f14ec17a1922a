// PKCS #7 signing end to end in one process: an emulated token holding the signer's key and a chain
// of three certificates, reached through the real USB device interface over a loopback transport;
// the handler fills its caches with initDevice and signs through its own exported functions.
// OpenSSL's CMS_verify checks the result with the chain's root as the only trust anchor.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "handler/PKSC11Handler.h"
#include "handler/VelqorDSCLibrary.h"
#include "tests/support/CmsVerify.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"
#include "tests/transport_protocol/ProtocolFixture.h"
#include "transport/PKSC11USBDeviceInterface.h"

namespace {

namespace emu = velqor::emulator;
using tests::Bytes;

// The token's user password. The constructor sets it, and every certificate write and signature
// sends it.
const char kPassword[] = "1234";
const std::string kContent = "a document signed on the emulated token";

// Same hashing as in the signing test, with the digest given first.
Bytes sha(const EVP_MD* md, const std::string& data) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr);
  digest.resize(length);
  return digest;
}


// The constructor readies the token; each test then calls provision, then connectedHandler, then
// signs. logFolder_ is declared before logs_, so the folder exists before TMPDIR is pointed at it.
class Pkcs7TokenTest : public ::testing::TestWithParam<tests::KeyKind> {
 protected:
  // This is the same profile that splittingToken in ObjectsBed.h builds.
  Pkcs7TokenTest() : token_(emu::makeProfile(49, "1.4.6", 1)) {
    // The shared install folder outlives every test, so it is made before TMPDIR moves; the
    // handler's log lines then go to this test's folder.
    const auto& environment = protocol_test::ProtocolEnvironment::instance();
    logs_.set("TMPDIR", logFolder_.path());
    environment.registerAll(token_);
    token_.setUserPassword(kPassword);
    protocol_test::attach(transport_, token_);
    // The profile's serial is the device id that every later call names.
    serial_ = token_.profile().serial;
  }

  // Puts the signer's key and the certificates (in the given order) on the token.
  void provision(const tests::Certificate& signer, const std::vector<tests::Certificate>& certificates) {
    // importKey returns the credential id the token assigned, and signing uses it later. A failed
    // ASSERT here only leaves the helper, which is why each test checks HasFatalFailure.
    credentialId_ = token_.importKey(signer.key().privateKeyDer());
    ASSERT_EQ(16u, credentialId_.size());
    const ClientIdentity& id = protocol_test::ProtocolEnvironment::instance().library().identity;
    // A separate device interface on the same loopback transport, used only to write certificates;
    // the handler opens its own interface later.
    PKSC11USBDeviceInterface installer(id.issuer, id.keyData, id.password, transport_);
    installer.initDevices(2);
    int index = 0;
    for (const tests::Certificate& certificate : certificates) {
      const Bytes der = certificate.der();
      // Each certificate gets a distinct 32-byte object id filled with one byte: 0xA0 for the
      // first, 0xA1 for the second, and so on.
      const Bytes objectId(32, static_cast<unsigned char>(0xA0 + index++));
      unsigned char* certificateId = nullptr;
      int certificateIdLength = 0;
      ASSERT_EQ(0, installer.setCertificate(serial_.c_str(), kPassword, der.data(), static_cast<int>(der.size()),
                                            "certificate", objectId.data(), static_cast<int>(objectId.size()),
                                            &certificateId, &certificateIdLength));
      // setCertificate hands back an allocated id that the caller owns. The test frees it with
      // delete[] because it doesn't need it.
      delete[] certificateId;
    }
  }

  // A handler whose USB interface reaches the emulated token, with its caches read from it.
  std::unique_ptr<PKSC11Handler> connectedHandler() {
    // The usb hook builds every interface on this fixture's transport. The lambda holds a pointer
    // to transport_, so the fixture must outlive the handler.
    DeviceInterfaceFactory factory;
    LoopbackTransport* transport = &transport_;
    factory.usb = [transport](const ClientIdentity& id) -> std::unique_ptr<PKSC11DeviceInterface> {
      return std::make_unique<PKSC11USBDeviceInterface>(id.issuer, id.keyData, id.password, *transport);
    };
    auto handler = std::make_unique<PKSC11Handler>(factory);
    // init runs before initDevice, and the handler is returned even if initDevice fails, so the
    // EXPECT reports the failure instead of aborting.
    handler->init(0, nullptr, 2);
    EXPECT_EQ(0, handler->initDevice(serial_.c_str(), true));
    return handler;
  }

  // Offers 16384 bytes as capacity. On success length holds the real size and the vector is
  // trimmed to it; on failure output keeps its 16384 zero bytes.
  int signPkcs7(PKSC11Handler& handler, const Bytes& hash, Bytes& output) {
    output.assign(16384, 0);
    int length = static_cast<int>(output.size());
    int result = velqor_signHash_pkcs7(serial_.c_str(), credentialId_.data(), kPassword, hash.data(),
                                       static_cast<int>(hash.size()), output.data(), &length, false, &handler);
    if (result == 0) output.resize(static_cast<size_t>(length));
    return result;
  }

  tests::TempFolder logFolder_;
  tests::ScopedEnvironment logs_;
  emu::TokenEmulator token_;
  LoopbackTransport transport_;
  std::string serial_;
  std::vector<uint8_t> credentialId_;
};

// The certificates go onto the token in the order root, leaf, intermediate. The handler must list
// all three and still carry them as leaf, intermediate, root.
TEST_P(Pkcs7TokenTest, SignedDataWithTheChainOnTheTokenVerifiesAgainstTheRoot) {
  const tests::CertificateChain chain = tests::makeChain(GetParam(), tests::KeyKind::EcP256);
  provision(chain.leaf, {chain.root, chain.leaf, chain.intermediate});
  if (HasFatalFailure()) return;
  std::unique_ptr<PKSC11Handler> handler = connectedHandler();
  ASSERT_EQ(3u, handler->getCertificateList(serial_.c_str()).size());

  Bytes signedData;
  ASSERT_EQ(0, signPkcs7(*handler, sha(EVP_sha256(), kContent), signedData));
  std::vector<Bytes> carried;
  std::string errors;
  // Passing &carried makes cmsVerify also return the certificates the SignedData carries, in their
  // order.
  EXPECT_EQ(1, tests::cmsVerify(signedData, kContent, chain.root.x509(), errors, &carried)) << errors;
  const std::vector<Bytes> expected = {chain.leaf.der(), chain.intermediate.der(), chain.root.der()};
  EXPECT_EQ(expected, carried);
  EXPECT_EQ(0, tests::cmsVerify(signedData, kContent + ".", chain.root.x509(), errors));
}

INSTANTIATE_TEST_SUITE_P(SignerKeys, Pkcs7TokenTest,
                         ::testing::Values(tests::KeyKind::Rsa2048, tests::KeyKind::EcP256));

TEST_F(Pkcs7TokenTest, ADigestInfoSignsItsInnerHashAndATooSmallBufferGetsNothing) {
  const tests::CertificateChain chain = tests::makeChain(tests::KeyKind::Rsa2048, tests::KeyKind::EcP256);
  provision(chain.leaf, {chain.leaf, chain.intermediate, chain.root});
  if (HasFatalFailure()) return;
  std::unique_ptr<PKSC11Handler> handler = connectedHandler();

  // The 19-byte hex prefix followed by the 32-byte SHA-256 hash makes a 51-byte input. It must
  // produce a SignedData that verifies over kContent, just as the bare hash does.
  Bytes digestInfo = tests::fromHex("3031300D060960864801650304020105000420");
  const Bytes hash = sha(EVP_sha256(), kContent);
  digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
  Bytes signedData;
  ASSERT_EQ(0, signPkcs7(*handler, digestInfo, signedData));
  std::string errors;
  EXPECT_EQ(1, tests::cmsVerify(signedData, kContent, chain.root.x509(), errors)) << errors;

  // 100 bytes is too small for the SignedData, so the call returns -1 and leaves both the length
  // and every byte as they were.
  Bytes small(100, 0xEE);
  int length = static_cast<int>(small.size());
  EXPECT_EQ(-1, velqor_signHash_pkcs7(serial_.c_str(), credentialId_.data(), kPassword, hash.data(), 32,
                                      small.data(), &length, false, handler.get()));
  EXPECT_EQ(100, length);
  EXPECT_EQ(Bytes(100, 0xEE), small);
}

// The token refuses the wrong password, so the call returns -1 and length keeps its 8192 entry
// value.
TEST_F(Pkcs7TokenTest, AWrongPasswordGivesNoSignedData) {
  const tests::CertificateChain chain = tests::makeChain(tests::KeyKind::EcP256, tests::KeyKind::EcP256);
  provision(chain.leaf, {chain.leaf});
  if (HasFatalFailure()) return;
  std::unique_ptr<PKSC11Handler> handler = connectedHandler();
  const Bytes hash = sha(EVP_sha256(), kContent);
  Bytes output(8192, 0xEE);
  int length = static_cast<int>(output.size());
  EXPECT_EQ(-1, velqor_signHash_pkcs7(serial_.c_str(), credentialId_.data(), "wrong", hash.data(), 32,
                                      output.data(), &length, false, handler.get()));
  EXPECT_EQ(8192, length);
}

}  // namespace
