// A host of the minidriver whose threads keep signing through its function table forks at random
// moments; each child then connects to the reader on its own, binds a card context and signs under
// an alarm. A parent's thread caught at the fork inside the module or the core library would leave
// the child their mutexes held for ever: with both fork gates, fork waits until no call is inside,
// and every child signs. Threads that wait for the token's cross-process lock, which a stopped
// process holds, are let through: fork returns while they wait, the first in the core library,
// the second for the module's card-handle turn behind it.
//
// Not under the sanitizers: their allocator of this tool chain is not made safe for a fork while
// another thread allocates, and a child would hang in it whatever the module does. The release
// build's run of the e2e tests runs it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/minidriver/support/EmulatedReaders.h"
#include "tests/support/ForkBesideLockWaiters.h"
#include "tests/support/ForkUnderSanitizers.h"
#include "tests/support/OwnedChild.h"
#include "tests/testbed/TestbedReaders.h"

namespace {

using provider::Bytes;
using provider::Card;
using provider::ReaderConnection;

const char* const kUserPin = "12345678";
constexpr int kParentThreads = 3;
constexpr int kForks = 12;
// Far beyond a child's connection, binding and signature when each call answers within its
// time-outs: a child that hangs ends by SIGALRM.
constexpr unsigned kChildSeconds = 30;
constexpr size_t kSignatureSize = 128;  // RSA-1024

enum ChildEnd { kSigned = 0, kNotConnected = 1, kNotBound = 2, kNotAuthenticated = 3, kNotSigned = 4 };

const Bytes& hash() {
  static const Bytes bytes(32, 0x5A);
  return bytes;
}

bool signsOnce(Card& card) {
  DWORD result = 0;
  return card.sign(0, hash(), &result).size() == kSignatureSize && result == SCARD_S_SUCCESS;
}

ChildEnd signedOwnCard(const provider::Module& module, const std::string& reader) {
  ReaderConnection own;
  if (!own.connect(reader)) return kNotConnected;
  Card card(module, own.handle());
  if (card.acquire() != SCARD_S_SUCCESS) return kNotBound;
  if (card.authenticate(kUserPin) != SCARD_S_SUCCESS) return kNotAuthenticated;
  return signsOnce(card) ? kSigned : kNotSigned;
}

[[noreturn]] void signInChild(const provider::Module& module, const std::string& reader) {
  ::alarm(kChildSeconds);
  ::_exit(signedOwnCard(module, reader));
}

// A host with the module loaded and an emulated RSA token in a reader of the test bed's pcscd, for
// the whole suite (the core library reads its folders once).
class MinidriverFork : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_SKIP_FORK_BESIDE_THREADS_UNDER_SANITIZERS();
    if (!module_) {
      tests::useOwnLockFolder();
      folders_ = std::make_unique<provider::HostFolders>();
      const std::string keyFile = folders_->file(token.serial + ".key");
      provider::writeFile(keyFile, tests::makeKey(token.kind).privateKeyDer());
      std::vector<std::string> arguments = folders_->issuerArguments();
      arguments.insert(arguments.end(), {"--token", provider::tokenOptions(token, keyFile, "")});
      emulator_ = std::make_unique<testbed::EmulatorProcess>(VELQOR_EMULATOR_PROGRAM, arguments);
      ASSERT_TRUE(emulator_->start()) << "the emulator's card did not show in pcscd (scripts/testbed start)";
      module_ = std::make_unique<provider::Module>(VELQOR_MINIDRIVER_PATH);
    }
    ASSERT_TRUE(module_->loaded()) << provider::Module::lastError();
  }
  static void TearDownTestSuite() {
    module_.reset();
    emulator_.reset();
    folders_.reset();
  }

  static inline const provider::EmulatedToken token{"RSA-1024", testbed::kNamedReader.port,
                                                    testbed::slotName(testbed::kNamedReader, 0),
                                                    testbed::serialInName(testbed::kNamedReader),
                                                    tests::KeyKind::Rsa1024};
  static inline std::unique_ptr<provider::HostFolders> folders_;
  static inline std::unique_ptr<testbed::EmulatorProcess> emulator_;
  static inline std::unique_ptr<provider::Module> module_;
};

TEST_F(MinidriverFork, EveryChildForkedBesideSigningThreadsSigns) {
  const provider::Module& module = *module_;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kParentThreads; ++i) {
    threads.emplace_back([&] {
      ReaderConnection reader;
      bool ready = reader.connect(token.reader);
      Card card(module, reader.handle());
      ready = ready && card.acquire() == SCARD_S_SUCCESS && card.authenticate(kUserPin) == SCARD_S_SUCCESS;
      if (!ready) ++failures;
      while (ready && !stop.load()) {
        if (!signsOnce(card)) ++failures;
        ++rounds;
      }
    });
  }
  for (int fork = 1; fork <= kForks && failures.load() == 0; ++fork) {
    // Some signatures ended since the last fork, others are under way.
    for (const int before = rounds.load(); rounds.load() < before + 2 && failures.load() == 0;) {
      std::this_thread::yield();
    }
    tests::OwnedChild child(::fork());
    if (child.pid() == 0) signInChild(module, token.reader);
    ASSERT_GT(child.pid(), 0);
    const int status = child.wait();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      ADD_FAILURE() << "the child of fork " << fork << " hung";
      break;
    }
    EXPECT_EQ(tests::exitCodeOf(status), kSigned)
        << "fork " << fork << " (1: not connected, 2: not bound, 3: not authenticated, 4: not signed)";
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << "the parent's own signatures";
}

// One card per signing thread, each bound and authenticated before the lock is held. The first
// thread waits in the core library; a second one waits behind it for the module's turn with the
// card handles.
TEST_F(MinidriverFork, AForkDoesNotWaitForThreadsWaitingForTheTokenLock) {
  for (int signers = 1; signers <= 2; ++signers) {
    SCOPED_TRACE(std::to_string(signers) + " signing thread(s)");
    std::vector<std::unique_ptr<ReaderConnection>> readers;
    std::vector<std::unique_ptr<Card>> cards;
    std::vector<std::function<bool()>> calls;
    for (int i = 0; i < signers; ++i) {
      readers.push_back(std::make_unique<ReaderConnection>());
      ASSERT_TRUE(readers.back()->connect(token.reader));
      cards.push_back(std::make_unique<Card>(*module_, readers.back()->handle()));
      ASSERT_EQ(cards.back()->acquire(), SCARD_S_SUCCESS);
      ASSERT_EQ(cards.back()->authenticate(kUserPin), SCARD_S_SUCCESS);
      calls.push_back([card = cards.back().get()] { return signsOnce(*card); });
    }
    const tests::ForkBesideLockWaiters outcome = tests::forkBesideLockWaiters(
        calls, [this] { return static_cast<int>(signedOwnCard(*module_, token.reader)); }, kChildSeconds);
    ASSERT_TRUE(outcome.allWaited) << "the signing threads did not wait for the lock";
    EXPECT_FALSE(outcome.forkWaited) << "fork waited for a thread's wait for the lock";
    EXPECT_EQ(tests::exitCodeOf(outcome.childStatus), kSigned)
        << "1: not connected, 2: not bound, 3: not authenticated, 4: not signed";
    EXPECT_EQ(outcome.callsFailed, 0) << "the waiting threads' signatures";
  }
}

}  // namespace
