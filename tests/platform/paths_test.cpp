/*
 * Checks where the platform layer places its executable, install, temp, data, lock and settings
 * files, whether each follows or ignores the environment, and that folder creation also makes
 * missing parents. ScopedEnv and SecureMode put back what they change when their scope ends, so
 * each test leaves the environment and the secure-mode override as it found them. The set-id tests
 * point each variable in kPathVariables at a folder the caller owns, then expect that no path
 * lands under that folder while secure mode is on. The probe test checks the same thing through a
 * real set-uid copy of a probe program, reading the name=value lines it prints.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/environment.h"
#include "platform/lock/named_lock.h"
#include "platform/registry.h"
#include "platform/single_instance/RuntimeFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ShellQuote.h"

namespace {

// Sets one environment variable for a scope and, on destruction, restores the old value or unsets
// the variable if it had none. name_ keeps the pointer it was given, so the name must outlive the
// object.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // getenv's pointer may be invalidated by the setenv below, so the old value is copied into
    // old_ first.
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { hadOld_ ? (void)setenv(name_, old_.c_str(), 1) : (void)unsetenv(name_); }
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

// Folder plus "/" plus name must rebuild the full path, so the folder is expected without a
// trailing slash.
TEST(Paths, ExecutableNameAndFolder) {
  EXPECT_EQ(platform::paths::executableName(), "test_platform");
  EXPECT_EQ(platform::paths::executableFolder() + "/" + platform::paths::executableName(),
            platform::paths::executablePath());
}

TEST(Paths, InstallFolderPrefersVelqorHome) {
  {
    // A trailing slash in the variable is dropped: "/opt/velqor/" gives "/opt/velqor".
    ScopedEnv home("VELQOR_HOME", "/opt/velqor/");
    EXPECT_EQ(platform::paths::installFolder(), "/opt/velqor");
  }
  // With the variable unset, some install folder is still found; only that it is not empty is
  // checked.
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
  // The folder must belong to the real user and have exactly mode 0700, with no group or other
  // bits.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  tests::TempFolder custom;
  // The trailing slash is trimmed here too, so the result equals custom.path() exactly.
  ScopedEnv tmp("TMPDIR", custom.path() + "/");
  EXPECT_EQ(platform::paths::tempFolder(), custom.path());
}

TEST(Paths, MakeFoldersCreatesParents) {
  tests::TempFolder base;
  std::string deep = base.path() + "/a/b/c";
  // a/b/c is made under an empty folder, so a and b must be created first; stat succeeding on c
  // shows the whole chain exists.
  EXPECT_TRUE(platform::paths::makeFolders(deep, 0700));
  struct stat info {};
  EXPECT_EQ(::stat(deep.c_str(), &info), 0);
}

// Every environment value that chooses a file or folder, pointed at a folder the caller of a set-id
// host would own.
const char* const kPathVariables[] = {"TMPDIR",          "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                                      "HOME",            "VELQOR_HOME",   "VELQOR_REGISTRY_DIR",
                                      "VELQOR_LOCK_DIR"};

// Forces the set-id decision for one scope, then clears the override so later code sees the
// process's real state.
struct SecureMode {
  explicit SecureMode(bool secure) { platform::environment::setSecureModeOverride(secure); }
  ~SecureMode() { platform::environment::setSecureModeOverride(std::nullopt); }
};

TEST(Paths, ASetIdProcessIgnoresEnvironmentPaths) {
  tests::TempFolder caller;
  tests::ScopedEnvironment environment;
  for (const char* name : kPathVariables) environment.set(name, caller.path() + "/" + name);
  namespace registry = platform::registry;
  {
    SecureMode secure(true);
    // In secure mode pathValue answers empty for each listed variable even though all of them are
    // set.
    for (const char* name : kPathVariables) EXPECT_EQ(platform::environment::pathValue(name), "") << name;
    // The home comes from the user database rather than HOME, and the user's data folder and user
    // hive are derived from it.
    const std::string home = platform::environment::userDatabaseHome();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(platform::paths::homeFolder(), home);
    EXPECT_EQ(platform::paths::localDataFolder(), home + "/.local/share");
    EXPECT_EQ(registry::hiveFile(registry::Hive::LocalMachine), "/etc/velqor/HKLM.reg");
    EXPECT_EQ(registry::hiveFile(registry::Hive::CurrentUser), home + "/.config/velqor/HKCU.reg");
    // rfind(prefix, 0) == 0 is a starts-with test: the temp folder must begin with /tmp/velqor-
    // followed by the effective uid.
    EXPECT_EQ(platform::paths::tempFolder().rfind("/tmp/velqor-" + std::to_string(::geteuid()), 0), 0u);
    EXPECT_NE(platform::paths::installFolder().rfind(caller.path(), 0), 0u);
    std::string error;
    const std::string runtime = platform::single_instance::runtimeFolder(error);
    // The runtime folder sits inside the secure temp folder; on failure, error is printed with the
    // mismatch.
    EXPECT_EQ(runtime, platform::paths::tempFolder() + "/velqor") << error;
    EXPECT_NE(platform::NamedLock::lockFolder().rfind(caller.path(), 0), 0u);
  }
  // The same process, not set-id, follows them.
  SecureMode ordinary(false);
  // With the override off, the same variables are followed as given: tempFolder is the TMPDIR
  // value, and the machine hive is HKLM.reg inside the registry folder value.
  EXPECT_EQ(platform::paths::tempFolder(), caller.path() + "/TMPDIR");
  EXPECT_EQ(platform::paths::localDataFolder(), caller.path() + "/XDG_DATA_HOME");
  EXPECT_EQ(registry::hiveFile(registry::Hive::LocalMachine), caller.path() + "/VELQOR_REGISTRY_DIR/HKLM.reg");
  EXPECT_EQ(platform::paths::installFolder(), caller.path() + "/VELQOR_HOME");
  EXPECT_EQ(platform::NamedLock::lockFolder(), caller.path() + "/VELQOR_LOCK_DIR");
}

#ifdef VELQOR_SETID_PROBE
// The real thing: the probe program made set-uid to another user and started with the caller's
// environment names none of the caller's folders.
TEST(Paths, ARealSetUidProgramIgnoresEnvironmentPaths) {
  // Only root can give a file to another user and set its set-uid bit, so every other run is
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a set-uid program of another user";
  // The folder is opened to 0755 below so the program's new owner can reach and run the copy.
  tests::TempFolder place;
  ::chmod(place.path().c_str(), 0755);
  const std::string probe = place.path() + "/setid_probe";
  {
    // The copy is made inside this block so both streams are closed and the file is complete
    // before its owner and mode change.
    std::ifstream in(VELQOR_SETID_PROBE, std::ios::binary);
    std::ofstream out(probe, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(::chown(probe.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(probe.c_str(), 04755), 0);
  tests::TempFolder caller;
  std::string command = "env";
  // env starts the probe with each listed variable pointing under the caller's folder; each path
  // is quoted for the shell that popen runs.
  for (const char* name : kPathVariables) command += std::string(" ") + name + "=" + tests::shellQuoted(caller.path() + "/" + name);
  command += " " + tests::shellQuoted(probe);
  FILE* output = ::popen(command.c_str(), "r");
  ASSERT_NE(output, nullptr);
  std::string text;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, output)) text.append(buffer, n);
  // pclose returns the probe's exit status, so a probe that failed or crashed fails here, with its
  // output shown.
  EXPECT_EQ(::pclose(output), 0) << text;
  EXPECT_NE(text.find("hklm=/etc/velqor/HKLM.reg\n"), std::string::npos) << text;
  // No printed line may mention the caller's folder at all, whichever path it names.
  EXPECT_EQ(text.find(caller.path()), std::string::npos) << text;
}
#endif

}  // namespace
