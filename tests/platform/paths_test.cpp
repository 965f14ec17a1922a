#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/TempFolder.h"

namespace {

struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { hadOld_ ? (void)setenv(name_, old_.c_str(), 1) : (void)unsetenv(name_); }
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

TEST(Paths, ExecutableNameAndFolder) {
  EXPECT_EQ(platform::paths::executableName(), "test_platform");
  EXPECT_EQ(platform::paths::executableFolder() + "/" + platform::paths::executableName(),
            platform::paths::executablePath());
}

TEST(Paths, InstallFolderPrefersVelqorHome) {
  {
    ScopedEnv home("VELQOR_HOME", "/opt/velqor/");
    EXPECT_EQ(platform::paths::installFolder(), "/opt/velqor");
  }
  unsetenv("VELQOR_HOME");
  EXPECT_FALSE(platform::paths::installFolder().empty());
}

TEST(Paths, TempFolderIsPrivateWhenTmpdirIsUnset) {
  unsetenv("TMPDIR");
  std::string folder = platform::paths::tempFolder();
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::getuid());
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  tests::TempFolder custom;
  ScopedEnv tmp("TMPDIR", custom.path() + "/");
  EXPECT_EQ(platform::paths::tempFolder(), custom.path());
}

TEST(Paths, MakeFoldersCreatesParents) {
  tests::TempFolder base;
  std::string deep = base.path() + "/a/b/c";
  EXPECT_TRUE(platform::paths::makeFolders(deep, 0700));
  struct stat info {};
  EXPECT_EQ(::stat(deep.c_str(), &info), 0);
}

}  // namespace
