#include "platform/dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/DiesWithParent.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/TakenLockFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/InChild.h"
#include "tests/support/TestKey.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace dpapi = platform::dpapi;

constexpr int64_t kMade = 1700000000;
constexpr uint32_t kLifetime = 1800;

class Dpapi : public ::testing::Test {
 protected:
  Dpapi() { environment.set("XDG_DATA_HOME", data.path()); }
  ~Dpapi() override { dpapi::setKeyringUnavailableOverride(false); }

  void SetUp() override {
    if (!dpapi::keyringAvailable()) GTEST_SKIP() << "no kernel keyring here";
  }

  static std::optional<Bytes> protect(const Bytes& secret, const std::string& description = "Velqor SSO",
                                      const std::string& context = "VK0001") {
    return dpapi::protect(secret, description, context, kMade, kLifetime);
  }
  static std::optional<Bytes> open(const Bytes& blob, const std::string& description = "Velqor SSO",
                                   const std::string& context = "VK0001") {
    std::optional<dpapi::Opened> opened = dpapi::unprotect(blob, description, context);
    if (!opened) return std::nullopt;
    return opened->secret;
  }

  tests::TempFolder data;
  tests::ScopedEnvironment environment;
  tests::TestKey key;
};

const Bytes kSecret = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x01};

bool fileHolds(const std::string& path, const Bytes& needle) {
  std::ifstream in(path, std::ios::binary);
  Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::search(content.begin(), content.end(), needle.begin(), needle.end()) != content.end();
}

TEST_F(Dpapi, RoundTripKeepsTheKeyInTheUserKeyringOnly) {
  std::optional<Bytes> blob = protect(kSecret);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 4 + 12 + 8 + kSecret.size() + 16);
  EXPECT_EQ(std::search(blob->begin(), blob->end(), kSecret.begin(), kSecret.end()), blob->end());
  std::optional<dpapi::Opened> opened = dpapi::unprotect(*blob, "Velqor SSO", "VK0001");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->secret, kSecret);
  EXPECT_EQ(opened->createdAt, kMade);

  std::optional<Bytes> keyBytes = key.bytes();
  ASSERT_TRUE(keyBytes);
  EXPECT_EQ(keyBytes->size(), 32u);
  // Only possessor and user rights; no group or other ones.
  ASSERT_EQ(key.permissions().size(), 8u);
  EXPECT_EQ(key.permissions().substr(4), "0000");
  EXPECT_NE(key.timeout(), "perm");
  EXPECT_FALSE(key.timeout().empty());
  // Nothing below the data folder holds the key.
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_FALSE(fileHolds(entry.path().string(), *keyBytes)) << entry.path();
  }
  EXPECT_EQ(files, 0u);
  // The same key serves later calls.
  EXPECT_EQ(open(*protect(kSecret)), kSecret);
  EXPECT_EQ(key.bytes(), keyBytes);
}

TEST_F(Dpapi, EachProtectStartsTheKeysTimeOutAgain) {
  ASSERT_TRUE(protect(kSecret));
  ASSERT_EQ(::keyctl_set_timeout(key.id(), 90), 0);
  EXPECT_EQ(key.timeout().back(), 'm');  // "1m" or so
  EXPECT_LT(std::stoi(key.timeout()), 2);
  ASSERT_TRUE(protect(kSecret));
  EXPECT_GE(std::stoi(key.timeout()), 29);  // "29m" or "30m": the full window again
}

TEST_F(Dpapi, ABlobOpensOnlyWhereItWasMadeAndWhileItsKeyLives) {
  Bytes blob = *protect(kSecret);
  EXPECT_FALSE(open(blob, "Velqor SSO", "VK0002"));
  EXPECT_FALSE(open(blob, "Other", "VK0001"));
  for (size_t i : {size_t{0}, size_t{5}, size_t{17}, size_t{23}, size_t{30}, blob.size() - 1}) {
    Bytes damaged = blob;
    damaged[i] ^= 0x01;  // the magic, the nonce, the creation time, the ciphertext, the tag
    EXPECT_FALSE(open(damaged)) << i;
  }
  EXPECT_FALSE(open(Bytes(blob.begin(), blob.begin() + 27)));
  EXPECT_FALSE(open({}));
  // A revoked key opens nothing, and the next protect makes a new one.
  ASSERT_TRUE(key.revoke());
  EXPECT_FALSE(open(blob));
  Bytes fresh = *protect(kSecret);
  EXPECT_EQ(open(fresh), kSecret);
  EXPECT_FALSE(open(blob));
}

TEST_F(Dpapi, AKeyOfAnotherLengthIsReplacedNotUsed) {
  const Bytes before = *protect(kSecret);
  const Bytes shortKey(16, 0x5A);
  ASSERT_GE(::add_key("user", key.name().c_str(), shortKey.data(), shortKey.size(), KEY_SPEC_USER_KEYRING), 0);
  EXPECT_FALSE(open(before));
  std::optional<Bytes> after = protect(kSecret);
  ASSERT_TRUE(after);
  EXPECT_EQ(open(*after), kSecret);
  EXPECT_EQ(key.bytes()->size(), 32u);
}

// Programs started together (the manager and a browser's module) make the key at the same time:
// each one uses the key that won.
TEST_F(Dpapi, ProcessesMakingTheKeyTogetherAgreeOnIt) {
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      std::optional<Bytes> blob = protect(kSecret);
      ::_exit(blob && open(*blob) == kSecret ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(open(*protect(kSecret)), kSecret);
}

// Sixteen programs of a user starting at once, where another user made the shared lock folder name
// and the user's data folder is not a private one: every blob made opens, as the key made first is
// the one all of them use.
TEST_F(Dpapi, SixteenProcessesMakingTheKeyAtOnceKeepEveryBlobWhateverOthersTook) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  constexpr int kProcesses = 16;
  tests::TakenLockFolder taken;
  ASSERT_TRUE(taken.ok());
  const std::string own = data.path() + "/Velqor";
  ASSERT_EQ(::mkdir(own.c_str(), 0777), 0);
  ASSERT_EQ(::chown(own.c_str(), tests::TakenLockFolder::kOtherUser, tests::TakenLockFolder::kOtherUser), 0);
  ASSERT_TRUE(taken.give(data.path()));
  environment.unset("VELQOR_LOCK_DIR");

  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<tests::OwnedChild> makers(kProcesses);
  const pid_t test = ::getpid();
  for (int i = 0; i < kProcesses; ++i) {
    pid_t child = tests::forkDyingWithParent();
    if (child == 0) {
      ::close(gate[1]);
      char none = 0;
      if (!taken.becomeUser()) ::_exit(2);
      tests::dieWithParent(test);  // again: the change of user cleared the request
      (void)!::read(gate[0], &none, 1);  // all start together when the gate closes
      std::optional<Bytes> blob = protect(kSecret);
      if (!blob) ::_exit(3);
      std::ofstream(data.path() + "/blob" + std::to_string(i), std::ios::binary)
          .write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    makers[i].adopt(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (tests::OwnedChild& maker : makers) EXPECT_EQ(tests::exitCodeOf(maker.wait()), 0);

  // Opened as the same user, whose keyring holds the key; the key goes with the count.
  const int opened = tests::inChild([&] {
    if (!taken.becomeUser()) return 200;
    int count = 0;
    for (int i = 0; i < kProcesses; ++i) {
      std::ifstream in(data.path() + "/blob" + std::to_string(i), std::ios::binary);
      Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (open(blob) == kSecret) ++count;
    }
    key.invalidate();
    return count;
  });
  EXPECT_EQ(opened, kProcesses);
}

TEST_F(Dpapi, AnotherUserCannotOpenABlob) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const Bytes blob = *protect(kSecret);
  const std::string name = key.name();
  EXPECT_EQ(tests::inChild(
                [&] {
                  dpapi::setKeyNameOverride(name);  // the same name, in that user's own keyring
                  return dpapi::unprotect(blob, "Velqor SSO", "VK0001") ? 1 : 0;
                },
                65534),
            0);
}

TEST_F(Dpapi, NoKeyringProtectsNothing) {
  dpapi::setKeyringUnavailableOverride(true);
  EXPECT_FALSE(dpapi::keyringAvailable());
  EXPECT_FALSE(protect(kSecret));
  EXPECT_FALSE(key.bytes());
  dpapi::setKeyringUnavailableOverride(false);
  Bytes blob = *protect(kSecret);
  dpapi::setKeyringUnavailableOverride(true);
  EXPECT_FALSE(open(blob));
}

}  // namespace
