// Self-registration in a fixture hive folder: the keys written, registering twice, unregistering,
// other values and the file's mode kept, scripted failures of the platform's functions.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/provider_registration.h"
#include "platform/registry.h"
#include "platform/registry_writer.h"
#include "provider/Registration.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RegExport.h"

namespace {

namespace reg = platform::registry;
namespace pr = platform::provider_registration;

const std::string kProvider = "Velqor Cryptographic Provider CSP";

class RegistrationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(hive()) << "; machine settings\n"
                             "[Software\\Brelvane Scanworks\\Velqor]\n"
                             "\"logLevel\"=dword:00000003\n"
                             "\n"
                             "[" << listKey() << "]\n"
                          << reg::formatValueLine("Providers", reg::multiStringValue({"Other KSP"})) << "\n";
    ::chmod(hive().c_str(), 0640);
  }
  void TearDown() override { provider::setRegistrationFunctions(nullptr); }

  std::string hive() const { return reg::hiveFile(reg::Hive::LocalMachine); }
  static std::string listKey() { return pr::contextFunctionKey(1, "", 0x00010001, "KEY_STORAGE"); }
  std::vector<std::string> contextList() const {
    auto value = reg::read(reg::Hive::LocalMachine, listKey(), "Providers");
    return value ? reg::multiStrings(*value) : std::vector<std::string>{};
  }
  std::string text() const {
    std::ifstream in(hive());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  tests::LogCapture log;  // points the registry at a fresh folder
};

TEST_F(RegistrationFixture, RegisteringTwiceLeavesOneRegistrationAndKeepsTheRest) {
  ASSERT_EQ(provider::registerServer(), 0);
  ASSERT_EQ(provider::registerServer(), 0);
  const std::string key = pr::providerKey(kProvider);
  EXPECT_EQ(reg::readString(reg::Hive::LocalMachine, key, "Image"), "VelqorCSP.dll");
  EXPECT_EQ(reg::readDword(reg::Hive::LocalMachine, key, "Interface"), 0x00010001u);
  EXPECT_EQ(reg::readDword(reg::Hive::LocalMachine, key, "Flags"), 1u);
  auto functions = reg::read(reg::Hive::LocalMachine, key, "Functions");
  ASSERT_TRUE(functions);
  EXPECT_EQ(reg::multiStrings(*functions), std::vector<std::string>{"KEY_STORAGE"});
  EXPECT_EQ(contextList(), (std::vector<std::string>{"Other KSP", kProvider})) << "ours last, once";
  EXPECT_EQ(reg::readDword(reg::Hive::LocalMachine, reg::kVelqorKey, "logLevel"), 3u);
  EXPECT_NE(text().find("; machine settings"), std::string::npos);
  size_t first = text().find("[" + key + "]");
  EXPECT_EQ(text().find("[" + key + "]", first + 1), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(hive().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "the hive keeps its mode";
  EXPECT_TRUE(log.contains("DllRegisterServer: KSP registered successfully"));
}

TEST_F(RegistrationFixture, UnregisteringRemovesIt) {
  ASSERT_EQ(provider::registerServer(), 0);
  ASSERT_EQ(provider::unregisterServer(), 0);
  EXPECT_FALSE(reg::read(reg::Hive::LocalMachine, pr::providerKey(kProvider), "Image"));
  EXPECT_EQ(contextList(), std::vector<std::string>{"Other KSP"});
  EXPECT_EQ(reg::readDword(reg::Hive::LocalMachine, reg::kVelqorKey, "logLevel"), 3u);
}

// A name that could end its key's header line, reach a key beside its own or be mangled by
// narrowing is refused before the hive is touched.
TEST_F(RegistrationFixture, NamesThatWouldReachOtherKeysAreRefusedAndTheHiveIsKept) {
  const std::string before = text();
  pr::ProviderImage image;
  image.image = u"VelqorCSP.dll";
  const std::u16string kBadKeyNames[] = {u"Evil]\n[SYSTEM\\Other", u"..\\Other", u"Line\nBreak", u"Bracket[",
                                         u"Wide\u015C"};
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
  image.image = u"Velqor\nCSP.dll";
  EXPECT_EQ(pr::registerProvider(u"Ours", 0, image), reg::kStatusUnsuccessful);
  EXPECT_EQ(text(), before);
}

// Scripted platform functions.
int registerCalls = 0;
int addCalls = 0;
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
    pr::RegistrationFunctions functions{scriptedRegister, scriptedUnregister, scriptedAdd, nullptr};
    provider::setRegistrationFunctions(&functions);
    EXPECT_EQ(static_cast<uint32_t>(provider::registerServer()), c.expected);
    EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
  }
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

TEST_F(RegistrationFixture, AMissingRemoveFunctionStillRegisters) {
  const pr::RegistrationFunctions& platform = pr::platformRegistrationFunctions();
  pr::RegistrationFunctions withoutRemove{platform.registerProvider, platform.unregisterProvider,
                                          platform.addContextFunctionProvider, nullptr};
  provider::setRegistrationFunctions(&withoutRemove);
  ASSERT_EQ(provider::registerServer(), 0);
  ASSERT_EQ(provider::registerServer(), 0);
  EXPECT_EQ(reg::readString(reg::Hive::LocalMachine, pr::providerKey(kProvider), "Image"), "VelqorCSP.dll");
  EXPECT_EQ(contextList(), (std::vector<std::string>{"Other KSP", kProvider}));
  EXPECT_EQ(provider::unregisterServer(), 0);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A machine file as a registry editor exports it (byte order mark, header, CR LF, comments), whose
// provider list is wrapped over several lines: registering keeps the other providers, replaces the
// list whole, and leaves every other line byte for byte.
TEST_F(RegistrationFixture, AWrappedListKeepsItsProvidersAndTheFileItsOtherLines) {
  const std::vector<std::string> others = {"First Key Storage Provider", "Second Key Storage Provider"};
  const std::string before = "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Brelvane Scanworks\\Velqor]\r\n"
                             "\"logLevel\"=dword:00000003\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\" + listKey() + "]\r\n"
                             "; kept as it is\r\n";
  const std::string list =
      tests::exportWrapped(reg::formatValueLine("Providers", reg::multiStringValue(others)), "\r\n") + "\r\n";
  const std::string after = "\"Other\"=hex:01,02,\\\r\n  03\r\n\r\n";
  ASSERT_NE(list.find("\\\r\n  "), std::string::npos) << "the list is wrapped";
  std::ofstream(hive(), std::ios::binary | std::ios::trunc) << before << list << after;

  ASSERT_EQ(provider::registerServer(), 0);
  EXPECT_EQ(contextList(), (std::vector<std::string>{others[0], others[1], kProvider}));
  const std::string text = readAll(hive());
  const std::string newList =
      reg::formatValueLine("Providers", reg::multiStringValue({others[0], others[1], kProvider})) + "\r\n";
  ASSERT_EQ(text.substr(0, before.size() + newList.size() + after.size()), before + newList + after);
  const std::string added = text.substr(before.size() + newList.size() + after.size());
  EXPECT_EQ(added.find("[" + pr::providerKey(kProvider) + "]\r\n"), 0u) << added;
  size_t lineFeeds = std::count(added.begin(), added.end(), '\n');
  EXPECT_EQ(tests::occurrences(added, "\r\n"), lineFeeds) << "the lines added end as the file's do";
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
    EXPECT_EQ(tests::occurrences(log.text(), told), toldBefore + 2) << log.text();
  }
}

TEST(RegistryWriter, RefusedWritesReadAsAccessDenied) {
  const struct {
    int error;
    uint32_t status;
  } cases[] = {{0, 0}, {EACCES, 0xC0000022u}, {EPERM, 0xC0000022u}, {EROFS, 0xC0000022u}, {ENOSPC, 0xC0000001u}};
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(reg::statusForErrno(c.error)), c.status) << c.error;
}

TEST(RegistryWriter, DocumentEditsKeepWhatTheyDoNotTouch) {
  reg::HiveDocument hive(reg::Hive::LocalMachine,
                         "; header\n[A]\n\"x\"=dword:00000001\n; note\n\"Y\"=\"old\"\n\n[A\\B]\n\"z\"=\"1\"\n[C]\n");
  hive.setValue("a", "y", reg::Value{reg::ValueType::String, {'n', 'e', 'w'}});
  hive.setValue("D", "q", reg::Value{reg::ValueType::String, {'"', '\\'}});
  EXPECT_EQ(hive.value("A", "Y")->data, (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(hive.value("D", "q")->data, (std::vector<uint8_t>{'"', '\\'}));
  EXPECT_NE(hive.text().find("; note"), std::string::npos);
  EXPECT_TRUE(hive.deleteKeyTree("a"));
  EXPECT_FALSE(hive.hasKey("A\\B"));
  EXPECT_TRUE(hive.hasKey("C"));
  EXPECT_NE(hive.text().find("; header"), std::string::npos);
}

// A machine file as a registry editor exports it: its keys named with the hive are the keys edited,
// a key of another hive stays as it is.
TEST(RegistryWriter, ExportedKeysAreTheKeysEdited) {
  reg::HiveDocument hive(reg::Hive::LocalMachine, "Windows Registry Editor Version 5.00\r\n\r\n"
                                                  "[HKEY_LOCAL_MACHINE\\A]\r\n\"x\"=\"old\"\r\n\r\n"
                                                  "[HKEY_LOCAL_MACHINE\\A\\B]\r\n"
                                                  "[HKEY_CURRENT_USER\\A]\r\n\"x\"=\"user\"\r\n");
  hive.setValue("a", "X", reg::Value{reg::ValueType::String, {'n', 'e', 'w'}});
  EXPECT_EQ(hive.text().find("[A]"), std::string::npos) << "a second key for one already there";
  std::optional<reg::Value> edited = hive.value("A", "x");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->data, (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_TRUE(hive.deleteKeyTree("A"));
  EXPECT_FALSE(hive.hasKey("A\\B"));
  EXPECT_EQ(hive.text(), "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"x\"=\"user\"\r\n")
      << "the lines left keep their CR LF";
}

}  // namespace
