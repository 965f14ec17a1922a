/*
 * Exercises the settings-file reader. findValue is tested over in-memory .reg text; readDword,
 * readString, read and stringSetting are tested over hive files in the folder named by
 * VELQOR_REGISTRY_DIR. Other tests cover how multi-string data converts to and from UTF-16 texts,
 * and whether a changed file is read again. Notices about skipped keys and unreadable lines reach
 * keepTold through setNoticeSink and collect in g_told. Each table-driven case clears g_told,
 * reads twice, and expects at most one notice line, so a file is reported once however often it is
 * read. The tests that set the registry folder variable unset it at their end.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry_writer.h"
#include "tests/support/RegExport.h"
#include "tests/support/TempFolder.h"

using platform::registry::findValue;
using platform::registry::Hive;
using platform::registry::ValueType;

namespace {

// Two keys both hold logLevel, so a lookup has to pick the right key. Name escapes a quote and a
// backslash, Blob is hex bytes, and Broken is dword data that is not hex.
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
  // Key and value names match regardless of case. A dword comes back as four little-endian bytes:
  // 3 gives {3, 0, 0, 0}.
  auto level = findValue(kSample, Hive::LocalMachine, "software\\brelvane scanworks\\velqor", "LOGLEVEL");
  ASSERT_TRUE(level);
  EXPECT_EQ(level->type, ValueType::Dword);
  EXPECT_EQ(level->data, (std::vector<uint8_t>{3, 0, 0, 0}));

  auto name = findValue(kSample, Hive::LocalMachine, "Software\\Brelvane Scanworks\\Velqor", "Name");
  ASSERT_TRUE(name);
  EXPECT_EQ(platform::registry::textOf(*name), u"quoted \"text\" and \\ slash");

  auto blob = findValue(kSample, Hive::LocalMachine, "Software\\Brelvane Scanworks\\Velqor", "Blob");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->type, ValueType::Binary);
  // hex:ff,00,7f becomes exactly those three bytes, typed Binary.
  EXPECT_EQ(blob->data, (std::vector<uint8_t>{0xff, 0x00, 0x7f}));
}

// A missing value, a missing key, data that cannot be parsed and empty text all give an empty
// optional rather than an error.
TEST(RegistryText, AbsentOrMalformedValuesAreMissing) {
  EXPECT_FALSE(findValue(kSample, Hive::LocalMachine, "Software\\Brelvane Scanworks\\Velqor", "missing"));
  EXPECT_FALSE(findValue(kSample, Hive::LocalMachine, "Software\\Nowhere", "logLevel"));
  EXPECT_FALSE(findValue(kSample, Hive::LocalMachine, "Software\\Brelvane Scanworks\\Velqor", "Broken"));
  EXPECT_FALSE(findValue("", Hive::LocalMachine, "Software", "x"));
}

// The lines the reader tells, as the logging facility would receive them.
std::vector<std::string> g_told;
// Keeps every notice in arrival order, so a test can compare the whole list, including how many
// lines were told.
void keepTold(const std::string& line) { g_told.push_back(line); }

// An ASCII text as a registry editor saves it by default: UTF-16LE after its byte order mark.
std::string utf16(const std::string& ascii) {
  // FF FE is the UTF-16LE byte order mark; each ASCII character then becomes itself followed by a
  // zero byte.
  std::string text = "\xFF\xFE";
  // Brace initialization picks the two-character list constructor, so the zero byte is kept as a
  // second character.
  for (char c : ascii) text += std::string{c, '\0'};
  return text;
}

// Settings files as written by hand and as a registry editor exports them: the value read from the
// file, or the one line told about what the reader skipped, however often the value is read.
TEST(RegistryFiles, ExportedFilesAreReadAndOtherHivesKeysToldOnce) {
  const std::string level = "\"logLevel\"=dword:00000003\n";
  // A key without a hive prefix is read in the file's own hive. A matching prefix is accepted in
  // any letter case. A key of another hive is skipped and reported against the file's hive. A
  // UTF-16 file is not read at all.
  const struct {
    const char* what;
    Hive hive;
    std::string text;
    std::optional<uint32_t> read;
    std::string told;  // after the file's path; empty when nothing is told
  } cases[] = {
      {"key without hive", Hive::LocalMachine, "[Software\\Brelvane Scanworks\\Velqor]\n" + level, 3u, ""},
      {"machine key with its hive", Hive::LocalMachine,
       "[HKEY_LOCAL_MACHINE\\Software\\Brelvane Scanworks\\Velqor]\n" + level, 3u, ""},
      {"user key with its hive", Hive::CurrentUser,
       "[hkey_current_user\\Software\\Brelvane Scanworks\\Velqor]\n" + level, 3u, ""},
      {"export with byte order mark, header and CR LF", Hive::LocalMachine,
       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Brelvane Scanworks\\Velqor]\r\n\"logLevel\"=dword:00000003\r\n\r\n",
       3u, ""},
      {"user key in the machine's file", Hive::LocalMachine,
       "[HKEY_CURRENT_USER\\Software\\Brelvane Scanworks\\Velqor]\n" + level, std::nullopt,
       ": line 1: key [HKEY_CURRENT_USER\\Software\\Brelvane Scanworks\\Velqor] skipped, the file holds HKEY_LOCAL_MACHINE"},
      {"classes key in the user's file", Hive::CurrentUser,
       "[HKEY_CLASSES_ROOT\\Software\\Brelvane Scanworks\\Velqor]\n" + level, std::nullopt,
       ": line 1: key [HKEY_CLASSES_ROOT\\Software\\Brelvane Scanworks\\Velqor] skipped, the file holds HKEY_CURRENT_USER"},
      {"UTF-16 export", Hive::LocalMachine,
       utf16("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Brelvane Scanworks\\Velqor]\r\n" +
             level),
       std::nullopt, " not read: it is UTF-16 text; save it as UTF-8"},
  };
  // Installed before the loop and removed after it, so notices from other tests never land in
  // g_told.
  platform::registry::setNoticeSink(keepTold);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tests::TempFolder folder;
    // Each case gets a fresh folder, so hiveFile names a new file and nothing written by an
    // earlier case is seen.
    setenv("VELQOR_REGISTRY_DIR", folder.path().c_str(), 1);
    const std::string file = platform::registry::hiveFile(c.hive);
    // Binary mode writes the BOM and CR LF bytes exactly as given in the case.
    std::ofstream(file, std::ios::binary) << c.text;
    g_told.clear();
    // Both reads must give the same value, and g_told below must still hold at most one line after
    // two reads.
    for (int reading = 0; reading < 2; ++reading) {
      EXPECT_EQ(platform::registry::readDword(c.hive, platform::registry::kVelqorKey, "logLevel"), c.read);
    }
    std::vector<std::string> expected;
    // A notice is "Settings file ", the file's full path, then the case's text.
    if (!c.told.empty()) expected.push_back("Settings file " + file + c.told);
    EXPECT_EQ(g_told, expected);
  }
  platform::registry::setNoticeSink(nullptr);
  unsetenv("VELQOR_REGISTRY_DIR");
}

// Settings files as a registry editor writes them, and files with parts that cannot be read: the
// value read, or one line naming the file, the first line not read and how many were skipped,
// however often the file is read.
TEST(RegistryFiles, ExportedFormsAreReadAndWhatCannotBeReadIsToldInOneLine) {
  using platform::registry::Value;
  const std::string key = "[HKEY_LOCAL_MACHINE\\Software\\Brelvane Scanworks\\Velqor]";
  const std::string header = "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n";
  const std::vector<std::u16string> texts = {u"First Key Storage Provider", u"Second Key Storage Provider",
                                              u"Third Key Storage Provider"};
  // The exported hex(7) text must read back to exactly this encoding of the three texts.
  const Value list = platform::registry::multiStringValue(texts);
  const std::vector<std::u16string> scripts = {u"\u03A9mega Key Storage Provider", u"\u4E2D\u6587 KSP"};
  const Value level{ValueType::Dword, {3, 0, 0, 0}};
  // The same characters as an ExpandString, so a match on data alone would not be enough; the type
  // is compared too.
  const Value path = platform::registry::textValue(u"%SystemRoot%\\System32", ValueType::ExpandString);
  std::string otherHives;
  // Three hundred CURRENT_USER keys in the machine's file: the notice names only the first one and
  // gives the total of 300. Their "x"="y" values are not counted as lines not read.
  for (int i = 0; i < 300; ++i) otherHives += "[HKEY_CURRENT_USER\\Software\\Other" + std::to_string(i) + "]\n\"x\"=\"y\"\n";
  // The told line names the first problem only; an "in all" count is added when more than one key
  // or line was skipped. For example, "keys and lines" counts 1 key of HKEY_USERS and 2 lines: the
  // unquoted logLevel=3 and hex:1g. Other cases show that a key line ends a cut-short wrapped
  // value, and that an unended quote does not swallow the next line, so logLevel is still read
  // after both. The junk line is built with length 10 so its leading zero byte is kept.
  const struct {
    const char* what;
    std::string text;
    const char* name;             // the value read
    std::optional<Value> read;
    std::string told;             // after "Settings file <path>"; empty when nothing is told
  } cases[] = {
      {"a wrapped hex(7) list, CR LF",
       header + key + "\r\n" + tests::exportedList("Providers", texts, "\r\n") + "\r\n\r\n", "Providers", list, ""},
      {"a wrapped list, LF, blanks after the '\\'", key + "\n\"Providers\"=hex(7):46,00,\\  \n\t 00,00,00,00\n",
       "Providers", platform::registry::multiStringValue({u"F"}), ""},
      {"a list of texts beyond Latin-1", key + "\n" + tests::exportedList("Providers", scripts, "\n") + "\n",
       "Providers", platform::registry::multiStringValue(scripts), ""},
      {"an expandable text, wrapped", header + key + "\r\n" +
       tests::exportedHex("\"Path\"=hex(2):", std::vector<uint8_t>(path.data), "\r\n") + "\r\n", "Path", path, ""},
      {"a 64-bit number", key + "\n\"Big\"=hex(b):01,00,00,00,00,00,00,80\n", "Big",
       Value{ValueType::Qword, {1, 0, 0, 0, 0, 0, 0, 0x80}}, ""},
      {"a value of type 0 and one of type 0x10", key + "\n\"None\"=hex(0):\n\"Other\"=HEX(10):01\n", "Other",
       Value{static_cast<ValueType>(0x10), {1}}, ""},
      {"a text beyond Latin-1", key + "\n\"Name\"=\"\xCE\xA9mega \xE4\xB8\xAD\xE6\x96\x87\"\n", "Name",
       platform::registry::textValue(u"\u03A9mega \u4E2D\u6587"), ""},
      {"a text that is not UTF-8", key + "\n\"Name\"=\"\xE9t\xE9\"\n", "Name", std::nullopt,
       ": line 2 not read: a value whose data cannot be read"},
      {"a byte order mark before a key, no header", "\xEF\xBB\xBF" + key + "\n\"logLevel\"=dword:00000003\n", "logLevel",
       level, ""},
      {"a byte order mark before a comment", "\xEF\xBB\xBF; settings\n" + key + "\n\"logLevel\"=dword:00000003\n",
       "logLevel", level, ""},
      {"an empty file", "", "logLevel", std::nullopt, ""},
      {"a line without '='", key + "\n\"logLevel\" dword:00000003\n", "logLevel", std::nullopt,
       ": line 2 not read: a value without '='"},
      {"a key without ']'", "[Software\\Brelvane Scanworks\\Velqor\n\"logLevel\"=dword:00000003\n", "logLevel",
       std::nullopt, ": line 1 not read: a key without its closing ']'"},
      {"a wrapped value cut short at the end", key + "\n\"logLevel\"=dword:00000003\n\"Providers\"=hex(7):46,00,\\\n",
       "Providers", std::nullopt, ": line 3 not read: a wrapped value whose last line is missing"},
      {"a wrapped value cut short by a key", key + "\n\"Providers\"=hex(7):46,00,\\\n" + key + "\n\"logLevel\"=dword:3\n",
       "logLevel", level, ": line 2 not read: a wrapped value whose last line is missing"},
      {"a text cut short", key + "\n\"Name\"=\"unended\n\"logLevel\"=dword:00000003\n", "logLevel", level,
       ": line 2 not read: a value whose data cannot be read"},
      {"unbalanced quotes in a name", key + "\n\"logLevel=dword:00000003\n", "logLevel", std::nullopt,
       ": line 2 not read: a value name without its closing quote"},
      {"binary junk", key + "\n\"logLevel\"=dword:00000003\n" + std::string("\x00\x01\xFF junk\x7F\n", 10), "logLevel",
       level, ": line 3 not read: neither a key, a value nor a comment"},
      {"a value outside any key", "\"logLevel\"=dword:00000003\n", "logLevel", std::nullopt,
       ": line 1 not read: a value outside any key"},
      {"300 keys of another hive", otherHives + key + "\n\"logLevel\"=dword:00000003\n", "logLevel", level,
       ": line 1: key [HKEY_CURRENT_USER\\Software\\Other0] skipped, the file holds HKEY_LOCAL_MACHINE; in all 300 "
       "keys of other hives skipped"},
      {"keys and lines", key + "\nlogLevel=3\n[HKEY_USERS\\X]\n\"a\"=\"b\"\n" + key + "\n\"x\"=hex:1g\n", "logLevel",
       std::nullopt,
       ": line 2 not read: neither a key, a value nor a comment; in all 1 key of another hive skipped and 2 lines not "
       "read"},
  };
  platform::registry::setNoticeSink(keepTold);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tests::TempFolder folder;
    setenv("VELQOR_REGISTRY_DIR", folder.path().c_str(), 1);
    const std::string file = platform::registry::hiveFile(Hive::LocalMachine);
    std::ofstream(file, std::ios::binary) << c.text;
    g_told.clear();
    for (int reading = 0; reading < 2; ++reading) {
      // read returns type and data together; the checks compare both whenever a value is expected
      // and found.
      std::optional<Value> read = platform::registry::read(Hive::LocalMachine, platform::registry::kVelqorKey, c.name);
      EXPECT_EQ(read.has_value(), c.read.has_value());
      if (read && c.read) {
        EXPECT_EQ(read->type, c.read->type);
        EXPECT_EQ(read->data, c.read->data);
      }
    }
    std::vector<std::string> expected;
    if (!c.told.empty()) expected.push_back("Settings file " + file + c.told);
    EXPECT_EQ(g_told, expected);
  }
  platform::registry::setNoticeSink(nullptr);
  unsetenv("VELQOR_REGISTRY_DIR");
}

// A list's texts as the registry keeps them: UTF-16 units whatever they are, an empty text inside
// the list kept, a list or last text without its zero unit read all the same; written back, a
// list gives the bytes it was read from.
TEST(RegistryValues, ListsKeepEveryTextAsItIs) {
  using platform::registry::multiStrings;
  using platform::registry::Value;
  using Texts = std::vector<std::u16string>;
  // multiStrings splits the UTF-16LE data at each zero unit, and an extra zero unit ends the list.
  // {'A',0,0,0,'B',0,0,0,0,0} gives "A" and "B"; {0,0} is an empty list. Missing terminators are
  // tolerated, but an odd byte count gives no list at all.
  const struct {
    const char* what;
    std::vector<uint8_t> data;
    std::optional<Texts> texts;
    bool writtenBack;  // multiStringValue gives the data back
  } cases[] = {
      {"two texts", {'A', 0, 0, 0, 'B', 0, 0, 0, 0, 0}, Texts{u"A", u"B"}, true},
      {"beyond Latin-1", {0xA9, 0x03, 0x2D, 0x4E, 0, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0, 0, 0},
       Texts{u"\u03A9\u4E2D", u"\U0001F600"}, true},
      {"a lone surrogate", {0x00, 0xD8, 0, 0, 0, 0}, Texts{u"\xD800"}, true},
      {"an empty text inside", {'A', 0, 0, 0, 0, 0, 'B', 0, 0, 0, 0, 0}, Texts{u"A", u"", u"B"}, true},
      {"one empty text", {0, 0, 0, 0}, Texts{u""}, true},
      {"no text", {0, 0}, Texts{}, true},
      {"no data", {}, Texts{}, false},
      {"without the list's zero unit", {'A', 0, 0, 0}, Texts{u"A"}, false},
      {"without any zero unit", {'A', 0, 0, 0, 'B', 0}, Texts{u"A", u"B"}, false},
      {"an odd size", {'A', 0, 0, 0, 0}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Value value{ValueType::MultiString, c.data};
    // Surrogates are kept as bare units without pairing checks, so a lone one survives as a
    // one-unit text.
    EXPECT_EQ(multiStrings(value), c.texts);
    if (c.writtenBack) {
      // Only well-formed data round-trips; the cases without terminators or data are excluded
      // because the written list would add the zero units.
      EXPECT_EQ(platform::registry::multiStringValue(*c.texts).data, c.data);
    }
  }
}

// A quoted text is read as UTF-16 and given back in the UTF-8 it was written in.
TEST(RegistryValues, TextsAreHeldAsUtf16) {
  // Path is hex(2) data 25,00,41,00,00,00, read as the text "%A"; the trailing zero unit is not
  // part of the text.
  const std::string file =
      "[K]\n\"Name\"=\"\xCE\xA9mega \xE4\xB8\xAD\xE6\x96\x87\"\n\"Path\"=hex(2):25,00,41,00,00,00\n";
  auto name = findValue(file, Hive::LocalMachine, "K", "Name");
  ASSERT_TRUE(name);
  EXPECT_EQ(platform::registry::textOf(*name), u"\u03A9mega \u4E2D\u6587");
  auto path = findValue(file, Hive::LocalMachine, "K", "Path");
  ASSERT_TRUE(path);
  EXPECT_EQ(platform::registry::textOf(*path), u"%A");
  tests::TempFolder folder;
  // The file is written straight to HKLM.reg, the name hiveFile uses inside the registry folder.
  std::ofstream(folder.path() + "/HKLM.reg") << file;
  setenv("VELQOR_REGISTRY_DIR", folder.path().c_str(), 1);
  // readString gives the text back as UTF-8 bytes, identical to those in the file.
  EXPECT_EQ(platform::registry::readString(Hive::LocalMachine, "K", "Name"), "\xCE\xA9mega \xE4\xB8\xAD\xE6\x96\x87");
  // readString accepts only plain String values, so the ExpandString Path gives nothing.
  EXPECT_FALSE(platform::registry::readString(Hive::LocalMachine, "K", "Path")) << "an expandable text is no String";
  unsetenv("VELQOR_REGISTRY_DIR");
}

// One folder holds both hive files, HKLM.reg and HKCU.reg, each read only for its own hive.
TEST(RegistryFiles, EnvironmentFolderHoldsBothHives) {
  tests::TempFolder folder;
  std::ofstream(folder.path() + "/HKLM.reg") << "[Software\\Brelvane Scanworks\\Velqor]\n\"logLevel\"=dword:2\n";
  std::ofstream(folder.path() + "/HKCU.reg") << "[Software\\X]\n\"s\"=\"user\"\n";
  setenv("VELQOR_REGISTRY_DIR", folder.path().c_str(), 1);

  EXPECT_EQ(platform::registry::readDword(Hive::LocalMachine, platform::registry::kVelqorKey, "logLevel"), 2u);
  EXPECT_EQ(platform::registry::readString(Hive::CurrentUser, "Software\\X", "s"), "user");
  // The types must match: a dword read through readString gives nothing.
  EXPECT_FALSE(platform::registry::readString(Hive::LocalMachine, platform::registry::kVelqorKey, "logLevel"));
  // The fallback is returned when the value does not exist.
  EXPECT_EQ(platform::registry::stringSetting(Hive::CurrentUser, "Software\\X", "absent", "fallback"), "fallback");
  unsetenv("VELQOR_REGISTRY_DIR");
}

}  // namespace

namespace {

// Sets a file's modification time `secondsAgo` into the past.
void age(const std::string& path, int secondsAgo) {
  // Both the access time (times[0]) and the modification time (times[1]) are set to now minus
  // secondsAgo, e.g. 60 puts the stamp a minute back.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The file is rewritten between reads in ways a size or coarse time check could miss, and each new
// content must be returned.
TEST(RegistryFiles, EveryChangeOfTheFileIsSeen) {
  tests::TempFolder folder;
  const std::string file = folder.path() + "/HKLM.reg";
  // Each write replaces the whole file; "dword:1" and "dword:3" have the same length.
  auto write = [&](int level) {
    std::ofstream(file) << "[Software\\Brelvane Scanworks\\Velqor]\n\"logLevel\"=dword:" << level << "\n";
  };
  setenv("VELQOR_REGISTRY_DIR", folder.path().c_str(), 1);
  auto level = [] { return platform::registry::readDword(Hive::LocalMachine, platform::registry::kVelqorKey, "logLevel"); };

  write(1);
  EXPECT_EQ(level(), 1u);
  write(3);  // same size, same coarse time stamp: still seen
  EXPECT_EQ(level(), 3u);

  // A minute-old stamp makes the file look settled; the next two reads must still give 3.
  age(file, 60);
  EXPECT_EQ(level(), 3u);
  EXPECT_EQ(level(), 3u) << "served again from the settled file";
  write(2);
  age(file, 30);  // an older-looking but different stamp
  EXPECT_EQ(level(), 2u);
  std::remove(file.c_str());
  // Once the file is removed, the value is gone rather than served from an earlier read.
  EXPECT_FALSE(level());
  unsetenv("VELQOR_REGISTRY_DIR");
}

}  // namespace
