// The single-sign-on cache files: names, the private folder, the checks on reading, elevation, and
// the card interface's use of them (deleted with the lent handle and with a vanished token, and
// the "active" flag of the device information).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "card/SsoCacheFile.h"
#include "platform/elevation.h"
#include "tests/card/ChipOnFakeReader.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"

namespace card_test {
namespace {

const Bytes kHash = fromHex("00112233445566778899AABBCCDDEEFF");

class SsoCacheFiles : public ::testing::Test {
 protected:
  // CI runs as root, which counts as elevated: the tests play an ordinary user unless they say so.
  SsoCacheFiles() {
    environment.set("XDG_DATA_HOME", data.path());
    platform::elevation::setOverride(false);
  }
  ~SsoCacheFiles() override { platform::elevation::setOverride(std::nullopt); }

  static bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  }
  static void writeFile(const std::string& path, const Bytes& bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), mode);
  }

  tests::LogCapture log;  // before the data folder: it points the registry and the log elsewhere
  tests::TempFolder data;
  tests::ScopedEnvironment environment;
};

TEST_F(SsoCacheFiles, NamesKeepLettersDigitsAndDashes) {
  EXPECT_EQ(ssocache::fileName("AB_12:3-x"), "AB123-x.bin");
  EXPECT_EQ(ssocache::fileName("VK0001"), "VK0001.bin");
  EXPECT_EQ(ssocache::fileName("_:/"), "");
  EXPECT_EQ(ssocache::path("../../etc"), ssocache::folder() + "/etc.bin");
  EXPECT_EQ(ssocache::path(""), "");
  EXPECT_EQ(ssocache::folder(), data.path() + "/Velqor/sso_cache");
}

TEST_F(SsoCacheFiles, SavedPrivatelyAndLoadedBack) {
  ssocache::save("VK0001", kHash);
  struct stat info {};
  ASSERT_EQ(::lstat(ssocache::path("VK0001").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(ssocache::folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(ssocache::load("VK0001"), kHash);
  EXPECT_TRUE(log.contains("SSO cache: PIN hash saved for VK0001"));
  EXPECT_TRUE(ssocache::remove("VK0001"));
  EXPECT_FALSE(exists(ssocache::path("VK0001")));
  EXPECT_TRUE(ssocache::load("VK0001").empty());
}

TEST_F(SsoCacheFiles, AnythingButAGoodFileIsDeletedOnLoad) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"empty", [](const std::string& p) { writeFile(p, {}); }},
      {"5000 bytes", [](const std::string& p) { writeFile(p, Bytes(5000, 1)); }},
      {"garbled", [](const std::string& p) { writeFile(p, Bytes(48, 7)); }},
      {"another token's blob",
       [](const std::string& p) {
         ssocache::save("VK0002", kHash);
         ASSERT_EQ(::rename(ssocache::path("VK0002").c_str(), p.c_str()), 0);
       }},
      {"readable by others",
       [](const std::string& p) {
         ssocache::save("VK0001", kHash);
         ::chmod(p.c_str(), 0644);
       }},
      {"a link",
       [](const std::string& p) {
         ssocache::save("VK0003", kHash);
         ASSERT_EQ(::symlink(ssocache::path("VK0003").c_str(), p.c_str()), 0);
       }},
  };
  ssocache::save("VK0001", kHash);  // makes the folder
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = ssocache::path("VK0001");
    ::unlink(p.c_str());
    c.make(p);
    EXPECT_TRUE(ssocache::load("VK0001").empty());
    EXPECT_FALSE(exists(p));
  }
  EXPECT_TRUE(log.contains("SSO cache: CryptUnprotectData failed — deleting stale cache"));
  EXPECT_TRUE(exists(ssocache::path("VK0003")));  // a link's target is left alone
}

TEST_F(SsoCacheFiles, AFolderOpenToOthersIsNotUsed) {
  ssocache::save("VK0001", kHash);
  ASSERT_TRUE(exists(ssocache::path("VK0001")));
  ASSERT_EQ(::chmod(ssocache::folder().c_str(), 0770), 0);
  ASSERT_TRUE(ssocache::remove("VK0001"));
  ssocache::save("VK0001", kHash);
  EXPECT_FALSE(exists(ssocache::path("VK0001")));
  EXPECT_TRUE(log.contains("SSO cache: cache folder is not private to this user"));
}

TEST_F(SsoCacheFiles, AnElevatedProcessNeitherWritesNorReadsButDeletes) {
  ssocache::save("VK0001", kHash);
  platform::elevation::setOverride(true);
  EXPECT_TRUE(ssocache::load("VK0001").empty());
  ssocache::save("VK0002", kHash);
  EXPECT_FALSE(exists(ssocache::path("VK0002")));
  EXPECT_TRUE(log.contains("SSO cache: skipping file write — process is elevated"));
  EXPECT_TRUE(ssocache::remove("VK0001"));
}

TEST_F(SsoCacheFiles, TheCardInterfaceDeletesThemAndReportsThemActive) {
  ChipOnFakeReader bench;
  Bytes image = *bench.chip.fileContent(0xE002);
  image[108] = 0x01;  // a single-sign-on reference time
  image[119] = 1;
  ASSERT_TRUE(bench.chip.setFileContent(0xE002, image));
  bench.list();
  DeviceInfo* info = bench.card->getDeviceInfo(kSerial);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->singleSignOn, 1u);
  EXPECT_EQ(info->singleSignOnActive, 0u);  // no cache file yet
  bench.card->saveSSOCache(kSerial, kHash);
  EXPECT_EQ(bench.card->getDeviceInfo(kSerial)->singleSignOnActive, 1u);
  platform::elevation::setOverride(true);
  EXPECT_EQ(bench.card->getDeviceInfo(kSerial)->singleSignOnActive, 0u);
  platform::elevation::setOverride(false);

  bench.card->findSession("VK-OTHER");
  ssocache::save("VK-OTHER", kHash);
  bench.card->clearExternalHandle();
  EXPECT_FALSE(exists(ssocache::path(kSerial)));
  EXPECT_FALSE(exists(ssocache::path("VK-OTHER")));

  // A token that is gone from the readers loses its file with its session.
  bench.card->saveSSOCache(kSerial, kHash);
  bench.pcsc.readers.clear();
  EXPECT_TRUE(bench.card->getConnectedDeviceList().empty());
  EXPECT_FALSE(exists(ssocache::path(kSerial)));
}

}  // namespace
}  // namespace card_test
