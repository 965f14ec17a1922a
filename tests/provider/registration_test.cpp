// Self-registration in a fixture hive folder: the keys written, registering twice, unregistering,
// other values and the file's mode kept, scripted failures of the platform's functions.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/provider_registration.h"
#include "platform/registry.h"
#include "platform/registry_writer.h"
#include "provider/Registration.h"
#include "tests/support/LogCapture.h"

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
  EXPECT_EQ(hive.text(), "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"user\"\n");
}

}  // namespace
