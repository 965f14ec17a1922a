// The built module as the key storage router meets it: loaded with dlopen, the table taken from
// GetKeyStorageInterface, the main path run on a token behind each door with the PIN given as the
// "SmartCardPin" property, against the real core library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>

#include "platform/lasterror/LastError.h"
#include "platform/wintypes/Wincrypt.h"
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

TEST(KspModule, ExportsOnlyItsEntryPoints) {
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
  EXPECT_EQ(exported, (std::set<std::string>{
                          "DllRegisterServer", "DllUnregisterServer", "GetKeyStorageInterface", "CPAcquireContext",
                          "CPReleaseContext", "CPGetProvParam", "CPSetProvParam", "CPGenRandom", "CPCreateHash",
                          "CPHashData", "CPGetHashParam", "CPSetHashParam", "CPDuplicateHash", "CPDestroyHash",
                          "CPHashSessionKey"}));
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

// The CryptoAPI entry points as advapi32 calls them: each taken by name, a VTableProvStruc passed,
// every FALSE read together with the thread's last error.
struct CryptoApi {
  explicit CryptoApi(const LoadedModule& module) {
#define TAKE(name) name = reinterpret_cast<decltype(name)>(module.symbol(#name))
    TAKE(CPAcquireContext);
    TAKE(CPReleaseContext);
    TAKE(CPGetProvParam);
    TAKE(CPSetProvParam);
    TAKE(CPGenRandom);
    TAKE(CPCreateHash);
    TAKE(CPHashData);
    TAKE(CPGetHashParam);
    TAKE(CPDuplicateHash);
    TAKE(CPDestroyHash);
#undef TAKE
  }
  BOOL (*CPAcquireContext)(HCRYPTPROV*, LPCSTR, DWORD, VTableProvStruc*) = nullptr;
  BOOL (*CPReleaseContext)(HCRYPTPROV, DWORD) = nullptr;
  BOOL (*CPGetProvParam)(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD) = nullptr;
  BOOL (*CPSetProvParam)(HCRYPTPROV, DWORD, const BYTE*, DWORD) = nullptr;
  BOOL (*CPGenRandom)(HCRYPTPROV, DWORD, BYTE*) = nullptr;
  BOOL (*CPCreateHash)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) = nullptr;
  BOOL (*CPHashData)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD) = nullptr;
  BOOL (*CPGetHashParam)(HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) = nullptr;
  BOOL (*CPDuplicateHash)(HCRYPTPROV, HCRYPTHASH, DWORD*, DWORD, HCRYPTHASH*) = nullptr;
  BOOL (*CPDestroyHash)(HCRYPTPROV, HCRYPTHASH) = nullptr;

  static VTableProvStruc* vtable() {
    static char placeholder;
    return reinterpret_cast<VTableProvStruc*>(&placeholder);
  }

  // A size query, then the read; false at the end of an enumeration (last error 259).
  bool parameter(HCRYPTPROV context, DWORD param, DWORD flags, std::vector<BYTE>& value) {
    DWORD length = 0;
    if (!CPGetProvParam(context, param, nullptr, &length, flags)) return false;
    value.assign(length, 0);
    if (!CPGetProvParam(context, param, value.data(), &length, flags)) return false;
    value.resize(length);
    return true;
  }

  std::vector<BYTE> hashValue(HCRYPTPROV context, HCRYPTHASH hash) {
    DWORD length = 0;
    EXPECT_TRUE(CPGetHashParam(context, hash, HP_HASHVAL, nullptr, &length, 0));
    std::vector<BYTE> out(length);
    EXPECT_TRUE(CPGetHashParam(context, hash, HP_HASHVAL, out.data(), &length, 0));
    out.resize(length);
    return out;
  }
};

TEST_P(KspModuleDoor, CryptoApiContextsContainersAndHashes) {
  HostFolders::instance();
  ASSERT_TRUE(module()) << ::dlerror();
  EmulatedToken token(*GetParam(), "rsa-2048+ec-p256");
  ASSERT_TRUE(token.start());
  CryptoApi api(module());
  ASSERT_TRUE(api.CPAcquireContext && api.CPDestroyHash);
  std::vector<std::string> expected;
  for (const auto& credential : token.credentials()) expected.push_back(hexText(credential.id));

  // A verification context: the containers of the first listed token, then the algorithm lists.
  HCRYPTPROV verify = 0;
  ASSERT_TRUE(api.CPAcquireContext(&verify, nullptr, CRYPT_VERIFYCONTEXT, CryptoApi::vtable()));
  std::vector<std::string> containers;
  std::vector<BYTE> value;
  for (DWORD flags = CRYPT_FIRST; api.parameter(verify, PP_ENUMCONTAINERS, flags, value); flags = CRYPT_NEXT) {
    containers.emplace_back(reinterpret_cast<const char*>(value.data()));
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  if (velqor_getConnectedDeviceList(false, nullptr).front() == token.serial()) {
    EXPECT_EQ(containers, expected);
  }
  for (DWORD param : {PP_ENUMALGS, PP_ENUMALGS_EX}) {
    int rows = 0;
    for (DWORD flags = CRYPT_FIRST; api.parameter(verify, param, flags, value); flags = CRYPT_NEXT) ++rows;
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(rows, 4);
  }
  EXPECT_TRUE(api.CPReleaseContext(verify, 0));

  // The RSA key's container: key spec, name, PIN, random bytes, hashes.
  HCRYPTPROV context = 0;
  ASSERT_TRUE(api.CPAcquireContext(&context, expected[0].c_str(), 0, CryptoApi::vtable()));
  ASSERT_TRUE(api.parameter(context, PP_KEYSPEC, 0, value));
  EXPECT_EQ(value, (std::vector<BYTE>{2, 0, 0, 0})) << "a key for both uses answers AT_SIGNATURE";
  ASSERT_TRUE(api.parameter(context, PP_NAME, 0, value));
  EXPECT_STREQ(reinterpret_cast<const char*>(value.data()), "Velqor Cryptographic Provider CSP");
  SetLastError(0);
  EXPECT_FALSE(api.CPSetProvParam(context, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("00000000"), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD));
  ASSERT_TRUE(api.CPSetProvParam(context, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
  BYTE random[32] = {};
  EXPECT_TRUE(api.CPGenRandom(context, sizeof random, random));
  const struct {
    ALG_ID id;
    const EVP_MD* (*md)();
  } hashes[] = {{CALG_SHA1, EVP_sha1}, {CALG_SHA_256, EVP_sha256}, {CALG_SHA_384, EVP_sha384},
                {CALG_SHA_512, EVP_sha512}};
  for (const auto& h : hashes) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(api.CPCreateHash(context, h.id, 0, 0, &hash));
    ASSERT_TRUE(api.CPHashData(context, hash, reinterpret_cast<const BYTE*>("hashed through advapi32"), 23, 0));
    EXPECT_EQ(api.hashValue(context, hash), digest(h.md(), "hashed through advapi32"));
    EXPECT_TRUE(api.CPDestroyHash(context, hash));
  }
  HCRYPTHASH ab = 0;
  HCRYPTHASH copy = 0;
  ASSERT_TRUE(api.CPCreateHash(context, CALG_SHA_256, 0, 0, &ab));
  ASSERT_TRUE(api.CPHashData(context, ab, reinterpret_cast<const BYTE*>("ab"), 2, 0));
  ASSERT_TRUE(api.CPDuplicateHash(context, ab, nullptr, 0, &copy));
  ASSERT_TRUE(api.CPHashData(context, ab, reinterpret_cast<const BYTE*>("c"), 1, 0));
  ASSERT_TRUE(api.CPHashData(context, copy, reinterpret_cast<const BYTE*>("c"), 1, 0));
  EXPECT_EQ(api.hashValue(context, ab), digest(EVP_sha256(), "abc"));
  EXPECT_EQ(api.hashValue(context, copy), digest(EVP_sha256(), "abc"));
  EXPECT_TRUE(api.CPDestroyHash(context, ab));
  EXPECT_TRUE(api.CPDestroyHash(context, copy));
  EXPECT_TRUE(api.CPReleaseContext(context, 0));
  SetLastError(0);
  EXPECT_FALSE(api.CPReleaseContext(context, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
}

INSTANTIATE_TEST_SUITE_P(Doors, KspModuleDoor, ::testing::Values(&kHidDoor, &kPcscDoor),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace harness
