// Two provider threads signing on one CARD_DATA while a third reads the card files and the device
// monitor polls, all against the fake core library. Run under ThreadSanitizer by scripts/test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/minidriver/fake_core/FakeCoreScript.h"
#include "tests/minidriver/support/ProviderHarness.h"

namespace {

using provider::Bytes;
using provider::Card;

TEST(MinidriverThreads, TwoThreadsSignOnOneContextWhileTheMonitorRuns) {
  void* core = ::dlopen(VELQOR_FAKE_CORE_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(core, nullptr) << provider::Module::lastError();
  FakeCoreScript* script = reinterpret_cast<FakeCoreScript* (*)()>(::dlsym(core, "fakeCoreScript"))();
  {
    std::lock_guard<std::recursive_mutex> hold(script->mutex);
    script->tokens = {"THREADS01", "THREADS02"};
    for (uint8_t id : {0x10, 0x20}) {
      VelqorKeyPair pair;
      std::fill(std::begin(pair.credentialId), std::end(pair.credentialId), id);
      pair.algorithm = 2;
      pair.keyUsage = 3;
      pair.publicKeyLength = 256;
      script->keyPairs.push_back(pair);
    }
  }
  const long live = provider::CountingAllocator::live();
  {
    provider::Module module(VELQOR_MINIDRIVER_PATH);
    ASSERT_TRUE(module.loaded()) << provider::Module::lastError();
    Card card(module, 0);
    ASSERT_EQ(card.acquire(), SCARD_S_SUCCESS);
    ASSERT_EQ(card.authenticate("1234"), SCARD_S_SUCCESS);

    // Long enough for the monitor to poll twice (once a second) while the threads work.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    std::atomic<int> failures{0};
    std::atomic<int> signatures{0};
    auto signer = [&](BYTE container) {
      while (std::chrono::steady_clock::now() < until) {
        DWORD result = 0;
        Bytes signature = card.sign(container, Bytes(32, container), &result);
        if (result != SCARD_S_SUCCESS || signature.size() != 256) ++failures;
        ++signatures;
      }
    };
    auto reader = [&] {
      while (std::chrono::steady_clock::now() < until) {
        if (card.readFile("cmapfile").size() != 2 * sizeof(CONTAINER_MAP_RECORD)) ++failures;
        if (card.readFile("cardcf").size() != 6) ++failures;
        DWORD result = 0;
        card.property(u"Authenticated State", 0, &result);
        if (result != SCARD_S_SUCCESS) ++failures;
        {
          // A second token comes and goes, so that the monitor erases and bumps state meanwhile.
          std::lock_guard<std::recursive_mutex> hold(script->mutex);
          if (script->tokens.size() == 2) {
            script->tokens.pop_back();
          } else {
            script->tokens.push_back("THREADS02");
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    std::thread first(signer, 0);
    std::thread second(signer, 1);
    std::thread third(reader);
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(signatures.load(), 2);
  }
  EXPECT_EQ(provider::CountingAllocator::live(), live);
}

// A PIN entry waits inside the token (under the entry points' device lock) while the monitor goes
// on polling: its list call does not queue behind the entry points.
TEST(MinidriverThreads, TheMonitorPollsWhileAnEntryPointWaitsOnTheToken) {
  void* core = ::dlopen(VELQOR_FAKE_CORE_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(core, nullptr) << provider::Module::lastError();
  FakeCoreScript* script = reinterpret_cast<FakeCoreScript* (*)()>(::dlsym(core, "fakeCoreScript"))();
  script->reset();
  {
    std::lock_guard<std::recursive_mutex> hold(script->mutex);
    script->tokens = {"THREADS03"};
  }
  provider::Module module(VELQOR_MINIDRIVER_PATH);
  ASSERT_TRUE(module.loaded()) << provider::Module::lastError();
  Card card(module, 0);
  ASSERT_EQ(card.acquire(), SCARD_S_SUCCESS);

  {
    std::lock_guard<std::recursive_mutex> hold(script->mutex);
    script->holdValidation = true;
  }
  DWORD result = 0;
  std::thread entry([&] { result = card.authenticate("1234"); });
  ASSERT_TRUE(script->waitUntil([](const FakeCoreScript& s) { return s.heldCalls == 1; }))
      << "the PIN entry never reached the token";
  int polls = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(script->mutex);
    polls = script->listCalls;
  }
  bool polled = script->waitUntil([polls](const FakeCoreScript& s) { return s.listCalls >= polls + 2; });
  script->release(&FakeCoreScript::holdValidation);
  entry.join();
  EXPECT_TRUE(polled) << "the monitor waited for the entry point's device lock";
  EXPECT_EQ(result, SCARD_S_SUCCESS);
}

}  // namespace
