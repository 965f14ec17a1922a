#include "platform/dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace dpapi = platform::dpapi;

class Dpapi : public ::testing::Test {
 protected:
  Dpapi() { environment.set("XDG_DATA_HOME", data.path()); }
  tests::TempFolder data;
  tests::ScopedEnvironment environment;
};

const Bytes kSecret = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x01};

TEST_F(Dpapi, RoundTripMakesAPrivateKeyFile) {
  std::optional<Bytes> blob = dpapi::protect(kSecret, "Velqor SSO", "VK0001");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 4 + 12 + kSecret.size() + 16);
  EXPECT_EQ(std::search(blob->begin(), blob->end(), kSecret.begin(), kSecret.end()), blob->end());
  EXPECT_EQ(dpapi::unprotect(*blob, "Velqor SSO", "VK0001"), kSecret);
  struct stat info {};
  ASSERT_EQ(::lstat(dpapi::keyFilePath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  // The same key serves later calls.
  EXPECT_EQ(dpapi::unprotect(*dpapi::protect(kSecret, "Velqor SSO", "VK0001"), "Velqor SSO", "VK0001"), kSecret);
}

TEST_F(Dpapi, ABlobOpensOnlyWhereItWasMade) {
  Bytes blob = *dpapi::protect(kSecret, "Velqor SSO", "VK0001");
  EXPECT_FALSE(dpapi::unprotect(blob, "Velqor SSO", "VK0002"));
  EXPECT_FALSE(dpapi::unprotect(blob, "Other", "VK0001"));
  for (size_t i : {size_t{0}, size_t{5}, size_t{20}, blob.size() - 1}) {
    Bytes damaged = blob;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(dpapi::unprotect(damaged, "Velqor SSO", "VK0001")) << i;
  }
  EXPECT_FALSE(dpapi::unprotect(Bytes(blob.begin(), blob.begin() + 20), "Velqor SSO", "VK0001"));
  EXPECT_FALSE(dpapi::unprotect({}, "Velqor SSO", "VK0001"));
  // Another user's key (here: a new key) does not open it.
  ASSERT_EQ(::unlink(dpapi::keyFilePath().c_str()), 0);
  EXPECT_FALSE(dpapi::unprotect(blob, "Velqor SSO", "VK0001"));
}

// Programs started together (the manager and a browser's module) make the key at the same time:
// each one uses the key that won, never a key file still being written.
TEST_F(Dpapi, ProcessesMakingTheKeyTogetherAgreeOnIt) {
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      std::optional<Bytes> blob = dpapi::protect(kSecret, "Velqor SSO", "VK0001");
      ::_exit(blob && dpapi::unprotect(*blob, "Velqor SSO", "VK0001") == kSecret ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // One key file is left, and nothing beside it.
  Bytes blob = *dpapi::protect(kSecret, "Velqor SSO", "VK0001");
  EXPECT_EQ(dpapi::unprotect(blob, "Velqor SSO", "VK0001"), kSecret);
  const std::string folder = dpapi::keyFilePath().substr(0, dpapi::keyFilePath().rfind('/'));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(Dpapi, AnUnsafeKeyFileIsRefused) {
  ASSERT_TRUE(dpapi::protect(kSecret, "d", "c"));
  const std::string path = dpapi::keyFilePath();
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"readable by others", [&] { ::chmod(path.c_str(), 0644); }},
      {"group-writable", [&] { ::chmod(path.c_str(), 0620); }},
      {"another size", [&] { std::ofstream(path, std::ios::app) << "x"; }},
      {"a link to a key file",
       [&] {
         std::string target = path + ".real";
         ::rename(path.c_str(), target.c_str());
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::unlink((path + ".real").c_str());
    Bytes blob = *dpapi::protect(kSecret, "d", "c");
    c.spoil();
    EXPECT_FALSE(dpapi::protect(kSecret, "d", "c"));
    EXPECT_FALSE(dpapi::unprotect(blob, "d", "c"));
  }
  if (::geteuid() == 0) {
    ::unlink(path.c_str());
    ::unlink((path + ".real").c_str());
    ASSERT_TRUE(dpapi::protect(kSecret, "d", "c"));
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(dpapi::protect(kSecret, "d", "c")) << "a key file of another owner";
  }
}

}  // namespace
