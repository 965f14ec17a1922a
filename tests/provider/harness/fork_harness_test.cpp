// A host of the built provider library whose threads keep signing through one of its doors (the
// key storage table, the CryptoAPI entry points) forks at random moments; each child then opens
// the door on its own and signs under an alarm. A parent's thread caught at the fork inside the
// provider or the core library would leave the child their mutexes held for ever: with both fork
// gates, fork waits until no call is inside, and every child signs. Threads that wait for the
// token's cross-process lock, which a stopped process holds, are let through: fork returns while
// they wait, also a thread that signs the same hash object behind another.
//
// Not under the sanitizers: their allocator of this tool chain is not made safe for a fork while
// another thread allocates, and a child would hang in it whatever the library does. The release
// build's run of the e2e tests runs it.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wintypes/Wincrypt.h"
#include "tests/provider/harness/RouterSequence.h"
#include "tests/support/ForkBesideLockWaiters.h"
#include "tests/support/ForkUnderSanitizers.h"
#include "tests/support/OwnedChild.h"

namespace harness {
namespace {

const char* const kPin = "12345678";
constexpr int kParentThreads = 3;
constexpr int kForks = 8;  // each child waits its turn at the token with three busy signers
// Far beyond a child's opening and signature when each call answers within its time-outs: a
// child that hangs ends by SIGALRM.
constexpr unsigned kChildSeconds = 30;

enum ChildEnd { kSigned = 0, kNotOpened = 1, kNotSigned = 2 };

void* library() {
  static void* handle = ::dlopen(VELQOR_CSP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <typename Function>
Function entry(const char* name) {
  return reinterpret_cast<Function>(library() ? ::dlsym(library(), name) : nullptr);
}

const Bytes& hash() {
  static const Bytes bytes(32, 0x5A);
  return bytes;
}

// One caller's way through a door to a key of the token: opened once, then signing.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual bool opened() const = 0;
  virtual bool signOnce() = 0;
  // A signature that several threads may make at once through this signer, with the same objects.
  virtual bool signShared() { return signOnce(); }
};

// The key storage router with the P-256 key, its PIN given as the key's property.
class KeyStorageSigner : public Signer {
 public:
  explicit KeyStorageSigner(const std::string& keyName) {
    auto get = entry<GetKeyStorageInterfaceFn>("GetKeyStorageInterface");
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
    if (!get || get(u"Velqor Cryptographic Provider CSP", &table, 0) != 0) return;
    router_ = std::make_unique<Router>(table);
    if (router_->open() != 0) return;
    std::u16string name(keyName.begin(), keyName.end());
    opened_ = table->OpenKey(router_->provider(), &key_, name.c_str(), 0, 0) == 0 &&
              router_->givePinAsKeyProperty(key_, kPin) == 0;
  }
  ~KeyStorageSigner() override {
    if (key_ != 0) router_->table()->FreeKey(router_->provider(), key_);
    if (router_) router_->close();
  }
  bool opened() const override { return opened_; }
  bool signOnce() override {
    Bytes input = hash();
    BYTE signature[64];
    DWORD size = 0;
    return router_->table()->SignHash(router_->provider(), key_, nullptr, input.data(),
                                      static_cast<DWORD>(input.size()), signature, sizeof signature, &size, 0) == 0 &&
           size == sizeof signature;
  }

 private:
  std::unique_ptr<Router> router_;
  NCRYPT_KEY_HANDLE key_ = 0;
  bool opened_ = false;
};

// The CryptoAPI entry points with the RSA key's container, its PIN given as the context's.
class CryptoApiSigner : public Signer {
 public:
  explicit CryptoApiSigner(const std::string& container) {
    static char vtable;
    opened_ = acquire_ && release_ && setParam_ && createHash_ && setHashParam_ && destroyHash_ && signHash_ &&
              acquire_(&context_, container.c_str(), 0, reinterpret_cast<VTableProvStruc*>(&vtable)) &&
              setParam_(context_, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0);
  }
  ~CryptoApiSigner() override {
    if (keptHash_ != 0) destroyHash_(context_, keptHash_);
    if (context_ != 0) release_(context_, 0);
  }
  bool opened() const override { return opened_; }
  bool signOnce() override {
    HCRYPTHASH hashHandle = 0;
    if (!createHash_(context_, CALG_SHA_256, 0, 0, &hashHandle)) return false;
    const bool made = setHashParam_(context_, hashHandle, HP_HASHVAL, hash().data(), 0) && signs(hashHandle);
    destroyHash_(context_, hashHandle);
    return made;
  }
  // One hash object, made by the first call, for every thread.
  bool signShared() override {
    std::call_once(keptHashMade_, [this] {
      if (!createHash_(context_, CALG_SHA_256, 0, 0, &keptHash_)) return;
      if (!setHashParam_(context_, keptHash_, HP_HASHVAL, hash().data(), 0)) keptHash_ = 0;
    });
    return keptHash_ != 0 && signs(keptHash_);
  }

 private:
  using Acquire = BOOL (*)(HCRYPTPROV*, LPCSTR, DWORD, VTableProvStruc*);
  using Release = BOOL (*)(HCRYPTPROV, DWORD);
  using SetParam = BOOL (*)(HCRYPTPROV, DWORD, const BYTE*, DWORD);
  using CreateHash = BOOL (*)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
  using SetHashParam = BOOL (*)(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD);
  using DestroyHash = BOOL (*)(HCRYPTPROV, HCRYPTHASH);
  using SignHash = BOOL (*)(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*);
  Acquire acquire_ = entry<Acquire>("CPAcquireContext");
  Release release_ = entry<Release>("CPReleaseContext");
  SetParam setParam_ = entry<SetParam>("CPSetProvParam");
  CreateHash createHash_ = entry<CreateHash>("CPCreateHash");
  SetHashParam setHashParam_ = entry<SetHashParam>("CPSetHashParam");
  DestroyHash destroyHash_ = entry<DestroyHash>("CPDestroyHash");
  SignHash signHash_ = entry<SignHash>("CPSignHash");
  bool signs(HCRYPTHASH hashHandle) {
    BYTE signature[256];
    DWORD length = sizeof signature;
    return signHash_(context_, hashHandle, AT_SIGNATURE, nullptr, 0, signature, &length) && length == sizeof signature;
  }

  HCRYPTPROV context_ = 0;
  bool opened_ = false;
  std::once_flag keptHashMade_;
  HCRYPTHASH keptHash_ = 0;
};

struct DoorCase {
  const char* name;
  std::function<std::unique_ptr<Signer>(const EmulatedToken&)> open;
};

const std::vector<DoorCase>& doors() {
  static const std::vector<DoorCase> rows = {
      {"key storage router",
       [](const EmulatedToken& token) {
         return std::make_unique<KeyStorageSigner>(hexText(token.credentials()[1].id));
       }},
      {"CryptoAPI entry points",
       [](const EmulatedToken& token) {
         return std::make_unique<CryptoApiSigner>(hexText(token.credentials()[0].id));
       }},
  };
  return rows;
}

ChildEnd signedThroughOwnDoor(const DoorCase& door, const EmulatedToken& token) {
  std::unique_ptr<Signer> own = door.open(token);
  if (!own->opened()) return kNotOpened;
  return own->signOnce() ? kSigned : kNotSigned;
}

[[noreturn]] void signInChild(const DoorCase& door, const EmulatedToken& token) {
  ::alarm(kChildSeconds);
  ::_exit(signedThroughOwnDoor(door, token));
}

// A host with the built library loaded and a token with an RSA-2048 and a P-256 key on the HID bus.
class ProviderFork : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_SKIP_FORK_BESIDE_THREADS_UNDER_SANITIZERS();
    tests::useOwnLockFolder();
    ASSERT_NE(library(), nullptr) << ::dlerror();
    ASSERT_TRUE(token.start()) << "the token is not listed";
    ASSERT_EQ(token.credentials().size(), 2u) << "an RSA-2048 and a P-256 key";
  }

  EmulatedToken token{kHidDoor, "rsa-2048+ec-p256"};
};

TEST_F(ProviderFork, EveryChildForkedBesideSigningThreadsSigns) {
  for (const DoorCase& door : doors()) {
    SCOPED_TRACE(door.name);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kParentThreads; ++i) {
      threads.emplace_back([&] {
        std::unique_ptr<Signer> signer = door.open(token);
        if (!signer->opened()) ++failures;
        while (signer->opened() && !stop.load()) {
          if (!signer->signOnce()) ++failures;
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
      if (child.pid() == 0) signInChild(door, token);
      ASSERT_GT(child.pid(), 0);
      const int status = child.wait();
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        ADD_FAILURE() << "the child of fork " << fork << " hung";
        break;
      }
      EXPECT_EQ(tests::exitCodeOf(status), kSigned) << "fork " << fork << " (1: not opened, 2: not signed)";
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0) << "the parent's own signatures";
  }
}

// Threads signing through one signer of a door wait for the lock: the first in the core library,
// a second one (on the same hash object, with the CryptoAPI door) behind it.
struct WaitingCase {
  size_t door;  // in doors()
  int threads;
};

TEST_F(ProviderFork, AForkDoesNotWaitForThreadsWaitingForTheTokenLock) {
  for (const WaitingCase& row : {WaitingCase{0, 1}, WaitingCase{1, 1}, WaitingCase{1, 2}}) {
    const DoorCase& door = doors()[row.door];
    SCOPED_TRACE(std::string(door.name) + ", " + std::to_string(row.threads) + " thread(s)");
    std::unique_ptr<Signer> signer = door.open(token);
    ASSERT_TRUE(signer->opened());
    ASSERT_TRUE(signer->signShared()) << "before the lock is held";
    const std::vector<std::function<bool()>> calls(row.threads, [&signer] { return signer->signShared(); });
    const tests::ForkBesideLockWaiters outcome = tests::forkBesideLockWaiters(
        calls, [&] { return static_cast<int>(signedThroughOwnDoor(door, token)); }, kChildSeconds);
    ASSERT_TRUE(outcome.allWaited) << "the signing threads did not wait for the lock";
    EXPECT_FALSE(outcome.forkWaited) << "fork waited for a thread's wait for the lock";
    EXPECT_EQ(tests::exitCodeOf(outcome.childStatus), kSigned) << "1: not opened, 2: not signed";
    EXPECT_EQ(outcome.callsFailed, 0) << "the waiting threads' signatures";
  }
}

}  // namespace
}  // namespace harness
