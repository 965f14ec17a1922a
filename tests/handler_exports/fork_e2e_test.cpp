// A host of the core library's exports whose threads keep calling it (signing, or describing and
// listing the token) forks at random moments; each child then signs on its own under an alarm. A
// parent's thread caught at the fork inside a call would leave the child its mutexes held for
// ever: with the library's fork gate, fork waits until no call is inside, and every child signs.
// A thread that waits for the token's cross-process lock is let through: fork does not wait for it.
//
// Not under the sanitizers: their allocator of this tool chain is not made safe for a fork while
// another thread allocates, and a child would hang in it whatever the library does. The release
// build's run of the e2e tests runs it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "handler/VelqorDSCLibrary.h"
#include "tests/support/ForkBesideLockWaiters.h"
#include "tests/support/ForkUnderSanitizers.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

constexpr const char* kSerial = "FORKEXP01";
constexpr const char* kPin = "12345678";
constexpr int kParentThreads = 3;
constexpr int kForks = 12;
// Far beyond a child's two calls when each answers within its time-outs: a child that hangs ends
// by SIGALRM.
constexpr unsigned kChildSeconds = 20;

enum ChildEnd { kSigned = 0, kNotDescribed = 1, kNotSigned = 2 };

// Made once the environment points at the emulator's tokens.
void* g_instance = nullptr;

bool signOnce(const VelqorKeyPair& key) {
  unsigned char hash[32];
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<unsigned char>(i);
  unsigned char signature[512];
  int length = sizeof signature;
  return velqor_signHash(kSerial, key.credentialId, kPin, hash, sizeof hash, signature, &length,
                         key.ownCredential, g_instance) == 0 &&
         length > 0;
}

[[noreturn]] void signInChild(const VelqorKeyPair& key) {
  ::alarm(kChildSeconds);
  if (velqor_getTokenInfo(kSerial, g_instance).serialNumber != kSerial) ::_exit(kNotDescribed);
  ::_exit(signOnce(key) ? kSigned : kNotSigned);
}

// What the parent's threads do, round after round; true when it worked.
struct ParentWork {
  const char* name;
  std::function<bool(const VelqorKeyPair&)> once;
};

const std::vector<ParentWork>& parentWork() {
  static const std::vector<ParentWork> rows = {
      {"sign", signOnce},
      {"describe and list",
       [](const VelqorKeyPair&) {
         return velqor_getTokenInfo(kSerial, g_instance).serialNumber == kSerial &&
                !velqor_getConnectedDeviceList(false, g_instance).empty();
       }},
  };
  return rows;
}

class CoreFork : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_SKIP_FORK_BESIDE_THREADS_UNDER_SANITIZERS();
    std::filesystem::create_directories(home_.path() + "/client-security");
    emulator_ = std::make_unique<testbed::EmulatorProcess>(
        VELQOR_EMULATOR_PROGRAM,
        std::vector<std::string>{"--make-issuer", "jfddqtctr-b9", home_.path() + "/client-security/velqor-dsc.pfx",
                                 "Kol$ve%83", "--token",
                                 std::string("door=hid,serial=") + kSerial +
                                     ",product=49,interface=0,firmware=1.5.0,keys=ec-p256"});
    ASSERT_TRUE(emulator_->start());
    tests::useOwnLockFolder();
    ::setenv("VELQOR_HOME", home_.path().c_str(), 1);
    ::setenv("VELQOR_REGISTRY_DIR", registry_.path().c_str(), 1);
    velqor_createInstance(&g_instance);
    ASSERT_NE(g_instance, nullptr);
    const std::vector<std::string> listed = velqor_getConnectedDeviceList(false, g_instance);
    ASSERT_NE(std::find(listed.begin(), listed.end(), kSerial), listed.end());
    ASSERT_EQ(velqor_initDevice(kSerial, false, g_instance), 0);
    std::vector<VelqorKeyPair> keys = velqor_getKeyPairList(kSerial, g_instance);
    ASSERT_FALSE(keys.empty());
    key_ = keys.front();
    ASSERT_TRUE(signOnce(key_));
  }

  void TearDown() override {
    velqor_releaseInstance(g_instance);
    g_instance = nullptr;
  }

  tests::TempFolder home_, registry_;
  std::unique_ptr<testbed::EmulatorProcess> emulator_;
  VelqorKeyPair key_;
};

TEST_F(CoreFork, EveryChildForkedBesideBusyThreadsSigns) {
  for (const ParentWork& work : parentWork()) {
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kParentThreads; ++i) {
      threads.emplace_back([&] {
        while (!stop.load()) {
          if (!work.once(key_)) ++failures;
          ++rounds;
        }
      });
    }
    for (int fork = 1; fork <= kForks; ++fork) {
      // Some calls ended since the last fork, others are under way.
      for (const int before = rounds.load(); rounds.load() < before + 2;) std::this_thread::yield();
      tests::OwnedChild child(::fork());
      if (child.pid() == 0) signInChild(key_);
      ASSERT_GT(child.pid(), 0);
      const int status = child.wait();
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        ADD_FAILURE() << work.name << ": the child of fork " << fork << " hung";
        break;
      }
      EXPECT_EQ(tests::exitCodeOf(status), kSigned)
          << work.name << ", fork " << fork << " (1: not described, 2: not signed)";
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0) << work.name << ": the parent's own calls";
  }
}

// A thread signs while a stopped process holds the token's lock: fork returns while it waits, and
// the child signs once the holder is gone.
TEST_F(CoreFork, AForkDoesNotWaitForAThreadWaitingForTheTokenLock) {
  const VelqorKeyPair key = key_;
  const tests::ForkBesideLockWaiters outcome = tests::forkBesideLockWaiters(
      {[&key] { return signOnce(key); }}, [&key]() -> int { signInChild(key); }, kChildSeconds);
  ASSERT_TRUE(outcome.allWaited) << "the signing thread did not wait for the lock";
  EXPECT_FALSE(outcome.forkWaited) << "fork waited for the thread's wait for the lock";
  EXPECT_EQ(tests::exitCodeOf(outcome.childStatus), kSigned) << "1: not described, 2: not signed";
  EXPECT_EQ(outcome.callsFailed, 0) << "the waiting thread's signature";
}

}  // namespace
