// The built module as the key storage router meets it: loaded with dlopen, the table taken from
// GetKeyStorageInterface, the main path run on a token behind each door with the PIN given as the
// "SmartCardPin" property, against the real core library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>

#include "tests/provider/harness/RouterSequence.h"

namespace harness {
namespace {

class LoadedModule {
 public:
  LoadedModule() : handle_(::dlopen(VELQOR_CSP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedModule() {
    if (handle_) ::dlclose(handle_);
  }
  void* symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table(const char16_t* name = u"Velqor Cryptographic Provider CSP") const {
    auto get = reinterpret_cast<GetKeyStorageInterfaceFn>(symbol("GetKeyStorageInterface"));
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
    if (!get || get(name, &table, 0) != 0) return nullptr;
    return table;
  }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

LoadedModule& module() {
  static LoadedModule loaded;
  return loaded;
}

TEST(KspModule, ExportsOnlyItsThreeEntryPoints) {
  std::string command = std::string(VELQOR_NM_PROGRAM) + " -D --defined-only " + VELQOR_CSP_LIBRARY_PATH;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), pipe)) {
    char address[64], type[8], name[400];
    if (std::sscanf(line.data(), "%63s %7s %399s", address, type, name) != 3) continue;
    if (std::string("TDBR").find(type[0]) == std::string::npos) continue;  // code and data we define
    std::string symbol = name;
    if (symbol.rfind("_", 0) == 0) continue;  // linker and runtime symbols (_init, _fini, __bss_start...)
    exported.insert(symbol);
  }
  ::pclose(pipe);
  EXPECT_EQ(exported, (std::set<std::string>{"DllRegisterServer", "DllUnregisterServer", "GetKeyStorageInterface"}));
}

TEST(KspModule, GivesTheSameTableWhateverTheName) {
  ASSERT_TRUE(module()) << ::dlerror();
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = module().table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(module().table(u"another name"), table);
  EXPECT_EQ(module().table(nullptr), table);
  EXPECT_EQ(table->Version.MajorVersion, 1);
}

TEST(KspModule, RegistersItselfInTheMachineHive) {
  HostFolders::instance();
  auto registerServer = reinterpret_cast<HRESULT (*)()>(module().symbol("DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<HRESULT (*)()>(module().symbol("DllUnregisterServer"));
  ASSERT_TRUE(registerServer && unregisterServer);
  ASSERT_EQ(registerServer(), 0);
  std::string hive = std::string(std::getenv("VELQOR_REGISTRY_DIR")) + "/HKLM.reg";
  std::FILE* file = std::fopen(hive.c_str(), "r");
  ASSERT_NE(file, nullptr);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(file);
  EXPECT_NE(text.find("[SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers\\Velqor Cryptographic "
                      "Provider CSP]"),
            std::string::npos);
  EXPECT_NE(text.find("\"Image\"=\"VelqorCSP.dll\""), std::string::npos);
  EXPECT_EQ(unregisterServer(), 0);
}

class KspModuleDoor : public ::testing::TestWithParam<const Door*> {};

TEST_P(KspModuleDoor, MainPathWithThePinAsAProperty) {
  HostFolders::instance();
  ASSERT_TRUE(module()) << ::dlerror();
  EmulatedToken token(*GetParam(), "rsa-2048+ec-p256");
  ASSERT_TRUE(token.start()) << "the token is not listed; the pcscd door needs the test bed (scripts/testbed start)";
  Router router(module().table());
  runMainPath(router, token, [](Router& r, NCRYPT_KEY_HANDLE key) {
    EXPECT_EQ(r.givePinAsKeyProperty(key, "00000000"), NTE_VALIDATION_FAILED);
    ASSERT_EQ(r.givePinAsKeyProperty(key, "12345678"), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Doors, KspModuleDoor, ::testing::Values(&kHidDoor, &kPcscDoor),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace harness
