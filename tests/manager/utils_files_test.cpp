// The Utils members the token manager adds: user name, trimming, whole-file reads.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/Utils.h"
#include "tests/support/TempFolder.h"

namespace {

// Each case pairs an input with its expected result. The last case shows that tabs between other
// characters stay and only those at the ends are removed. An all-whitespace or empty input gives
// "".
TEST(UtilsFiles, TrimRemovesTheSixWhitespaceCharactersAtBothEnds) {
  Utils utils;
  struct Case {
    std::string in, out;
  } cases[] = {{" \t\n\r\f\vabc d\v\f\r\n\t ", "abc d"}, {"abc", "abc"}, {"  ", ""}, {"", ""}, {"\ta\tb\t", "a\tb"}};
  for (Case& c : cases) EXPECT_EQ(utils.trim(c.in), c.out);
}

TEST(UtilsFiles, ReadFileTakesSmallRegularFilesOnly) {
  Utils utils;
  tests::TempFolder folder;
  std::string small = folder.path() + "/small.bin";
  // The file holds three bytes with a zero byte in the middle, so a read that stopped at the first
  // zero byte would fail this comparison.
  std::ofstream(small, std::ios::binary) << std::string("a\0b", 3);
  EXPECT_EQ(utils.readFile(small), (std::vector<unsigned char>{'a', 0, 'b'}));
  std::string large = folder.path() + "/large.bin";
  // The limit is inclusive: 1<<20 = 1048576 bytes is read in full below, while one byte more gives
  // an empty result rather than a truncated one.
  std::ofstream(large, std::ios::binary) << std::string((1 << 20) + 1, 'x');
  EXPECT_TRUE(utils.readFile(large).empty());
  std::string limit = folder.path() + "/limit.bin";
  std::ofstream(limit, std::ios::binary) << std::string(1 << 20, 'x');
  EXPECT_EQ(utils.readFile(limit).size(), static_cast<size_t>(1 << 20));
  // A folder, a missing path and the character device /dev/zero each give an empty result like the
  // oversized file.
  EXPECT_TRUE(utils.readFile(folder.path()).empty());
  EXPECT_TRUE(utils.readFile(folder.path() + "/missing").empty());
  EXPECT_TRUE(utils.readFile("/dev/zero").empty());
  // A named pipe nobody writes to is refused at once instead of waiting for a writer.
  std::string pipe = folder.path() + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_TRUE(utils.readFile(pipe).empty());
}

TEST(UtilsFiles, UserNameIsTheLoginOfTheEffectiveUser) {
  Utils utils;
  // The expected name comes from the password entry of the effective user id, not the real one.
  struct passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(utils.getUserName(), entry->pw_name);
}

}  // namespace
