// The provider linked with the scripted prompt, against the real core library and a token on the
// virtual HID bus: the main path with the PIN typed at the prompt, a wrong PIN counted by the token,
// the PIN of a second token's key, two threads signing through one provider handle, and a token
// pulled in the middle of signing (through the key storage table and through the CryptoAPI entry
// points).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/lasterror/LastError.h"
#include "provider/CspEntries.h"
#include "provider/KspEntries.h"
#include "provider/PinState.h"
#include "tests/provider/ScriptedPrompt.h"
#include "tests/provider/harness/RouterSequence.h"

namespace harness {
namespace {

class PromptHarness : public ::testing::Test {
 protected:
  // Each test starts from an empty PIN record table, so a PIN validated in an earlier test cannot
  // let a later one sign without asking. HostFolders::instance() is called first so that object
  // exists before any token starts.
  void SetUp() override {
    HostFolders::instance();
    provider::pinStates().clearAll();
  }
  // The tests queue answers on this prompt before the provider would ask, then read back asked()
  // and messages().
  tests::ScopedScriptedPrompt prompt;
};

TEST_F(PromptHarness, MainPathWithThePinTypedAtThePrompt) {
  EmulatedToken token(kHidDoor, "rsa-2048+ec-p256");
  ASSERT_TRUE(token.start());
  Router router(provider::keyStorageFunctionTable());
  // The callback queues two PINs, the first wrong and the second right, so the provider has to ask
  // again after the token refuses the first.
  runMainPath(router, token, [&](Router&, NCRYPT_KEY_HANDLE) { prompt->answer({"00000000", "12345678"}); });
  ASSERT_EQ(prompt->messages().size(), 1u);
  // rfind with position 0 matches only at the start, so this checks that the single message begins
  // with the retry text. The number after the parenthesis is left open.
  EXPECT_EQ(prompt->messages()[0].rfind("Invalid user pin. Remaining attempts(", 0), 0u) << prompt->messages()[0];
  EXPECT_EQ(prompt->asked(), 2) << "asked once more after the wrong PIN, then never again";
}

// Two tokens on the HID bus. A PIN given on a key of the second token, a prompt for that key and
// a signature with it all stay with that token: the first token and the provider's own token are
// never asked, so the first token's tries stay as they were.
TEST_F(PromptHarness, APinForAKeyOfTheSecondTokenStaysWithThatToken) {
  // A second door with its own serial puts another token on the same bus.
  const Door secondDoor{"hid", "KSPHID02", "door=hid,serial=KSPHID02,product=49,interface=0,firmware=1.5.0"};
  EmulatedToken first(kHidDoor, "rsa-2048");
  ASSERT_TRUE(first.start());
  EmulatedToken second(secondDoor, "rsa-2048");
  ASSERT_TRUE(second.start());
  // The first serial listed is the token the provider works with. The assertion below keeps it
  // apart from the second token, otherwise the test could not tell the two apart.
  std::vector<std::string> listed = velqor_getConnectedDeviceList(false, nullptr);
  ASSERT_FALSE(listed.empty());
  ASSERT_NE(listed.front(), second.serial()) << "the provider's own token is another one";
  // Retry counters are read before any PIN is given, so later values can be compared with them.
  const uint32_t firstTries = velqor_getTokenInfo(first.serial().c_str(), nullptr).userPasswordRetries;
  const uint32_t secondTries = velqor_getTokenInfo(second.serial().c_str(), nullptr).userPasswordRetries;

  Router router(provider::keyStorageFunctionTable());
  ASSERT_EQ(router.open(), 0);
  NCRYPT_KEY_HANDLE key = router.openKey(hexText(second.credentials()[0].id));
  // A wrong PIN given as a key property is checked on the key's own token. The call fails and that
  // token's counter drops by one.
  EXPECT_EQ(router.givePinAsKeyProperty(key, "00000000"), NTE_VALIDATION_FAILED);
  EXPECT_EQ(velqor_getTokenInfo(second.serial().c_str(), nullptr).userPasswordRetries, secondTries - 1)
      << "the wrong PIN was counted by the second token";
  prompt->answer({"12345678"});
  // PromptUser takes the one queued answer. Afterwards only the second token's serial has a
  // validated PIN.
  ASSERT_EQ(router.table()->PromptUser(router.provider(), key, nullptr, 0), 0);
  EXPECT_EQ(prompt->asked(), 1);
  EXPECT_TRUE(provider::pinStates().isPinValidated(second.serial()));
  EXPECT_FALSE(provider::pinStates().isPinValidated(first.serial()));
  EXPECT_FALSE(provider::pinStates().isPinValidated(listed.front()));

  Bytes hash = digest(EVP_sha256(), "signed with the second token");
  Bytes signature;
  // The silent flag forbids asking. The call succeeds because the PIN from the prompt is already
  // recorded for this token, and the prompt count stays at one.
  ASSERT_EQ(router.sign(key, u"SHA256", hash, signature, NCRYPT_PAD_PKCS1_FLAG | NCRYPT_SILENT_FLAG), 0);
  Key publicKey = keyFromSpki(second.credentials()[0].publicKeyDer);
  // Verifying with the second token's own public key shows the signature came from that token's
  // key.
  EXPECT_TRUE(verifies(publicKey.get(), EVP_sha256(), hash, signature));
  EXPECT_EQ(prompt->asked(), 1);
  EXPECT_EQ(velqor_getTokenInfo(first.serial().c_str(), nullptr).userPasswordRetries, firstTries)
      << "the first token was never asked";
  router.freeKey(key);
  router.close();
}

TEST_F(PromptHarness, TwoThreadsSignWithTwoKeysThroughOneProvider) {
  EmulatedToken token(kHidDoor, "rsa-2048+ec-p256");
  ASSERT_TRUE(token.start());
  Router router(provider::keyStorageFunctionTable());
  ASSERT_EQ(router.open(), 0);
  const auto& credentials = token.credentials();
  {
    // One signature is made on the main thread first, with a single PIN queued, so the threads
    // find the PIN already recorded.
    prompt->answer({"12345678"});
    NCRYPT_KEY_HANDLE key = router.openKey(hexText(credentials[0].id));
    Bytes signature;
    ASSERT_EQ(router.sign(key, u"SHA256", digest(EVP_sha256(), "first"), signature), 0);
    router.freeKey(key);
  }
  std::atomic<int> verified{0};
  // Each thread opens its own key handle on the shared provider and signs four distinct hashes.
  // Only a call that returns 0 and also verifies is counted.
  auto signer = [&](size_t index) {
    NCRYPT_KEY_HANDLE key = router.openKey(hexText(credentials[index].id));
    Key publicKey = keyFromSpki(credentials[index].publicKeyDer);
    for (int round = 0; round < 4; ++round) {
      Bytes hash = digest(EVP_sha256(), "thread " + std::to_string(index) + " round " + std::to_string(round));
      Bytes signature;
      if (router.sign(key, u"SHA256", hash, signature) == 0 && verifies(publicKey.get(), EVP_sha256(), hash, signature)) {
        ++verified;
      }
    }
    router.freeKey(key);
  };
  std::thread first(signer, 0);
  std::thread second(signer, 1);
  first.join();
  second.join();
  // Two threads times four rounds gives 8, so any failed or unverifiable signature in either
  // thread shows up here.
  EXPECT_EQ(verified.load(), 8);
  router.close();
}

TEST_F(PromptHarness, ATokenPulledWhileSigningFailsCleanly) {
  EmulatedToken token(kHidDoor, "rsa-2048");
  ASSERT_TRUE(token.start());
  Router router(provider::keyStorageFunctionTable());
  ASSERT_EQ(router.open(), 0);
  prompt->answer({"12345678"});
  NCRYPT_KEY_HANDLE key = router.openKey(hexText(token.credentials()[0].id));
  Bytes hash = digest(EVP_sha256(), "before the pull");
  Bytes signature;
  ASSERT_EQ(router.sign(key, u"SHA256", hash, signature), 0);
  // The thread signs up to 200 times and stops at the first failure, so last holds the failing
  // status. firstDone lets the main thread pull the token only after one signature has finished,
  // so the pull lands during the run of signatures.
  std::atomic<bool> firstDone{false};
  SECURITY_STATUS last = 0;
  std::thread signing([&] {
    for (int i = 0; i < 200; ++i) {
      last = router.sign(key, u"SHA256", hash, signature);
      firstDone = true;
      if (last != 0) return;
    }
  });
  while (!firstDone) std::this_thread::yield();
  token.stop();
  signing.join();
  EXPECT_EQ(last, NTE_INTERNAL_ERROR);
  // Waits up to 300 times 20 ms, about six seconds, for the token's PIN record to be removed after
  // the pull. The loop ends early once the record is gone.
  for (int i = 0; i < 300 && provider::pinStates().hasRecord(kHidDoor.serial); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(provider::pinStates().hasRecord(kHidDoor.serial)) << "the monitor erased the token's PIN state";
  // With the record gone a PIN is needed again, and the silent flag forbids asking, so signing
  // returns the silent context status.
  EXPECT_EQ(router.sign(key, u"SHA256", hash, signature, NCRYPT_PAD_PKCS1_FLAG | NCRYPT_SILENT_FLAG),
            NTE_SILENT_CONTEXT);
  router.freeKey(key);
  router.close();
}

TEST_F(PromptHarness, ATokenPulledWhileCryptoApiSignsFailsCleanly) {
  EmulatedToken token(kHidDoor, "rsa-2048");
  ASSERT_TRUE(token.start());
  // Only the address of this byte is passed as the provider structure; none of its fields are set.
  static char vtable;
  HCRYPTPROV context = 0;
  ASSERT_TRUE(provider::CPAcquireContext(&context, hexText(token.credentials()[0].id).c_str(), 0,
                                         reinterpret_cast<VTableProvStruc*>(&vtable)));
  // The PIN is set on the context up front, so every signature below is made with it.
  ASSERT_TRUE(provider::CPSetProvParam(context, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
  // error is written on every call: 0 on success, otherwise the thread's last error. It is read
  // before the hash is destroyed, so CPDestroyHash cannot change it.
  auto signOnce = [&](DWORD& error) {
    HCRYPTHASH hash = 0;
    BYTE signature[512];
    DWORD length = sizeof signature;
    // The three steps short-circuit, so a failure skips the rest. 6 is the length of the hashed
    // text.
    bool signedIt = provider::CPCreateHash(context, CALG_SHA_256, 0, 0, &hash) &&
                    provider::CPHashData(context, hash, reinterpret_cast<const BYTE*>("pulled"), 6, 0) &&
                    provider::CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature, &length);
    error = signedIt ? 0 : GetLastError();
    if (hash) provider::CPDestroyHash(context, hash);
    return signedIt;
  };
  DWORD error = 0;
  ASSERT_TRUE(signOnce(error));
  std::atomic<bool> firstDone{false};
  // The same pattern as above: sign until the first failure, with the pull made only after one
  // attempt has finished.
  std::thread signing([&] {
    for (int i = 0; i < 200; ++i) {
      bool signedIt = signOnce(error);
      firstDone = true;
      if (!signedIt) return;
    }
  });
  while (!firstDone) std::this_thread::yield();
  token.stop();
  signing.join();
  // error is shared with the thread but read only after join, so it holds the failure the thread
  // stopped on.
  EXPECT_EQ(error, static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
  // Releasing the context still succeeds after the token is gone.
  EXPECT_TRUE(provider::CPReleaseContext(context, 0));
}

}  // namespace
}  // namespace harness
