// Self-registration in a fixture hive folder: the keys written, registering twice, unregistering,
// other values and the file's mode kept, scripted failures of the platform's functions.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/Logging.h"
#include "platform/provider_registration.h"
#include "platform/registry.h"
#include "platform/registry_writer.h"
#include "provider/Registration.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RegExport.h"

namespace {

namespace reg = platform::registry;
namespace pr = platform::provider_registration;

// The narrow provider name from which pr::providerKey builds the key that registration writes;
// kProviderName is the text expected in the context list.
const std::string kProvider = "Velqor Cryptographic Provider CSP";
const std::u16string kProviderName = provider::kProviderDisplayName;

// Each test starts from a machine hive file with mode 0640. It holds a comment, a settings key
// with logLevel 3 and a context list naming only "Other KSP", so each test can check what
// registration keeps.
class RegistrationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(hive()) << "; machine settings\n"
                             "[Software\\Brelvane Scanworks\\Velqor]\n"
                             "\"logLevel\"=dword:00000003\n"
                             "\n"
                             "[" << listKey() << "]\n"
                          << tests::exportedList("Providers", {u"Other KSP"}, "\n") << "\n";
    ::chmod(hive().c_str(), 0640);
  }
  // The installed functions are cleared after each test, because tests install pointers to
  // RegistrationFunctions objects that live on their own stack.
  void TearDown() override { provider::setRegistrationFunctions(nullptr); }

  std::string hive() const { return reg::hiveFile(reg::Hive::LocalMachine); }
  // The list key is built from the same table, interface and function arguments that the add and
  // remove calls in these tests pass.
  static std::string listKey() { return pr::contextFunctionKey(1, "", 0x00010001, "KEY_STORAGE"); }
  // A missing value, or one that is not a readable list, reads as an empty list.
  std::vector<std::u16string> contextList() const {
    auto value = reg::read(reg::Hive::LocalMachine, listKey(), "Providers");
    auto list = value ? reg::multiStrings(*value) : std::nullopt;
    return list ? *list : std::vector<std::u16string>{};
  }
  std::string text() const {
    std::ifstream in(hive());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  tests::LogCapture log;  // points the registry at a fresh folder
};

// Registering twice must leave one provider key and one list entry, placed after the names already
// there. It must also keep the settings value, the comment and the file's mode.
TEST_F(RegistrationFixture, RegisteringTwiceLeavesOneRegistrationAndKeepsTheRest) {
  ASSERT_EQ(provider::registerServer(), 0);
  ASSERT_EQ(provider::registerServer(), 0);
  const std::string key = pr::providerKey(kProvider);
  EXPECT_EQ(reg::readString(reg::Hive::LocalMachine, key, "Image"), "VelqorCSP.dll");
  EXPECT_EQ(reg::readDword(reg::Hive::LocalMachine, key, "Interface"), 0x00010001u);
  EXPECT_EQ(reg::readDword(reg::Hive::LocalMachine, key, "Flags"), 1u);
  auto functions = reg::read(reg::Hive::LocalMachine, key, "Functions");
  ASSERT_TRUE(functions);
  EXPECT_EQ(reg::multiStrings(*functions), std::vector<std::u16string>{u"KEY_STORAGE"});
  EXPECT_EQ(contextList(), (std::vector<std::u16string>{u"Other KSP", kProviderName})) << "ours last, once";
  EXPECT_EQ(reg::readDword(reg::Hive::LocalMachine, reg::kVelqorKey, "logLevel"), 3u);
  EXPECT_NE(text().find("; machine settings"), std::string::npos);
  size_t first = text().find("[" + key + "]");
  // A second search, starting just past the first header, finds none, so the key was written once.
  EXPECT_EQ(text().find("[" + key + "]", first + 1), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(hive().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "the hive keeps its mode";
  EXPECT_TRUE(log.contains("DllRegisterServer: KSP registered successfully"));
}

// Unregistering removes the provider key's Image value and our list entry, and leaves the other
// entry and the settings value in place.
TEST_F(RegistrationFixture, UnregisteringRemovesIt) {
  ASSERT_EQ(provider::registerServer(), 0);
  ASSERT_EQ(provider::unregisterServer(), 0);
  EXPECT_FALSE(reg::read(reg::Hive::LocalMachine, pr::providerKey(kProvider), "Image"));
  EXPECT_EQ(contextList(), std::vector<std::u16string>{u"Other KSP"});
  EXPECT_EQ(reg::readDword(reg::Hive::LocalMachine, reg::kVelqorKey, "logLevel"), 3u);
}

// A name that could end its key's header line, reach a key beside its own or be mangled by
// narrowing is refused before the hive is touched.
TEST_F(RegistrationFixture, NamesThatWouldReachOtherKeysAreRefusedAndTheHiveIsKept) {
  // A snapshot of the file, compared at the end to show that no call wrote anything.
  const std::string before = text();
  pr::ProviderImage image;
  image.image = u"VelqorCSP.dll";
  const std::u16string kBadKeyNames[] = {u"Evil]\n[SYSTEM\\Other", u"..\\Other", u"Line\nBreak", u"Bracket[",
                                         u"Wide\u015C"};
  // Each bad name is tried in every name position: the provider name on register and unregister,
  // the table name on add, and the function name on add and remove. Each is refused with
  // kStatusUnsuccessful.
  for (size_t i = 0; i < std::size(kBadKeyNames); ++i) {
    SCOPED_TRACE(i);
    const std::u16string& bad = kBadKeyNames[i];
    EXPECT_EQ(pr::registerProvider(bad.c_str(), 0, image), reg::kStatusUnsuccessful);
    EXPECT_EQ(pr::unregisterProvider(bad.c_str()), reg::kStatusUnsuccessful);
    EXPECT_EQ(pr::addContextFunctionProvider(1, bad.c_str(), 0x00010001, u"KEY_STORAGE", u"Ours", 0),
              reg::kStatusUnsuccessful);
    EXPECT_EQ(pr::addContextFunctionProvider(1, nullptr, 0x00010001, bad.c_str(), u"Ours", 0),
              reg::kStatusUnsuccessful);
    EXPECT_EQ(pr::removeContextFunctionProvider(1, nullptr, 0x00010001, bad.c_str(), u"Other KSP"),
              reg::kStatusUnsuccessful);
  }
  // An image path with a line break is refused as well, even under a valid provider name.
  image.image = u"Velqor\nCSP.dll";
  EXPECT_EQ(pr::registerProvider(u"Ours", 0, image), reg::kStatusUnsuccessful);
  EXPECT_EQ(text(), before);
}

// Scripted platform functions.
int registerCalls = 0;
int addCalls = 0;
// The statuses the scripted register and add functions return; the scripted unregister always
// returns 0.
pr::Status registerResult = 0;
pr::Status addResult = 0;
pr::Status scriptedRegister(const char16_t*, uint32_t, const pr::ProviderImage&) {
  ++registerCalls;
  return registerResult;
}
pr::Status scriptedUnregister(const char16_t*) { return 0; }
pr::Status scriptedAdd(uint32_t, const char16_t*, uint32_t, const char16_t*, const char16_t*, uint32_t) {
  ++addCalls;
  return addResult;
}

// Each case scripts one failing platform function. registerServer returns the status with
// 0x10000000 set, so 0xC0000022 becomes 0xD0000022, and logs the function's name with the raw
// status. In the third case register succeeds and add fails.
TEST_F(RegistrationFixture, FailuresOfThePlatformFunctions) {
  const struct {
    pr::Status registerStatus;
    pr::Status addStatus;
    uint32_t expected;
    const char* logLine;
  } cases[] = {{static_cast<pr::Status>(0xC0000001u), 0, 0xD0000001u, "BCryptRegisterProvider failed: 0xC0000001"},
               {static_cast<pr::Status>(0xC0000022u), 0, 0xD0000022u, "BCryptRegisterProvider failed: 0xC0000022"},
               {0, static_cast<pr::Status>(0xC0000001u), 0xD0000001u,
                "BCryptAddContextFunctionProvider failed: 0xC0000001"}};
  for (const auto& c : cases) {
    registerResult = c.registerStatus;
    addResult = c.addStatus;
    // The remove function is left null here.
    pr::RegistrationFunctions functions{scriptedRegister, scriptedUnregister, scriptedAdd, nullptr};
    provider::setRegistrationFunctions(&functions);
    EXPECT_EQ(static_cast<uint32_t>(provider::registerServer()), c.expected);
    EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
  }
  // Without a register function, registerServer fails with 0x80004005 and logs that the functions
  // were not found. With every pointer null, register and unregister both fail with that status
  // and the log tells of a library that could not be loaded.
  pr::RegistrationFunctions noRegister{nullptr, scriptedUnregister, scriptedAdd, nullptr};
  provider::setRegistrationFunctions(&noRegister);
  EXPECT_EQ(static_cast<uint32_t>(provider::registerServer()), 0x80004005u);
  EXPECT_TRUE(log.contains("Failed to find BCrypt registration functions"));
  pr::RegistrationFunctions nothing{};
  provider::setRegistrationFunctions(&nothing);
  EXPECT_EQ(static_cast<uint32_t>(provider::registerServer()), 0x80004005u);
  EXPECT_EQ(static_cast<uint32_t>(provider::unregisterServer()), 0x80004005u);
  EXPECT_TRUE(log.contains("Failed to load bcrypt.dll"));
}

// The real writers run against the fixture hive, but with no remove function. Registering twice
// still leaves our name once in the list, and unregistering still succeeds.
TEST_F(RegistrationFixture, AMissingRemoveFunctionStillRegisters) {
  const pr::RegistrationFunctions& platform = pr::platformRegistrationFunctions();
  pr::RegistrationFunctions withoutRemove{platform.registerProvider, platform.unregisterProvider,
                                          platform.addContextFunctionProvider, nullptr};
  provider::setRegistrationFunctions(&withoutRemove);
  ASSERT_EQ(provider::registerServer(), 0);
  ASSERT_EQ(provider::registerServer(), 0);
  EXPECT_EQ(reg::readString(reg::Hive::LocalMachine, pr::providerKey(kProvider), "Image"), "VelqorCSP.dll");
  EXPECT_EQ(contextList(), (std::vector<std::u16string>{u"Other KSP", kProviderName}));
  EXPECT_EQ(provider::unregisterServer(), 0);
}

// The file is read in binary mode so that byte order marks and CR LF compare byte for byte.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A list the writer cannot read fails the edit with its status and one line, and the file stays
// byte for byte as it was.
TEST_F(RegistrationFixture, AListThatCannotBeReadFailsTheEditAndKeepsTheFile) {
  const std::string key = "[" + listKey() + "]\n";
  const struct {
    const char* what;
    std::string text;
    const char* told;  // after "Settings file <hive> not changed: "; empty for the file as a whole
  } cases[] = {
      {"a wrapped list cut short", key + "\"Providers\"=hex(7):46,00,00,00,\\\n\n", "line 2"},
      {"a bad digit", key + "; note\n\"Providers\"=hex(7):46,00,0g,00,00,00\n", "line 3"},
      {"a list of another type", key + "\"Providers\"=\"Other KSP\"\n", "line 2"},
      {"a list without '='", key + "\"Providers\" hex(7):46,00,00,00,00,00\n", "line 2"},
      {"a UTF-16 file", std::string("\xFF\xFE[\0S\0]\0\n\0", 10), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(hive(), std::ios::binary | std::ios::trunc) << c.text;
    // After the fixed prefix, the expected line names the list's line and key, or, for the UTF-16
    // file, the file as a whole.
    const std::string told = "Settings file " + hive() + " not changed: " +
                             (*c.told ? std::string(c.told) + ": value \"Providers\" of key [" + listKey() +
                                            "] cannot be read"
                                      : std::string("it is UTF-16 text"));
    const size_t toldBefore = tests::occurrences(log.text(), told);
    EXPECT_EQ(pr::addContextFunctionProvider(1, nullptr, 0x00010001, u"KEY_STORAGE", u"Ours", 0xFFFFFFFFu),
              reg::kStatusRegistryCorrupt);
    EXPECT_EQ(pr::removeContextFunctionProvider(1, nullptr, 0x00010001, u"KEY_STORAGE", u"Other KSP"),
              reg::kStatusRegistryCorrupt);
    EXPECT_EQ(readAll(hive()), c.text);
    // The add and the remove each log the line once, so it appears two more times.
    EXPECT_EQ(tests::occurrences(log.text(), told), toldBefore + 2) << log.text();
  }
}

// What one call of the self-registration did: its status and the error lines it logged.
struct Outcome {
  HRESULT status;
  std::vector<std::string> errors;
};

// Runs one registration call and looks only at the log text written after it. Each line holding
// the marker adds what follows it, skipping the 10 characters of "ERROR ::=>".
Outcome logged(const tests::LogCapture& log, HRESULT (*call)()) {
  const size_t before = log.text().size();
  const HRESULT status = call();
  std::vector<std::string> errors;
  std::istringstream lines(log.text().substr(before));
  for (std::string line; std::getline(lines, line);) {
    const size_t error = line.find("ERROR ::=>");
    if (error != std::string::npos) errors.push_back(line.substr(error + 10));
  }
  return {status, errors};
}

// Machine settings files as a registry editor exports them (byte order mark, header, keys named
// with their hive, CR LF, an expandable text, lists wrapped over several lines), whose provider
// list holds other providers' names in any script, an empty text, or cannot be read; registered,
// and registered then unregistered. A registration adds our key as a registry editor writes it and
// our name last, and keeps every other byte; an unregistration gives back the file it had before,
// byte for byte. A list that cannot be read fails each of them with one line and the file kept.
TEST_F(RegistrationFixture, SettingsFilesAsExportedKeepEveryByteTheRegistrationDoesNotOwn) {
  // An exported file: byte order mark, editor header, CR LF, a settings key, an unrelated key with
  // a wrapped expandable value, and the list key with a comment right under its header.
  const std::string head =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Brelvane Scanworks\\Velqor]\r\n\"logLevel\"=dword:00000003\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Other]\r\n" +
      tests::exportedHex("\"ImagePath\"=hex(2):", tests::listBytes({u"%SystemRoot%\\System32\\other.exe"}), "\r\n") +
      "\r\n\r\n[HKEY_LOCAL_MACHINE\\" + listKey() + "]\r\n; kept as it is\r\n";
  // A wrapped binary value after the list, whose last line "03" has no line end of its own; each
  // case supplies its own ending.
  const std::string afterList = "\r\n\"Other\"=hex:01,02,\\\r\n  03";
  // The provider key as registration must add it, in CR LF and with the hive in its name.
  const std::string ourKey =
      "[HKEY_LOCAL_MACHINE\\" + pr::providerKey(kProvider) + "]\r\n"
      "\"Image\"=\"VelqorCSP.dll\"\r\n"
      "\"Interface\"=dword:00010001\r\n"
      "\"Functions\"=hex(7):4b,00,45,00,59,00,5f,00,53,00,54,00,4f,00,52,00,41,00,47,00,\\\r\n"
      "  45,00,00,00,00,00\r\n"
      "\"Flags\"=dword:00000001";
  const std::vector<std::u16string> exported = {u"Microsoft Software Key Storage Provider",
                                                u"Microsoft Smart Card Key Storage Provider"};
  const std::vector<std::u16string> scripts = {u"\u03A9mega Key Storage Provider", u"\u4E2D\u6587 KSP",
                                               u"Microsoft Software Key Storage Provider"};
  const std::vector<std::u16string> emptyText = {u"First Key Storage Provider", u"",
                                                 u"Second Key Storage Provider"};
  std::string badDigit = tests::exportedList("Providers", exported, "\r\n");
  // "\\\r\n  " is a backslash, CR, LF and two blanks, so +5 is the first hex digit of the first
  // continued line. +6 is its second digit, which becomes 'g'.
  badDigit[badDigit.find("\\\r\n  ") + 6] = 'g';
  const std::string wrapped = tests::exportedList("Providers", exported, "\r\n");
  // Keeps the list up to its first continuation backslash and ends the line there, so the wrapped
  // value stops with nothing to continue it.
  const std::string cutShort = wrapped.substr(0, wrapped.find("\\\r\n") + 1) + "\r\n";
  // The same names, written as an expandable text (hex(2)) instead of a list.
  const std::string wrongType = tests::exportedHex("\"Providers\"=hex(2):", tests::listBytes(exported), "\r\n");
  // head ends with the line end after its comment, so its count of line ends plus one is the line
  // number of the list's first line.
  const size_t listLine = std::count(head.begin(), head.end(), '\n') + 1;
  const struct {
    const char* what;
    std::vector<std::u16string> others;  // the names the list holds; none when it cannot be read
    std::string list;                    // the list's lines as in the file: exported from `others` when empty
    std::string end;                     // after the file's last line
  } cases[] = {
      {"names beyond Latin-1", scripts, "", "\r\n\r\n"},
      {"an empty text inside the list", emptyText, "", "\r\n\r\n"},
      {"a plain export", exported, "", "\r\n\r\n"},
      {"a plain export without a line end after its last line", exported, "", ""},
      {"a bad digit in a wrapped line", {}, badDigit, "\r\n\r\n"},
      {"a list cut short", {}, cutShort, "\r\n\r\n"},
      {"a list stored as an expandable text", {}, wrongType, ""},
  };
  std::vector<std::u16string> withOurs;
  for (const auto& c : cases) {
    // Cases without names are the unreadable lists; for the others the list is exported from the
    // names.
    const bool readable = !c.others.empty();
    const std::string list = readable ? tests::exportedList("Providers", c.others, "\r\n") : c.list;
    const std::string original = head + list + afterList + c.end;
    withOurs = c.others;
    withOurs.push_back(kProviderName);
    // The expected registered file: our name appended to the list, then a blank line and our key,
    // then the file's own ending.
    const std::string registered =
        head + tests::exportedList("Providers", withOurs, "\r\n") + afterList + "\r\n\r\n" + ourKey + c.end;
    // The single error each call logs for an unreadable list. Both registerServer and
    // unregisterServer name the remove function, the 0xC000014C status and the list's line.
    const std::string refused = "BCryptRemoveContextFunctionProvider failed: 0xC000014C: Settings file " + hive() +
                                " not changed: line " + std::to_string(listLine) + ": value \"Providers\" of key " +
                                "[HKEY_LOCAL_MACHINE\\" + listKey() + "] cannot be read";
    for (const bool unregister : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (unregister ? ", registered then unregistered" : ", registered"));
      std::ofstream(hive(), std::ios::binary | std::ios::trunc) << original;
      // The settings are read again from the file just written. For readable lists this must log
      // no error, even though another key holds an expandable text.
      refreshLogLevel();
      const size_t errorsBefore = tests::occurrences(log.text(), "ERROR ::=>");
      getLogLevel();  // the reader tells here what it cannot read in the file
      if (readable) {
        EXPECT_EQ(tests::occurrences(log.text(), "ERROR ::=>"), errorsBefore) << "an expandable text was told";
      }
      std::vector<Outcome> outcomes = {logged(log, provider::registerServer)};
      if (unregister) outcomes.push_back(logged(log, provider::unregisterServer));
      for (const Outcome& outcome : outcomes) {
        // An unreadable list gives 0xD000014C, which is 0xC000014C with 0x10000000 set, as in the
        // failure table.
        EXPECT_EQ(static_cast<uint32_t>(outcome.status), readable ? 0u : 0xD000014Cu);
        EXPECT_EQ(outcome.errors, readable ? std::vector<std::string>{} : std::vector<std::string>{refused});
      }
      // Only a registration left in place changes the file; an unregistration, or any refused
      // call, leaves the original bytes.
      EXPECT_EQ(readAll(hive()), readable && !unregister ? registered : original);
      if (readable) {
        EXPECT_EQ(contextList(), unregister ? c.others : withOurs);
      }
    }
  }
}

// Errors of a refused write (EACCES, EPERM, EROFS) map to 0xC0000022, ENOSPC maps to 0xC0000001,
// and 0 maps to 0.
TEST(RegistryWriter, RefusedWritesReadAsAccessDenied) {
  const struct {
    int error;
    uint32_t status;
  } cases[] = {{0, 0}, {EACCES, 0xC0000022u}, {EPERM, 0xC0000022u}, {EROFS, 0xC0000022u}, {ENOSPC, 0xC0000001u}};
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(reg::statusForErrno(c.error)), c.status) << c.error;
}

// Key and value names match without regard to case, so "a", "y" edits "Y" under [A]. The new key D
// is appended, comments stay, and deleting A removes its subkey A\B but keeps C.
TEST(RegistryWriter, DocumentEditsKeepWhatTheyDoNotTouch) {
  reg::HiveDocument hive(reg::Hive::LocalMachine,
                         "; header\n[A]\n\"x\"=dword:00000001\n; note\n\"Y\"=\"old\"\n\n[A\\B]\n\"z\"=\"1\"\n[C]\n");
  hive.setValue("a", "y", reg::textValue(u"new"));
  // A text holding a quote and a backslash must read back unchanged, so the writer escapes both.
  hive.setValue("D", "q", reg::textValue(u"\"\\"));
  EXPECT_EQ(hive.value("A", "Y")->data, reg::textValue(u"new").data);
  EXPECT_EQ(hive.value("D", "q")->data, reg::textValue(u"\"\\").data);
  EXPECT_NE(hive.text().find("; note"), std::string::npos);
  EXPECT_TRUE(hive.deleteKeyTree("a"));
  EXPECT_FALSE(hive.hasKey("A\\B"));
  EXPECT_TRUE(hive.hasKey("C"));
  EXPECT_NE(hive.text().find("; header"), std::string::npos);
}

// A machine file as a registry editor exports it: its keys named with the hive are the keys edited,
// a key of another hive stays as it is.
TEST(RegistryWriter, ExportedKeysAreTheKeysEdited) {
  // Keys named with HKEY_LOCAL_MACHINE are this hive's keys; the HKEY_CURRENT_USER key is left as
  // it is.
  reg::HiveDocument hive(reg::Hive::LocalMachine, "Windows Registry Editor Version 5.00\r\n\r\n"
                                                  "[HKEY_LOCAL_MACHINE\\A]\r\n\"x\"=\"old\"\r\n\r\n"
                                                  "[HKEY_LOCAL_MACHINE\\A\\B]\r\n"
                                                  "[HKEY_CURRENT_USER\\A]\r\n\"x\"=\"user\"\r\n");
  hive.setValue("a", "X", reg::textValue(u"new"));
  // The edit changes the existing exported key in place rather than adding a bare [A] header.
  EXPECT_EQ(hive.text().find("[A]"), std::string::npos) << "a second key for one already there";
  std::optional<reg::Value> edited = hive.value("A", "x");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->data, reg::textValue(u"new").data);
  EXPECT_TRUE(hive.deleteKeyTree("A"));
  EXPECT_FALSE(hive.hasKey("A\\B"));
  EXPECT_EQ(hive.text(), "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"x\"=\"user\"\r\n")
      << "the lines left keep their CR LF";
}

// A new key is named as the file names its first key of the hive: with the hive, spelled as
// there, or without it.
TEST(RegistryWriter, ANewKeyIsNamedAsTheFileNamesItsFirstKey) {
  // An empty file, or one whose first key has no hive, gives a bare name. A first key of this hive
  // gives its prefix, spelled and cased as written, with or without a trailing backslash. A key of
  // another hive is passed over.
  const struct {
    std::string file;
    std::string added;
  } cases[] = {
      {"", "[S\\K]"},
      {"[Software\\X]\n", "[S\\K]"},
      {"[HKEY_LOCAL_MACHINE\\Software\\X]\n[Y]\n", "[HKEY_LOCAL_MACHINE\\S\\K]"},
      {"[hkey_local_machine\\X]\n", "[hkey_local_machine\\S\\K]"},
      {"[HKEY_LOCAL_MACHINE\\]\n", "[HKEY_LOCAL_MACHINE\\S\\K]"},
      {"[HKEY_LOCAL_MACHINE]\n", "[HKEY_LOCAL_MACHINE\\S\\K]"},
      {"[HKEY_CURRENT_USER\\X]\n[Software\\Y]\n", "[S\\K]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    reg::HiveDocument hive(reg::Hive::LocalMachine, c.file);
    hive.setValue("S\\K", "v", reg::textValue(u"1"));
    EXPECT_NE(hive.text().find(c.added + "\n\"v\"=\"1\""), std::string::npos) << hive.text();
    // Whatever form the header takes, the value is found again under the bare key name.
    EXPECT_TRUE(reg::findValue(hive.text(), reg::Hive::LocalMachine, "S\\K", "v"));
  }
}

// Values as the writer writes them, against lines a registry editor exported: hexadecimal bytes
// wrapped after the comma that reaches the 77th column, two blanks before each continued line.
TEST(RegistryWriter, ValuesAreWrittenAsARegistryEditorExportsThem) {
  const reg::Value dumpFile = reg::textValue(u"%SystemRoot%\\MEMORY.DMP", reg::ValueType::ExpandString);
  const reg::Value minidumpDir = reg::textValue(u"%SystemRoot%\\Minidump", reg::ValueType::ExpandString);
  const reg::Value icon = reg::textValue(u"%SystemRoot%\\system32\\imageres.dll,-1040", reg::ValueType::ExpandString);
  const struct {
    const char* name;
    reg::Value value;
    std::string exported;  // lines ended by "\n"
  } cases[] = {
      {"DumpFile", dumpFile,
       "\"DumpFile\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,\\\n"
       "  74,00,25,00,5c,00,4d,00,45,00,4d,00,4f,00,52,00,59,00,2e,00,44,00,4d,00,50,\\\n"
       "  00,00,00"},
      {"MinidumpDir", minidumpDir,
       "\"MinidumpDir\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,\\\n"
       "  00,74,00,25,00,5c,00,4d,00,69,00,6e,00,69,00,64,00,75,00,6d,00,70,00,00,00"},
      {"Icon", icon,
       "\"Icon\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\n"
       "  00,25,00,5c,00,73,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,69,00,\\\n"
       "  6d,00,61,00,67,00,65,00,72,00,65,00,73,00,2e,00,64,00,6c,00,6c,00,2c,00,2d,\\\n"
       "  00,31,00,30,00,34,00,30,00,00,00"},
      {"Providers", reg::multiStringValue({u"\u03A9", u"", u"B"}),
       "\"Providers\"=hex(7):a9,03,00,00,00,00,42,00,00,00,00,00"},
      {"Name", reg::textValue(u"\u03A9mega \"1\\2\""), "\"Name\"=\"\xCE\xA9mega \\\"1\\\\2\\\"\""},
      {"Lines", reg::textValue(u"a\nb"), "\"Lines\"=hex(1):61,00,0a,00,62,00,00,00"},
      {"Lone", reg::textValue(u"\xD800"), "\"Lone\"=hex(1):00,d8,00,00"},
      {"", reg::Value{reg::ValueType::Dword, {1, 0, 1, 0}}, "@=dword:00010001"},
      {"Big", reg::Value{reg::ValueType::Qword, {1, 0, 0, 0, 0, 0, 0, 0}}, "\"Big\"=hex(b):01,00,00,00,00,00,00,00"},
      {"Blob", reg::Value{reg::ValueType::Binary, {}}, "\"Blob\"=hex:"},
  };
  // Each value must match the exported text with either line end and read back to the same bytes.
  // For example, the bytes {1,0,1,0} read little-endian as 0x00010001, and an empty name is
  // written as @.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string crlf;
    // The CR LF form of the expected text, made by replacing each LF.
    for (char ch : c.exported) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(reg::formatValue(c.name, c.value, "\n"), c.exported);
    EXPECT_EQ(reg::formatValue(c.name, c.value, "\r\n"), crlf);
    EXPECT_EQ(reg::findValue("[K]\n" + c.exported + "\n", reg::Hive::LocalMachine, "K", c.name)->data, c.value.data);
  }
}

// A key or a value added and then removed gives back the file as it was, however the file ends:
// with blank lines, with a line end, or with none.
TEST(RegistryWriter, WhatAnEditAddsItsRemovalTakesAway) {
  // Files that end in blank lines, in one line end or in none, one with a wrapped value, one
  // holding only a comment, and an empty one.
  const std::string files[] = {"[A]\r\n\"x\"=\"1\"\r\n\r\n", "[A]\r\n\"x\"=\"1\"\r\n", "[A]\r\n\"x\"=\"1\"",
                               "[A]\n\"x\"=hex:01,\\\n  02\n\n\n", "; only a comment", ""};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    reg::HiveDocument keyAdded(reg::Hive::LocalMachine, file);
    keyAdded.setValue("B", "y", reg::textValue(u"2"));
    keyAdded.setValue("B", "z", reg::textValue(u"3"));
    EXPECT_EQ(reg::findValue(keyAdded.text(), reg::Hive::LocalMachine, "B", "z")->data, reg::textValue(u"3").data);
    EXPECT_TRUE(keyAdded.deleteKeyTree("B"));
    // Deleting the key that was added with two values must restore the exact original text.
    EXPECT_EQ(keyAdded.text(), file);
    // Only files that begin with key A take a value under it.
    if (file.rfind("[A]", 0) != 0) continue;
    reg::HiveDocument valueAdded(reg::Hive::LocalMachine, file);
    valueAdded.setValue("A", "y", reg::textValue(u"2"));
    EXPECT_EQ(reg::findValue(valueAdded.text(), reg::Hive::LocalMachine, "A", "y")->data, reg::textValue(u"2").data);
    // Removing the one added value restores the file as well.
    EXPECT_TRUE(valueAdded.deleteValue("A", "y"));
    EXPECT_EQ(valueAdded.text(), file);
  }
}

}  // namespace
