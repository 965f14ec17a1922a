// A card token's everyday work end to end: the library's exported functions, the handler, the card
// path and the test bed's pcscd, with a populated virtual chip hosted in this process: logging in,
// signing (checked by OpenSSL), deciphering, changing the password, single sign-on shared with a
// second process through the cache file, and initialisation.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "handler/PKSC11Handler.h"
#include "tests/support/CardOnlyHandler.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/elevation.h"
#include "tests/card/OpenSslChecks.h"
#include "tests/card/e2e/PeerProcess.h"
#include "tests/emulator/program/ChipServer.h"
#include "tests/testbed/ReaderState.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"

namespace card_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Registry form for the settings, hex form for the chip; the two must name the same bytes for the
// PACE channel to come up.
const char* const kDerivationHex = "C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0";
const char* const kDerivationReg = "c1,c2,c3,c4,c5,c6,c7,c8,c9,ca,cb,cc,cd,ce,cf,d0";
// Its presence makes the peer test run; its value names the task.
const char* const kPeerVariable = "VELQOR_CARD_OPERATIONS_PEER";
const char* const kSerial = "VKCARD0003";
const char* const kPassword = "794013";
// The role passed with every password check.
constexpr int kUserRole = 1;

// Polls up to 200 times at 50 ms intervals, about ten seconds, and returns true once kSerial is
// listed.
bool waitForToken(PKSC11Handler& handler) {
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> serials = velqor_getConnectedDeviceList(false, &handler);
    if (std::find(serials.begin(), serials.end(), kSerial) != serials.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Bytes sha256(const std::string& text) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// Offers a 1024-byte buffer. The length goes in as the capacity and comes out as the signature
// size. On success the signature is trimmed to that size; on any non-zero code it is left empty.
// The library's code is returned.
int signHash(PKSC11Handler& handler, const Bytes& id, const char* password, const Bytes& hash, Bytes* signature) {
  signature->assign(1024, 0);
  int length = static_cast<int>(signature->size());
  int code = velqor_signHash(kSerial, id.data(), password, hash.data(), static_cast<int>(hash.size()),
                             signature->data(), &length, false, &handler);
  signature->resize(code == 0 ? static_cast<size_t>(length) : 0);
  return code;
}

// The user of both processes is an ordinary one: CI runs as root, which counts as elevated.
class NotElevated {
 public:
  // Sets the override for this object's lifetime; the destructor clears it again by passing
  // nullopt.
  NotElevated() { platform::elevation::setOverride(false); }
  ~NotElevated() { platform::elevation::setOverride(std::nullopt); }
};

class CardOperationsThroughPcscd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer inherits this process's environment through runPeerTest, so both processes look for
    // the single-sign-on files in the same temporary folder.
    environment.set("XDG_DATA_HOME", data.path());  // the single-sign-on files of both processes
    log.setMachineValues(std::string("\"logLevel\"=dword:00000003\n\"PaceKeyDerivationData\"=hex:") +
                         kDerivationReg + "\n");
    std::string error;
    // state=populated gives the chip the credentials that the tests sign and decipher with.
    std::optional<velqor::emulator::program::ChipOptions> options = velqor::emulator::program::parseChipOptions(
        testbed::portOption(testbed::kChipReader, 1) + ",serial=MCXCARD03,state=populated,token=" + kSerial + ",derivation=" +
            kDerivationHex,
        error);
    ASSERT_TRUE(options) << error;
    served = std::make_unique<velqor::emulator::program::ServedChip>(*options);
    ASSERT_TRUE(served->open(error)) << error;
    // Waits up to 20 s for pcscd to report the card present.
    ASSERT_TRUE(testbed::waitForCardStateAt(options->port, testbed::CardState::Present, 20000, &error)) << error;
    // The RS256 credential goes to rsa; each other credential goes to ec, so the last non-RS256
    // one wins.
    for (const velqor::chip::ChipCredential& c : served->chip().credentials()) {
      (c.algorithmName == "RS256" ? rsa : ec) = c;
    }
  }
  // The next test puts its chip into the same slot: pcscd has to see this one gone first.
  void TearDown() override {
    // When SetUp failed before creating the chip, there is nothing to close.
    if (!served) return;
    served->close();
    std::string error;
    EXPECT_TRUE(testbed::waitForCardStateAt(served->options().port, testbed::CardState::Empty, 20000, &error))
        << error;
  }

  int runPeer(const std::string& task) {
    return runPeerTest("CardOperationsPeer.RunsItsTask", kPeerVariable, task);
  }

  tests::LogCapture log;
  tests::TempFolder data;
  tests::ScopedEnvironment environment;
  NotElevated notElevated;
  std::unique_ptr<velqor::emulator::program::ServedChip> served;
  velqor::chip::ChipCredential rsa;
  velqor::chip::ChipCredential ec;
};

TEST_F(CardOperationsThroughPcscd, LogInSignDecryptChangeAndInitialise) {
  PKSC11Handler handler(tests::cardOnly());
  ASSERT_EQ(handler.init(0, nullptr, 2), 0);
  ASSERT_TRUE(waitForToken(handler));

  int attempts = -1;
  // A wrong password is refused with -202 and reports 7 tries left; the correct password then
  // brings the count back to 8.
  EXPECT_EQ(velqor_validatePassword(kSerial, "000000", kUserRole, &attempts, &handler), -202);
  EXPECT_EQ(attempts, 7);
  EXPECT_EQ(velqor_validatePassword(kSerial, kPassword, kUserRole, &attempts, &handler), 0);
  EXPECT_EQ(velqor_getTokenInfo(kSerial, &handler).userPasswordRetries, 8u);

  const Bytes hash = sha256("signed through pcscd");
  for (const velqor::chip::ChipCredential* key : {&rsa, &ec}) {
    SCOPED_TRACE(key->algorithmName);
    Bytes signature;
    ASSERT_EQ(signHash(handler, key->id, kPassword, hash, &signature), 0);
    // The key comes from the chip's own credential, not from the library, so the check does not
    // depend on the code under test.
    PublicKey publicKey = publicKeyOf(key->publicKeyInfo);
    EXPECT_TRUE(verifies(publicKey.get(), hash, signature));
  }

  PublicKey rsaKey = publicKeyOf(rsa.publicKeyInfo);
  const Bytes message = {'s', 'e', 'c', 'r', 'e', 't'};
  // OpenSSL encrypts with PKCS#1 v1.5 padding and the token deciphers. The library allocates the
  // plaintext, and it is released here with delete[].
  const Bytes cipher = rsaEncrypt(rsaKey.get(), message, RSA_PKCS1_PADDING);
  unsigned char* plain = nullptr;
  int plainLength = 0;
  ASSERT_EQ(velqor_decrypt(kSerial, rsa.id.data(), kPassword, cipher.data(), static_cast<int>(cipher.size()), &plain,
                           &plainLength, false, &handler),
            0);
  EXPECT_EQ(Bytes(plain, plain + plainLength), message);
  delete[] plain;

  // After the change, the old password is refused and the new one signs.
  EXPECT_TRUE(velqor_changeUserPassword(kSerial, kPassword, "24682468", &attempts, false, false, &handler));
  EXPECT_EQ(velqor_validatePassword(kSerial, kPassword, kUserRole, &attempts, &handler), -202);
  Bytes signature;
  EXPECT_EQ(signHash(handler, rsa.id, "24682468", hash, &signature), 0);

  EXPECT_EQ(velqor_setTokenName(kSerial, "Renamed", &handler), 0);
  EXPECT_EQ(velqor_getTokenInfo(kSerial, &handler).label, "Renamed");
  // Afterwards the label reads the default and kPassword is accepted again.
  EXPECT_EQ(velqor_initializeToken(kSerial, kPassword, &handler), 0);
  TokenInfo info = velqor_getTokenInfo(kSerial, &handler);
  EXPECT_EQ(info.label, "VelqorKey");
  EXPECT_EQ(velqor_validatePassword(kSerial, kPassword, kUserRole, &attempts, &handler), 0);
  EXPECT_NE(signHash(handler, rsa.id, kPassword, hash, &signature), 0);  // no keys, password not changed
}

TEST_F(CardOperationsThroughPcscd, SingleSignOnServesASecondProcess) {
  {
    PKSC11Handler handler(tests::cardOnly());
    ASSERT_EQ(handler.init(0, nullptr, 2), 0);
    ASSERT_TRUE(waitForToken(handler));
    // With single sign-on on, an empty password is still refused before any login. After the real
    // login, an empty password is enough to sign.
    ASSERT_EQ(velqor_setSingleSignOn(kSerial, 1, &handler), 0);
    int attempts = -1;
    EXPECT_EQ(velqor_validatePassword(kSerial, "", kUserRole, &attempts, &handler), -202);
    ASSERT_EQ(velqor_validatePassword(kSerial, kPassword, kUserRole, &attempts, &handler), 0);
    Bytes signature;
    EXPECT_EQ(signHash(handler, ec.id, "", sha256("first process"), &signature), 0);
  }
  // The other process has never seen the password: the cache file serves it.
  EXPECT_EQ(runPeer("sso-sign"), 0);
  EXPECT_TRUE(served->chip().pinVerified(2));
}

// The other process of the tests above; skipped unless they start it.
TEST(CardOperationsPeer, RunsItsTask) {
  // Only the variable's presence matters here; its value is not examined.
  const char* task = std::getenv(kPeerVariable);
  if (task == nullptr) GTEST_SKIP() << "runs only as another test's peer process";
  // The peer is a new process, so it sets its own override.
  NotElevated notElevated;
  PKSC11Handler handler(tests::cardOnly());
  ASSERT_EQ(handler.init(0, nullptr, 2), 0);
  ASSERT_TRUE(waitForToken(handler));
  int attempts = -1;
  // The empty password works only through the cache file that the first process left in the shared
  // data folder.
  EXPECT_EQ(velqor_validatePassword(kSerial, "", kUserRole, &attempts, &handler), 0);
  // The populated chip's P-256 key: its id is fixed by the token serial.
  Bytes id = sha256(std::string(kSerial) + "keyES256");
  // The 32-byte digest is cut to the 16 bytes of a credential id, and its first byte is replaced.
  id.resize(16);
  id[0] = 0x26;
  Bytes signature;
  EXPECT_EQ(signHash(handler, id, "", sha256("second process"), &signature), 0);
  // 64 bytes: a P-256 signature as two 32-byte halves.
  EXPECT_EQ(signature.size(), 64u);
  // Turns any recorded failure into exit status 1 straight away, which runPeerTest reads back
  // through waitpid.
  if (::testing::Test::HasFailure()) std::exit(1);
}

}  // namespace
}  // namespace card_test
