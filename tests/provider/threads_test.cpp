// Two threads on one provider handle, each signing with its own key, while a third changes key
// properties and the monitor runs; two threads on one CryptoAPI context hashing and signing. Built
// on its own so that scripts/test can run it under ThreadSanitizer.
#include <thread>

#include "provider/DeviceMonitor.h"
#include "tests/provider/CspFixture.h"

namespace tests {
namespace {

TEST_F(KspFixture, TwoThreadsSignWithTwoKeysThroughOneProvider) {
  prompt->answer({"1234"});
  NCRYPT_KEY_HANDLE rsa = openKey(kRsaId);
  NCRYPT_KEY_HANDLE ec = openKey(kEcId);
  std::vector<BYTE> first;
  ASSERT_EQ(sign(rsa, first), 0);
  std::atomic<int> signatures{0};
  auto signer = [&](NCRYPT_KEY_HANDLE key, size_t expected) {
    for (int i = 0; i < 25; ++i) {
      std::vector<BYTE> signature;
      if (sign(key, signature) == 0 && signature.size() == expected) ++signatures;
    }
  };
  std::atomic<bool> stop{false};
  std::thread properties([&] {
    while (!stop) {
      DWORD usage = NCRYPT_ALLOW_SIGNING_FLAG;
      table->SetKeyProperty(provider, rsa, u"Key Usage", reinterpret_cast<BYTE*>(&usage), 4, 0);
      DWORD size = 0;
      table->GetKeyProperty(provider, ec, u"Name", nullptr, 0, &size, 0);
      std::this_thread::yield();
    }
  });
  provider::startDeviceMonitor();
  std::thread one(signer, rsa, 256);
  std::thread two(signer, ec, 64);
  one.join();
  two.join();
  stop = true;
  properties.join();
  provider::stopDeviceMonitor();
  EXPECT_EQ(signatures.load(), 50);
  EXPECT_EQ(prompt->asked(), 1) << "the PIN recorded once serves both threads";
}

TEST_F(CspFixture, TwoThreadsHashAndSignOnOneContext) {
  prompt->answer({"1234", "1234"});  // both threads may ask before either has recorded the PIN
  std::atomic<int> signatures{0};
  auto signer = [&](ALG_ID algorithm) {
    for (int i = 0; i < 25; ++i) {
      HCRYPTHASH hash = 0;
      if (!provider::CPCreateHash(context, algorithm, 0, 0, &hash)) continue;
      provider::CPHashData(context, hash, reinterpret_cast<const BYTE*>("threads"), 7, 0);
      HCRYPTHASH copy = 0;
      provider::CPDuplicateHash(context, hash, nullptr, 0, &copy);
      std::vector<BYTE> signature(256);
      DWORD length = 256;
      if (provider::CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length) && length == 256) {
        ++signatures;
      }
      DWORD size = 0;
      provider::CPGetProvParam(context, PP_KEYSPEC, nullptr, &size, 0);
      provider::CPDestroyHash(context, copy);
      provider::CPDestroyHash(context, hash);
    }
  };
  provider::startDeviceMonitor();
  std::thread one(signer, CALG_SHA_256);
  std::thread two(signer, CALG_SHA1);
  one.join();
  two.join();
  provider::stopDeviceMonitor();
  EXPECT_EQ(signatures.load(), 50);
  EXPECT_LE(prompt->asked(), 2) << "at most one prompt per thread before the PIN is recorded";
}

}  // namespace
}  // namespace tests
