#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/TempFolder.h"

using platform::registry::findValue;
using platform::registry::Hive;
using platform::registry::ValueType;

namespace {

const char* kSample =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[Software\\Other]\n"
    "\"logLevel\"=dword:00000001\n"
    "\n"
    "[Software\\Brelvane Scanworks\\Velqor]\n"
    "\"logLevel\"=dword:00000003\n"
    "\"Name\"=\"quoted \\\"text\\\" and \\\\ slash\"\n"
    "\"Blob\"=hex:ff,00,7f\n"
    "\"Broken\"=dword:zz\n";

TEST(RegistryText, FindsTypedValuesInTheRightKey) {
  auto level = findValue(kSample, "software\\brelvane scanworks\\velqor", "LOGLEVEL");
  ASSERT_TRUE(level);
  EXPECT_EQ(level->type, ValueType::Dword);
  EXPECT_EQ(level->data, (std::vector<uint8_t>{3, 0, 0, 0}));

  auto name = findValue(kSample, "Software\\Brelvane Scanworks\\Velqor", "Name");
  ASSERT_TRUE(name);
  EXPECT_EQ(std::string(name->data.begin(), name->data.end()), "quoted \"text\" and \\ slash");

  auto blob = findValue(kSample, "Software\\Brelvane Scanworks\\Velqor", "Blob");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->type, ValueType::Binary);
  EXPECT_EQ(blob->data, (std::vector<uint8_t>{0xff, 0x00, 0x7f}));
}

TEST(RegistryText, AbsentOrMalformedValuesAreMissing) {
  EXPECT_FALSE(findValue(kSample, "Software\\Brelvane Scanworks\\Velqor", "missing"));
  EXPECT_FALSE(findValue(kSample, "Software\\Nowhere", "logLevel"));
  EXPECT_FALSE(findValue(kSample, "Software\\Brelvane Scanworks\\Velqor", "Broken"));
  EXPECT_FALSE(findValue("", "Software", "x"));
}

TEST(RegistryFiles, EnvironmentFolderHoldsBothHives) {
  tests::TempFolder folder;
  std::ofstream(folder.path() + "/HKLM.reg") << "[Software\\Brelvane Scanworks\\Velqor]\n\"logLevel\"=dword:2\n";
  std::ofstream(folder.path() + "/HKCU.reg") << "[Software\\X]\n\"s\"=\"user\"\n";
  setenv("VELQOR_REGISTRY_DIR", folder.path().c_str(), 1);

  EXPECT_EQ(platform::registry::readDword(Hive::LocalMachine, platform::registry::kVelqorKey, "logLevel"), 2u);
  EXPECT_EQ(platform::registry::readString(Hive::CurrentUser, "Software\\X", "s"), "user");
  EXPECT_FALSE(platform::registry::readString(Hive::LocalMachine, platform::registry::kVelqorKey, "logLevel"));
  EXPECT_EQ(platform::registry::stringSetting(Hive::CurrentUser, "Software\\X", "absent", "fallback"), "fallback");
  unsetenv("VELQOR_REGISTRY_DIR");
}

}  // namespace

namespace {

// Sets a file's modification time `secondsAgo` into the past.
void age(const std::string& path, int secondsAgo) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(RegistryFiles, EveryChangeOfTheFileIsSeen) {
  tests::TempFolder folder;
  const std::string file = folder.path() + "/HKLM.reg";
  auto write = [&](int level) {
    std::ofstream(file) << "[Software\\Brelvane Scanworks\\Velqor]\n\"logLevel\"=dword:" << level << "\n";
  };
  setenv("VELQOR_REGISTRY_DIR", folder.path().c_str(), 1);
  auto level = [] { return platform::registry::readDword(Hive::LocalMachine, platform::registry::kVelqorKey, "logLevel"); };

  write(1);
  EXPECT_EQ(level(), 1u);
  write(3);  // same size, same coarse time stamp: still seen
  EXPECT_EQ(level(), 3u);

  age(file, 60);
  EXPECT_EQ(level(), 3u);
  EXPECT_EQ(level(), 3u) << "served again from the settled file";
  write(2);
  age(file, 30);  // an older-looking but different stamp
  EXPECT_EQ(level(), 2u);
  std::remove(file.c_str());
  EXPECT_FALSE(level());
  unsetenv("VELQOR_REGISTRY_DIR");
}

}  // namespace
