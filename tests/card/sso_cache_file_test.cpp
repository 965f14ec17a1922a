// The single-sign-on cache files: names, the private folder, the checks on reading, the key in the
// user keyring, the window, elevation, and the card interface's use of them (deleted with the lent
// handle and with a vanished token, and the "active" flag of the device information).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "card/SsoCacheFile.h"
#include "platform/dpapi.h"
#include "platform/elevation.h"
#include "tests/card/ChipOnFakeReader.h"
#include "tests/support/InChild.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestKey.h"
#include "tests/support/ShellQuote.h"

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
  ~SsoCacheFiles() override {
    platform::elevation::setOverride(std::nullopt);
    platform::dpapi::setKeyringUnavailableOverride(false);
    ssocache::setClockOverride(std::nullopt);
  }
  void SetUp() override {
    if (!platform::dpapi::keyringAvailable()) GTEST_SKIP() << "no kernel keyring here";
  }

  static bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  }
  static Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Every regular file below a folder.
  static std::vector<std::string> filesBelow(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    return files;
  }
  static void writeFile(const std::string& path, const Bytes& bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), mode);
  }

  tests::LogCapture log;  // before the data folder: it points the registry and the log elsewhere
  tests::TempFolder data;
  tests::ScopedEnvironment environment;
  tests::TestKey key;
};

TEST_F(SsoCacheFiles, EachSerialHasANameOfItsOwn) {
  EXPECT_EQ(ssocache::fileName("VK0001"), "564B30303031.bin");
  EXPECT_EQ(ssocache::fileName(""), "");
  EXPECT_EQ(ssocache::fileName(std::string(101, 'A')), "");  // longer than any serial: not cached
  EXPECT_EQ(ssocache::fileName(std::string(100, 'A')).size(), 204u);
  EXPECT_EQ(ssocache::path("../../etc"), ssocache::folder() + "/2E2E2F2E2E2F657463.bin");
  EXPECT_EQ(ssocache::path(""), "");
  EXPECT_EQ(ssocache::folder(), data.path() + "/Velqor/sso_cache");
  // Serials that differ only in characters outside letters, digits and '-' keep two files.
  const std::pair<std::string, std::string> pairs[] = {
      {"AB_12:3-x", "AB123-x"}, {"VK 0001", "VK0001"}, {"VK/0001", "VK0001"}, {"VK0001\xC3\xA9", "VK0001"}};
  for (const auto& [one, other] : pairs) {
    SCOPED_TRACE(one);
    EXPECT_NE(ssocache::fileName(one), ssocache::fileName(other));
    ssocache::save(one, kHash);
    ssocache::save(other, fromHex("FFEEDDCCBBAA99887766554433221100"));
    EXPECT_TRUE(exists(ssocache::path(one)));
    EXPECT_TRUE(exists(ssocache::path(other)));
    EXPECT_EQ(ssocache::load(one), kHash);
    EXPECT_EQ(ssocache::load(other), fromHex("FFEEDDCCBBAA99887766554433221100"));
    EXPECT_TRUE(ssocache::remove(one));
    EXPECT_TRUE(exists(ssocache::path(other)));
    EXPECT_TRUE(ssocache::remove(other));
  }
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

// Saving, loading and deleting make the same folder checks, and none of them touches a file
// through a folder that fails them.
TEST_F(SsoCacheFiles, AFolderThatIsNotPrivateIsNotUsedAtAll) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& cache, const std::string& elsewhere)> spoil;
  };
  const std::vector<Case> cases = {
      {"open to the group", false, [](const std::string& cache, const std::string&) { ::chmod(cache.c_str(), 0770); }},
      {"open to others", false, [](const std::string& cache, const std::string&) { ::chmod(cache.c_str(), 0705); }},
      {"a link to a folder of ours", false,
       [](const std::string& cache, const std::string& elsewhere) {
         ASSERT_EQ(::rename(cache.c_str(), elsewhere.c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), cache.c_str()), 0);
       }},
      {"of another user", true,
       [](const std::string& cache, const std::string&) { ::chown(cache.c_str(), 65534, 65534); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    std::filesystem::remove_all(data.path() + "/Velqor");
    const std::string elsewhere = data.path() + "/elsewhere";
    std::filesystem::remove_all(elsewhere);
    ssocache::save("VK0001", kHash);
    ASSERT_TRUE(exists(ssocache::path("VK0001")));
    c.spoil(ssocache::folder(), elsewhere);
    const std::string file = ssocache::path("VK0001");
    EXPECT_TRUE(ssocache::load("VK0001").empty());
    EXPECT_TRUE(exists(file));  // refused, not deleted through the folder
    EXPECT_FALSE(ssocache::remove("VK0001"));
    EXPECT_TRUE(exists(file));
    ssocache::save("VK0002", kHash);
    EXPECT_FALSE(exists(ssocache::path("VK0002")));
  }
  EXPECT_TRUE(log.contains("SSO cache: cache folder is not private to this user"));
}

// A link that another user placed above the cache folder leads nowhere: with the data folder in a
// folder others may write, a link there to a folder of the user's own is not followed, and the
// first load, a write and a delete leave everything in that folder as it was.
TEST_F(SsoCacheFiles, ALinkAnotherUserPlacedAboveTheCacheLeadsNowhere) {
  struct Case {
    const char* name;
    mode_t sharedMode;
    bool linkIsDataFolder;  // the link stands for the data folder itself, else for its "Velqor"
  };
  const Case cases[] = {
      {"Velqor, in a folder anybody may write", 0777, false},
      {"Velqor, in a sticky folder anybody may write", 01777, false},
      {"the data folder, in a sticky folder anybody may write", 01777, true},
  };
  const std::optional<uid_t> other = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::ScopedEnvironment shared;
    shared.unset("TMPDIR");  // the test's own temporary folder is closed to the other user
    tests::TempFolder place, own;
    ASSERT_EQ(::chmod(place.path().c_str(), c.sharedMode), 0);
    // The user's own folder the link points at, laid out as a data folder or as its "Velqor".
    const std::string velqor = c.linkIsDataFolder ? own.path() + "/Velqor" : own.path();
    if (c.linkIsDataFolder) {
      ASSERT_EQ(::mkdir(velqor.c_str(), 0700), 0);
    }
    ASSERT_EQ(::mkdir((velqor + "/sso_cache").c_str(), 0700), 0);
    writeFile(velqor + "/dpapi.key", Bytes(32, 0x11));
    for (const char* name : {"VK0003.bin", "564B30303031.bin", "notes.bin", "AB12.bin"})
      writeFile(velqor + "/sso_cache/" + name, Bytes(48, 7));
    std::map<std::string, Bytes> before;
    for (const std::string& file : filesBelow(own.path())) before[file] = fileBytes(file);
    const std::string link = place.path() + (c.linkIsDataFolder ? "/data" : "/Velqor");
    ASSERT_EQ(tests::inChild([&] { return ::symlink(own.path().c_str(), link.c_str()) == 0 ? 0 : 1; }, other), 0);
    environment.set("XDG_DATA_HOME", c.linkIsDataFolder ? link : place.path());
    EXPECT_EQ(tests::inChild([] {
                const bool loaded = !ssocache::load("VK0001").empty();
                ssocache::save("VK0002", kHash);
                const bool removed = ssocache::remove("VK0003");
                return loaded || removed ? 1 : 0;
              }),
              0);
    std::map<std::string, Bytes> after;
    for (const std::string& file : filesBelow(own.path())) after[file] = fileBytes(file);
    EXPECT_EQ(after, before) << "nothing outside the user's cache is deleted or written";
  }
}

// A link that only the user or root could have placed, as a home folder reached through a link of
// the system, is followed.
TEST_F(SsoCacheFiles, ALinkOfTheUsersOwnAboveTheCacheIsFollowed) {
  tests::TempFolder place, own;
  const std::string link = place.path() + "/data";
  ASSERT_EQ(::symlink(own.path().c_str(), link.c_str()), 0);
  environment.set("XDG_DATA_HOME", link);
  ssocache::save("VK0001", kHash);
  EXPECT_TRUE(exists(own.path() + "/Velqor/sso_cache/" + ssocache::fileName("VK0001")));
  EXPECT_EQ(ssocache::load("VK0001"), kHash);
  EXPECT_TRUE(ssocache::remove("VK0001"));
  EXPECT_FALSE(exists(own.path() + "/Velqor/sso_cache/" + ssocache::fileName("VK0001")));
}

TEST_F(SsoCacheFiles, ABlobPastTheWindowIsRefusedAndDeletedOnLoad) {
  const int64_t made = 1700000000;
  struct Case {
    const char* name;
    int64_t loadedAt;
    bool opens;
  };
  const Case cases[] = {
      {"at once", made, true},
      {"one second before the end", made + 1799, true},
      {"at the end of the window", made + 1800, false},
      {"a day later", made + 86400, false},
      {"made in the future (clock set back)", made - 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ssocache::setClockOverride(made);
    ssocache::save("VK0001", kHash);
    ssocache::setClockOverride(c.loadedAt);
    EXPECT_EQ(ssocache::load("VK0001"), c.opens ? kHash : Bytes());
    EXPECT_EQ(exists(ssocache::path("VK0001")), c.opens);
  }
  // The creation time is inside the authenticated data: changing it spoils the blob.
  ssocache::setClockOverride(made);
  ssocache::save("VK0001", kHash);
  Bytes blob = fileBytes(ssocache::path("VK0001"));
  blob[4 + 12 + 7] ^= 0x01;
  writeFile(ssocache::path("VK0001"), blob);
  EXPECT_TRUE(ssocache::load("VK0001").empty());
  EXPECT_FALSE(exists(ssocache::path("VK0001")));
}

// The key opens the blob only in this user's processes while it lives: a copy of the files (a
// backup, a disk image) holds neither the PIN hash nor the key.
TEST_F(SsoCacheFiles, NoFileHoldsTheKeyAndARevokedKeyOpensNothing) {
  ssocache::save("VK0001", kHash);
  std::optional<Bytes> keyBytes = key.bytes();
  ASSERT_TRUE(keyBytes);
  std::vector<std::string> files = filesBelow(data.path());
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    const Bytes content = fileBytes(file);
    EXPECT_EQ(std::search(content.begin(), content.end(), keyBytes->begin(), keyBytes->end()), content.end()) << file;
    EXPECT_EQ(std::search(content.begin(), content.end(), kHash.begin(), kHash.end()), content.end()) << file;
  }
  // Copied to another folder of the same user, while the key lives, it is still bound to its token.
  tests::TempFolder copy;
  std::filesystem::copy(data.path(), copy.path(), std::filesystem::copy_options::recursive);
  ASSERT_TRUE(key.revoke());
  EXPECT_TRUE(ssocache::load("VK0001").empty());
  EXPECT_FALSE(exists(ssocache::path("VK0001")));  // a blob that no longer opens is deleted
  environment.set("XDG_DATA_HOME", copy.path());
  EXPECT_TRUE(ssocache::load("VK0001").empty());
}

// Earlier versions kept the key in a file beside the cache and named files after the serial's
// letters and digits: with a copy of that key such files open offline, so a write removes both.
TEST_F(SsoCacheFiles, AWriteRemovesTheKeyFileAndCacheFilesOfEarlierVersions) {
  ssocache::save("VK0002", kHash);
  const std::string keyFile = data.path() + "/Velqor/dpapi.key";
  writeFile(keyFile, Bytes(32, 0x11));
  const std::vector<std::string> earlier = {"VK0001.bin", "AB123-x.bin", "564B3030303.bin", "564b30303031.bin"};
  for (const std::string& name : earlier) writeFile(ssocache::folder() + "/" + name, Bytes(48, 7));
  ssocache::save("VK0001", kHash);
  EXPECT_FALSE(exists(keyFile));
  for (const std::string& name : earlier) EXPECT_FALSE(exists(ssocache::folder() + "/" + name)) << name;
  EXPECT_EQ(ssocache::load("VK0001"), kHash);
  EXPECT_EQ(ssocache::load("VK0002"), kHash);
}

// A program that only reads the cache removes the same on its first load, and cache files of the
// earlier format whose names are those of current files (a serial of capital hex digits kept its
// name) on a load and on a write alike; current files stay. Each run is a process of its own.
TEST_F(SsoCacheFiles, TheFirstLoadRemovesTheKeyFileAndCacheFilesOfEarlierVersions) {
  Bytes earlierBlob = {'V', 'D', 'P', '1'};
  earlierBlob.resize(4 + 12 + 32 + 16, 0x5A);  // magic, nonce, the protected hash, tag
  struct Leftover {
    std::string path;  // below the data folder
    Bytes content;
    bool removed;
  };
  const std::string cache = "Velqor/sso_cache/";
  const std::vector<Leftover> files = {
      {"Velqor/dpapi.key", Bytes(32, 0x11), true},
      {cache + "VK0003.bin", earlierBlob, true},                     // the serial's letters and digits
      {cache + "ABCD1234.bin", earlierBlob, true},                   // the same, for a serial of hex digits
      {cache + ssocache::fileName("VK0004"), earlierBlob, true},     // a current name, the earlier format
      {cache + ssocache::fileName("VK0005"), Bytes(), true},         // a current name, empty
      {cache + "notes.txt", Bytes(8, 1), false},                     // not a cache file at all
  };
  const std::vector<std::string> current = {"VK0001", "VK0002"};
  struct Run {
    const char* name;
    std::function<int()> body;
  };
  const std::vector<Run> runs = {
      {"a load only", [] { return ssocache::load("VK0001") == kHash ? 0 : 1; }},
      {"a load of a token without a file", [] { return ssocache::load("VK0009").empty() ? 0 : 1; }},
      {"a write only", [] { return ssocache::save("VK0002", kHash), 0; }},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    tests::TempFolder runData;  // each run a folder of its own, never swept by this process
    environment.set("XDG_DATA_HOME", runData.path());
    for (const std::string& serial : current) ssocache::save(serial, kHash);
    for (const Leftover& file : files) writeFile(runData.path() + "/" + file.path, file.content);
    EXPECT_EQ(tests::inChild(run.body), 0);
    for (const Leftover& file : files) EXPECT_EQ(exists(runData.path() + "/" + file.path), !file.removed) << file.path;
    for (const std::string& serial : current) EXPECT_TRUE(exists(ssocache::path(serial))) << serial;
    EXPECT_EQ(ssocache::load("VK0001"), kHash);
    EXPECT_EQ(ssocache::load("VK0002"), kHash);
  }
}

// The sweep on load happens once per process; a key file or cache files beside a folder that is
// not the user's private one stay, as everything in such a folder does.
TEST_F(SsoCacheFiles, TheSweepOnLoadIsOncePerProcessAndOnlyInPrivateFolders) {
  ssocache::save("VK0001", kHash);
  const std::string keyFile = data.path() + "/Velqor/dpapi.key";
  const std::string earlier = ssocache::folder() + "/VK0003.bin";
  struct Case {
    const char* name;
    mode_t dataFolderMode, cacheFolderMode;
    bool keyFileRemoved, earlierFileRemoved;
  };
  const std::vector<Case> cases = {
      {"both private", 0700, 0700, true, true},
      {"the data folder open to others", 0755, 0700, false, true},
      {"the cache folder open to the group", 0700, 0750, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(keyFile, Bytes(32, 0x11));
    writeFile(earlier, Bytes(48, 7));
    ::chmod((data.path() + "/Velqor").c_str(), c.dataFolderMode);
    ::chmod(ssocache::folder().c_str(), c.cacheFolderMode);
    EXPECT_EQ(tests::inChild([] {
                ssocache::load("VK0001");
                return 0;
              }),
              0);
    EXPECT_EQ(exists(keyFile), !c.keyFileRemoved);
    EXPECT_EQ(exists(earlier), !c.earlierFileRemoved);
    ::chmod((data.path() + "/Velqor").c_str(), 0700);
    ::chmod(ssocache::folder().c_str(), 0700);
  }
  // In this process: the first load sweeps, a later one does not.
  writeFile(keyFile, Bytes(32, 0x11));
  writeFile(earlier, Bytes(48, 7));
  EXPECT_EQ(ssocache::load("VK0001"), kHash);
  EXPECT_FALSE(exists(keyFile));
  EXPECT_FALSE(exists(earlier));
  writeFile(earlier, Bytes(48, 7));
  EXPECT_EQ(ssocache::load("VK0001"), kHash);
  EXPECT_TRUE(exists(earlier));
}

TEST_F(SsoCacheFiles, WithoutAKernelKeyringTheHashStaysInMemoryOnly) {
  platform::dpapi::setKeyringUnavailableOverride(true);
  ssocache::save("VK0001", kHash);
  ssocache::save("VK0002", kHash);
  EXPECT_TRUE(filesBelow(data.path()).empty());
  EXPECT_FALSE(key.bytes());
  EXPECT_EQ(ssocache::load("VK0001"), kHash);
  const std::string text = log.text();
  const size_t said = text.find("no kernel keyring available");
  ASSERT_NE(said, std::string::npos);
  EXPECT_EQ(text.find("no kernel keyring available", said + 1), std::string::npos);  // said once
  EXPECT_TRUE(ssocache::remove("VK0001"));
  EXPECT_TRUE(ssocache::load("VK0001").empty());
  // The window holds in memory too.
  ssocache::setClockOverride(1700000000);
  ssocache::save("VK0002", kHash);
  ssocache::setClockOverride(1700000000 + 1800);
  EXPECT_TRUE(ssocache::load("VK0002").empty());
}

// What the user sees: the PIN once, then another process of the same user re-verifies silently
// from the cache, while another user's process (with a copy of the files) gets nothing.
TEST_F(SsoCacheFiles, AnotherProcessOfTheUserReadsTheCacheAndAnotherUserDoesNot) {
  struct Case {
    const char* name;
    std::optional<uid_t> writer, reader;
  };
  std::vector<Case> cases = {{"this user", std::nullopt, std::nullopt}};
  if (::geteuid() == 0) {
    cases.push_back({"a test user", 65534, 65534});
    cases.push_back({"another user with a copy", 65534, 65533});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::ScopedEnvironment shared;
    shared.unset("TMPDIR");  // the test's own temporary folder is closed to the test users
    tests::TempFolder place;
    ::chmod(place.path().c_str(), 0711);
    const std::string home = place.path() + "/data";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    if (c.writer) {
      ASSERT_EQ(::chown(home.c_str(), *c.writer, *c.writer), 0);
    }
    environment.set("XDG_DATA_HOME", home);
    auto write = [&] {
      ssocache::save("VK0001", kHash);
      return ssocache::load("VK0001") == kHash ? 0 : 1;
    };
    ASSERT_EQ(tests::inChild(write, c.writer), 0);
    if (c.reader != c.writer) {
      // The reader gets the files as its own, as a copy of a home folder would be.
      const std::string owner = std::to_string(*c.reader) + ":" + std::to_string(*c.reader);
      ASSERT_EQ(::system(("chown -R " + owner + " " + tests::shellQuoted(home)).c_str()), 0);
    }
    const bool sameUser = c.reader == c.writer;
    auto read = [&] { return ssocache::load("VK0001") == (sameUser ? kHash : Bytes()) ? 0 : 1; };
    EXPECT_EQ(tests::inChild(read, c.reader), 0);
    // The test user's key goes with the test.
    EXPECT_EQ(tests::inChild(
                  [&] {
                    key.invalidate();
                    return 0;
                  },
                  c.writer),
              0);
  }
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
