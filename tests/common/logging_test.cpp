/*
 * Checks the logging functions: the line format, how the logLevel setting decides which lines are
 * written, the private folders and day's file created on first use, the refusal to write through
 * symbolic links, the fallback to standard error, and whole lines under concurrent writers.
 * LogFixture supplies a temporary base folder and settings folder along with helpers such as
 * setMachineValues, todayFile and logText. Each test writes lines and then reads the day's file
 * back.
 */
#include "common/Logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/LogFixture.h"

namespace {

using LoggingTest = tests::LogFixture;

size_t countOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  // The search restarts one character past each match, so overlaps count: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// "DD/MM::hh:mm:ss:mmm-> " with today's local day and month.
bool hasTimeStampShape(const std::string& line) {
  // 22 is the length of the shape below, the minimum for a stamped line.
  if (line.size() < 22) return false;
  const std::string shape = "dd/dd::dd:dd:dd:ddd-> ";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char dayMonth[32];  // room for any two ints, so the compiler sees no truncation
  std::snprintf(dayMonth, sizeof dayMonth, "%02d/%02d", local.tm_mday, local.tm_mon + 1);
  // Only day and month are compared against the clock; the time fields just have to be digits.
  return line.compare(0, 5, dayMonth) == 0;
}

TEST_F(LoggingTest, LineFormatOfErrorsAndDebugMessages) {
  setMachineValues("\"logLevel\"=dword:00000003\n");
  logError("disk on fire");
  logDebug("multi\nline");
  std::string text = logText();

  size_t firstEnd = text.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  std::string first = text.substr(0, firstEnd + 1);
  EXPECT_TRUE(hasTimeStampShape(first)) << first;
  // After the 22-character stamp comes "->", then the level name and "::=>".
  EXPECT_EQ(first.substr(22), "->ERROR ::=>disk on fire\n");

  std::string rest = text.substr(firstEnd + 1);
  EXPECT_TRUE(hasTimeStampShape(rest)) << rest;
  // A line feed inside the message stays: the line goes on without a time stamp.
  EXPECT_EQ(rest.substr(22), "->DEBUG ::=>multi\nline\n");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// The level is the first byte of the data read as a signed char, so 0x100 gives 0, 0xff gives -1,
// 0x80 gives -128 and 0x103 gives 3. The values 7, 0x7f and the character '3' (51) give the
// default 2, as do 33 bytes of data. Errors appear at levels 2 and 3; debug lines appear only at
// 3.
TEST_F(LoggingTest, LevelTableThroughTheRegistry) {
  struct Case {
    const char* valueLine;  // nullptr: no logLevel value at all
    int level;
    bool errors, debug;
  } cases[] = {
      {nullptr, 2, true, false},
      {"\"logLevel\"=dword:00000003", 3, true, true},
      {"\"logLevel\"=dword:00000002", 2, true, false},
      {"\"logLevel\"=dword:00000001", 1, false, false},
      {"\"logLevel\"=dword:00000000", 0, false, false},
      {"\"logLevel\"=dword:00000007", 2, true, false},
      {"\"logLevel\"=dword:0000007f", 2, true, false},
      {"\"logLevel\"=dword:00000100", 0, false, false},  // first byte 0
      {"\"logLevel\"=dword:000000ff", -1, false, false},  // first byte read as -1
      {"\"logLevel\"=dword:00000080", -128, false, false},
      {"\"logLevel\"=dword:00000103", 3, true, true},
      {"\"logLevel\"=\"3\"", 2, true, false},  // the character '3' is 51
      {"\"logLevel\"=hex:03", 3, true, true},
      {"\"logLevel\"=hex:", 0, false, false},  // empty data reads as a zero byte
      {"\"logLevel\"=hex:03,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,"
       "00,00",
       3, true, true},  // 32 bytes still fit
      {"\"logLevel\"=hex:03,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,"
       "00,00,00",
       2, true, false},  // 33 bytes do not
  };
  for (const Case& c : cases) {
    const std::string label = c.valueLine ? c.valueLine : "(none)";
    setMachineValues(c.valueLine ? std::string(c.valueLine) + "\n" : "");
    EXPECT_EQ(getLogLevel(), c.level) << label;
    ::unlink(todayFile().c_str());
    logError("error line");
    logDebug("debug line");
    std::string text = logText();
    EXPECT_EQ(countOf(text, "ERROR ::=>error line\n"), c.errors ? 1u : 0u) << label;
    EXPECT_EQ(countOf(text, "DEBUG ::=>debug line\n"), c.debug ? 1u : 0u) << label;
  }
}

// The level's own file as a registry editor exports it, with a key of another hive: the level is
// read, and the skipped key is in the error log once, however many lines and readings follow.
TEST_F(LoggingTest, KeyOfAnotherHiveInTheSettingsIsLoggedOnce) {
  // CRLF endings, a header line, and a key from another hive placed before the right one: the
  // level 3 is still found.
  std::ofstream(registry_.path() + "/HKLM.reg")
      << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Brelvane Scanworks\\Velqor]\r\n\"logLevel\"=dword:00000003\r\n";
  // Two readings log the skipped key only once, while each reading's debug line is written.
  for (int reading = 0; reading < 2; ++reading) {
    refreshLogLevel();
    EXPECT_EQ(getLogLevel(), 3);
    logDebug("after the reading");
  }
  const std::string text = logText();
  EXPECT_EQ(countOf(text, "ERROR ::=>Settings file " + registry_.path() +
                              "/HKLM.reg: line 3: key [HKEY_CURRENT_USER\\Software\\Other] skipped"),
            1u)
      << text;
  EXPECT_EQ(countOf(text, "DEBUG ::=>after the reading\n"), 2u) << text;
}

// Folders are created 0700 and the file 0600; the process name comes from the test binary.
TEST_F(LoggingTest, FirstMessageCreatesPrivateFoldersAndFile) {
  ASSERT_FALSE(isDirectory(makerFolder().c_str()));
  EXPECT_EQ(getProcessName(), "test_common");
  logError("first");

  struct stat info {};
  ASSERT_EQ(::lstat(makerFolder().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(processFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(todayFile().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(countOf(logText(), "first\n"), 1u);
}

TEST_F(LoggingTest, NoSymbolicLinkIsFollowed) {
  tests::TempFolder elsewhere;
  const std::string victim = elsewhere.path() + "/victim";
  std::ofstream(victim) << "untouched";

  // The day's file planted as a link to another file.
  ASSERT_TRUE(::mkdir(makerFolder().c_str(), 0700) == 0 && ::mkdir(processFolder().c_str(), 0700) == 0);
  // With the day's file planted as a link, the write is refused with a single message on standard
  // error and the target keeps its content.
  ASSERT_EQ(::symlink(victim.c_str(), todayFile().c_str()), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logError("must not land");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nUnable to write log");
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "untouched");

  // The process folder planted as a link to another folder.
  ::unlink(todayFile().c_str());
  ::rmdir(processFolder().c_str());
  // The same refusal when the process folder itself is a link.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), processFolder().c_str()), 0);
  testing::internal::CaptureStderr();
  logError("must not land either");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nUnable to write log");
  // Nothing is created inside the folder the link points to.
  EXPECT_FALSE(isDirectory((elsewhere.path() + "/" + tests::LogFixture::todayFileName()).c_str()));
  struct stat info {};
  EXPECT_NE(::lstat((elsewhere.path() + "/" + tests::LogFixture::todayFileName()).c_str(), &info), 0);
}

TEST_F(LoggingTest, FailuresGoToStandardErrorOnly) {
  // The base folder follows TMPDIR, so a missing folder makes the base-path lookup fail; nothing
  // is created under the root instead.
  environment_.set("TMPDIR", temp_.path() + "/does-not-exist");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logError("lost");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nUnable to getLogBaseFolderPath");
  EXPECT_FALSE(isDirectory("/Brelvane Scanworks"));
}

// 8 threads × 200 lines = 1600 lines with 300-byte payloads; each line must parse whole, stamp to
// payload. writeLog level 2 writes the ERROR prefix.
TEST_F(LoggingTest, ConcurrentWritersNeverInterleaveLines) {
  const int threads = 8;
  const int linesEach = 200;
  const std::string payload(300, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < linesEach; ++i) writeLog(2, "T" + std::to_string(t) + ":" + payload);
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::string text = logText();
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    ASSERT_TRUE(hasTimeStampShape(line)) << line;
    ASSERT_EQ(line.substr(22, 12), "->ERROR ::=>");
    ASSERT_EQ(line.substr(line.size() - payload.size()), payload);
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(threads * linesEach));
}

TEST_F(LoggingTest, FolderHelpers) {
  char small[4];
  std::memset(small, 'z', sizeof small);
  // Four bytes cannot hold the path: -1, with an empty string left instead of a partial path.
  EXPECT_EQ(getLogBaseFolderPath(small, sizeof small), -1);  // the folder does not fit
  EXPECT_EQ(small[0], '\0');
  char buffer[1024];
  ASSERT_EQ(getLogBaseFolderPath(buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), temp_.path());

  const std::string nested = temp_.path() + "/a/b/c";
  // A trailing slash is accepted, and all three missing levels are created.
  EXPECT_NE(createLogFolder((nested + "/").c_str()), -1);
  EXPECT_TRUE(isDirectory(nested.c_str()));
  // An existing folder gives 0, not an error.
  EXPECT_EQ(makeDirectory(nested.c_str()), 0);  // exists already
  // Null input gives -1 and false rather than a crash.
  EXPECT_EQ(createLogFolder(nullptr), -1);
  EXPECT_FALSE(isDirectory(nullptr));
  EXPECT_FALSE(isDirectory((temp_.path() + "/absent").c_str()));
}

}  // namespace
