// Hashing handles of the handler: each mechanism against OpenSSL, refused arguments that leave a
// state usable, and handles that cross handler instances.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/Logging.h"
#include "handler/PKSC11Handler.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/fork_gate.h"
#include "tests/handler_host/HostTestLog.h"
#include "tests/support/InChild.h"
#include "tests/support/ThreadInFutex.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes openSslDigest(const char* name, const std::string& data) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_get_digestbyname(name), nullptr);
  digest.resize(length);
  return digest;
}

const unsigned char* bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

class HostHashTest : public tests::HostLogTest {
 protected:
  PKSC11Handler handler_;
};

TEST_F(HostHashTest, EveryMechanismMatchesOpenSsl) {
  const struct {
    int mechanism;
    const char* digest;
  } cases[] = {{1, "MD5"}, {2, "SHA1"}, {3, "SHA256"}, {4, "SHA384"}, {5, "SHA512"}};
  const std::string data = "abc, then some more bytes fed in two parts";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    void* handle = nullptr;
    ASSERT_EQ(0, handler_.initHash("", c.mechanism, &handle));
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(0, handler_.updateHash(handle, bytes(data), 3));
    ASSERT_EQ(0, handler_.updateHash(handle, bytes(data) + 3, static_cast<int>(data.size() - 3)));
    Bytes digest(64);
    int length = 64;
    ASSERT_EQ(0, handler_.finalHash(handle, digest.data(), &length));
    digest.resize(static_cast<size_t>(length));
    EXPECT_EQ(openSslDigest(c.digest, data), digest);
  }
}

TEST_F(HostHashTest, Sha256OfAbcStores32) {
  void* handle = nullptr;
  ASSERT_EQ(0, velqor_initHash("S", 3, &handle, &handler_));
  ASSERT_EQ(0, velqor_updateHash(handle, bytes("abc"), 3, &handler_));
  Bytes digest(64);
  int length = 64;
  ASSERT_EQ(0, velqor_finalHash(handle, digest.data(), &length, &handler_));
  EXPECT_EQ(32, length);
  digest.resize(32);
  EXPECT_EQ(openSslDigest("SHA256", "abc"), digest);
}

TEST_F(HostHashTest, UnknownMechanismsStoreNothing) {
  for (int mechanism : {0, 6, -1, 9}) {
    void* handle = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(-1, handler_.initHash("", mechanism, &handle));
    EXPECT_EQ(reinterpret_cast<void*>(0x1), handle);
  }
  EXPECT_TRUE(logged("initHash mechanism not supported"));
}

TEST_F(HostHashTest, Sha384WritesItsLineAtErrorLevel) {
  setMachineValues("");  // default level: errors only
  void* handle = nullptr;
  ASSERT_EQ(0, handler_.initHash("", 4, &handle));
  EXPECT_TRUE(logged("PKSC11Handler::initHash - VELQOR SHA384 PKCS11 HANDLER"));
  Bytes digest(64);
  int length = 64;
  EXPECT_EQ(0, handler_.finalHash(handle, digest.data(), &length));
  EXPECT_EQ(48, length);
}

TEST_F(HostHashTest, RefusedUpdatesLeaveTheStateUsable) {
  void* handle = nullptr;
  ASSERT_EQ(0, handler_.initHash("", 3, &handle));
  ASSERT_EQ(0, handler_.updateHash(handle, bytes("ab"), 2));
  EXPECT_EQ(-1, handler_.updateHash(handle, bytes("zz"), 0));
  EXPECT_EQ(-1, handler_.updateHash(handle, bytes("zz"), -5));
  EXPECT_EQ(-1, handler_.updateHash(handle, nullptr, 2));
  EXPECT_EQ(-1, handler_.updateHash(nullptr, bytes("zz"), 2));
  EXPECT_TRUE(logged("Invalid input for update hash"));
  ASSERT_EQ(0, handler_.updateHash(handle, bytes("c"), 1));
  Bytes digest(32);
  int length = 32;
  ASSERT_EQ(0, handler_.finalHash(handle, digest.data(), &length));
  EXPECT_EQ(openSslDigest("SHA256", "abc"), digest);
}

TEST_F(HostHashTest, RefusedFinalsKeepTheStateForALaterCall) {
  void* handle = nullptr;
  ASSERT_EQ(0, handler_.initHash("", 5, &handle));
  ASSERT_EQ(0, handler_.updateHash(handle, bytes("abc"), 3));
  Bytes digest(64);
  int zero = 0;
  EXPECT_EQ(-1, handler_.finalHash(handle, digest.data(), &zero));
  int negative = -64;
  EXPECT_EQ(-1, handler_.finalHash(handle, digest.data(), &negative));
  // A buffer smaller than the SHA-512 digest is refused before anything is written into it.
  int tooSmall = 32;
  EXPECT_EQ(-1, handler_.finalHash(handle, digest.data(), &tooSmall));
  EXPECT_EQ(32, tooSmall);
  EXPECT_EQ(-1, handler_.finalHash(handle, nullptr, &tooSmall));
  EXPECT_EQ(-1, handler_.finalHash(handle, digest.data(), nullptr));
  EXPECT_TRUE(logged("Invalid input for finalise hash"));
  int length = 64;
  ASSERT_EQ(0, handler_.finalHash(handle, digest.data(), &length));
  EXPECT_EQ(64, length);
  EXPECT_EQ(openSslDigest("SHA512", "abc"), digest);
}

TEST_F(HostHashTest, AHandleOpenedOnOneInstanceFinishesOnAnother) {
  PKSC11Handler other;
  void* created = &other;
  void* handle = nullptr;
  ASSERT_EQ(0, velqor_initHash("", 2, &handle, created));
  ASSERT_EQ(0, velqor_updateHash(handle, bytes("abc"), 3, &handler_));
  Bytes digest(64);
  int length = 64;
  ASSERT_EQ(0, velqor_finalHash(handle, digest.data(), &length, nullptr));
  digest.resize(static_cast<size_t>(length));
  EXPECT_EQ(openSslDigest("SHA1", "abc"), digest);
}

// SHA-256 of abc through the three exports; empty when one fails.
Bytes exportedDigestOfAbc(void* instance) {
  void* state = nullptr;
  unsigned char digest[64];
  int length = sizeof digest;
  if (velqor_initHash("", 3, &state, instance) != 0) return {};
  if (velqor_updateHash(state, bytes("abc"), 3, instance) != 0 || velqor_finalHash(state, digest, &length, instance) != 0)
    return {};
  return Bytes(digest, digest + length);
}

// A digest through the exports takes no gate of the library once its digest is fetched and it has
// no line to write: it goes past a fork that waits at the gate for another thread's entry. Were the
// gate taken, the digest would wait behind that fork, the fork for the entry, and the entry for the
// digest (the child's alarm ends that).
TEST_F(HostHashTest, ADigestGoesPastAForkWaitingAtTheGate) {
  setMachineValues("");  // errors only: the digest has no line to write
  const Bytes expected = openSslDigest("SHA256", "abc");
  const int end = tests::inChild([&] {
    ::alarm(10);
    if (exportedDigestOfAbc(&handler_) != expected) return 1;  // fetches the digest, inside the gate
    std::atomic<bool> inside{false}, digested{false};
    std::atomic<pid_t> forkerTid{0};
    std::thread holder([&] {
      platform::fork_gate::Entry entry;
      inside = true;
      while (!digested) ::sched_yield();
    });
    while (!inside) ::sched_yield();
    std::thread forker([&] {
      forkerTid = static_cast<pid_t>(::syscall(SYS_gettid));
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      int status = 0;
      if (child > 0) ::waitpid(child, &status, 0);
    });
    while (forkerTid == 0 || !tests::waitingInAFutex(forkerTid)) ::sched_yield();
    getLogLevel();  // the threshold kept afresh: the digest need not read it
    const bool right = exportedDigestOfAbc(&handler_) == expected;
    digested = true;
    forker.join();
    holder.join();
    return right ? 0 : 2;
  });
  EXPECT_EQ(end, 0) << "1 or 2: a wrong digest; -1: the digest waited behind the fork";
}

}  // namespace
