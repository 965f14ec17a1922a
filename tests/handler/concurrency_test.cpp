// One handler shared by several threads, as the adapters' monitor threads share it: signing,
// listing and re-initialising on two emulated tokens at once. Every signature must verify and
// every list must be whole; the ThreadSanitizer build of this test checks the locking.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/handler/EmulatedHandler.h"

namespace handler_e2e {
namespace {

constexpr int kSigners = 4;
constexpr int kListers = 2;
constexpr int kRounds = 12;

TEST(SharedHandler, ThreadsSignListAndReinitialiseTogether) {
  EmulatedHandler bed({olderToken(), newerToken()});
  std::vector<Bytes> keys[2];
  for (size_t token = 0; token < 2; ++token) {
    keys[token].push_back(bed.token(token).createRsaKey(2048));
    keys[token].push_back(bed.token(token).createEcKey("P-256"));
  }
  PKSC11Handler& handler = bed.handler();
  {
    // Every adapter initialises at start-up, possibly at the same moment: one set of interfaces.
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i) starters.emplace_back([&] { EXPECT_EQ(handler.init(0, nullptr, 2), 0); });
    for (std::thread& starter : starters) starter.join();
  }
  ASSERT_EQ(bed.usbInterfacesBuilt(), 1);
  for (size_t token = 0; token < 2; ++token) ASSERT_EQ(handler.initDevice(bed.serial(token), true), 0);

  std::atomic<int> badSignatures{0};
  std::atomic<int> failedCalls{0};
  std::atomic<int> brokenLists{0};
  std::atomic<bool> signing{true};
  std::vector<std::thread> threads;

  for (int signer = 0; signer < kSigners; ++signer) {
    threads.emplace_back([&, signer] {
      for (int round = 0; round < kRounds; ++round) {
        size_t token = static_cast<size_t>((signer + round) % 2);
        const Bytes& key = keys[token][static_cast<size_t>(round % 2)];
        Bytes hash = digest(EVP_sha256(), "thread " + std::to_string(signer) + " round " + std::to_string(round));
        unsigned char signature[PKSC11Handler::kMaxSignatureLength];
        int length = 0;
        int code = handler.signHash(bed.serial(token), key.data(), "12345678", hash.data(), 32, signature, &length,
                                    false);
        if (code != 0) {
          ADD_FAILURE() << "signHash on token " << token << ": " << code;
          ++failedCalls;
          continue;
        }
        if (!verifies(bed.token(token).credentialPublicKeyDer(key), hash, Bytes(signature, signature + length),
                      EVP_sha256())) {
          ++badSignatures;
        }
      }
    });
  }
  for (int lister = 0; lister < kListers; ++lister) {
    threads.emplace_back([&] {
      while (signing.load()) {
        if (handler.getConnectedDeviceList().size() != 2) ++brokenLists;
        for (size_t token = 0; token < 2; ++token) {
          if (handler.getKeyPairList(bed.serial(token)).size() != 2) ++brokenLists;
          if (handler.getTokenInfo(bed.serial(token)).serialNumber != bed.serial(token)) {
            ADD_FAILURE() << "getTokenInfo on token " << token;
            ++failedCalls;
          }
          handler.getCertificateList(bed.serial(token));
        }
        int checked = handler.validatePassword(bed.serial(1), "12345678", 1, nullptr);
        if (checked != 0) {
          ADD_FAILURE() << "validatePassword: " << checked;
          ++failedCalls;
        }
      }
    });
  }
  // Re-initialising is what a monitor thread does on a plug event: the token's lists are read
  // again. (A second `init` re-enumerates the USB tokens, which drops their sessions under the
  // requests in flight; the handler cannot hide that.)
  threads.emplace_back([&] {
    while (signing.load()) {
      for (size_t token = 0; token < 2; ++token) {
        if (handler.initDevice(bed.serial(token), true) != 0) ++failedCalls;
      }
    }
  });

  for (int signer = 0; signer < kSigners; ++signer) threads[static_cast<size_t>(signer)].join();
  signing.store(false);
  for (size_t i = kSigners; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(badSignatures.load(), 0);
  EXPECT_EQ(failedCalls.load(), 0);
  EXPECT_EQ(brokenLists.load(), 0);
  EXPECT_EQ(handler.getDeviceInitStatus(), 1);
}

}  // namespace
}  // namespace handler_e2e
