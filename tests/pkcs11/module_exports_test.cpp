// The built module exports exactly the 68 Cryptoki functions by their plain names and the three
// extras only by their C++ names; a client that loads it finds its function list.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "pkcs11/Pkcs11Api.h"
#include "tests/support/ShellQuote.h"

namespace {

// These are the 68 Cryptoki function names. The whole set is compared at once, so an extra or a
// missing plain C_ export fails the test.
const std::set<std::string>& cryptokiNames() {
  static const std::set<std::string> names = {
      "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
      "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
      "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
      "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
      "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
      "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
      "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestKey",
      "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit", "C_SignRecover",
      "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit", "C_VerifyRecover",
      "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate",
      "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom",
      "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction", "C_WaitForSlotEvent"};
  return names;
}

struct Symbols {
  std::set<std::string> plain;      // as in the dynamic table
  std::set<std::string> demangled;  // the same, demangled
};

// Runs nm on the module twice, plain and demangled (-C), over defined dynamic symbols only. If
// popen fails, that set stays empty and the test reports a mismatch.
Symbols definedDynamicSymbols() {
  Symbols symbols;
  for (bool demangle : {false, true}) {
    std::string command = std::string(VELQOR_NM_PROGRAM) + (demangle ? " -DC" : " -D") + " --defined-only " +
                          tests::shellQuoted(VELQOR_PKCS11_MODULE_PATH);
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[4096];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      // "<address> <type> <name>"; the name may hold blanks once demangled.
      size_t second = text.find(' ', text.find(' ') + 1);
      if (second == std::string::npos) continue;
      (demangle ? symbols.demangled : symbols.plain).insert(text.substr(second + 1));
    }
    if (pipe) ::pclose(pipe);
  }
  return symbols;
}

TEST(ModuleExports, ExactlyTheCryptokiFunctionsAndThreeDecoratedExtras) {
  Symbols symbols = definedDynamicSymbols();
  std::set<std::string> plainC;
  // rfind with position 0 checks only for the "C_" prefix.
  for (const std::string& name : symbols.plain)
    if (name.rfind("C_", 0) == 0) plainC.insert(name);
  EXPECT_EQ(plainC, cryptokiNames());
  // 71 is the 68 Cryptoki names plus the three extras, whose mangled names do not start with "C_".
  EXPECT_EQ(symbols.plain.size(), 71u);
  const std::set<std::string> extras = {"velqor_pkcs11_extras::C_EjectToken(unsigned long)",
                                        "velqor_pkcs11_extras::C_GetUnmanagedStructSizeList(unsigned long*, unsigned long*)",
                                        "velqor_pkcs11_extras::C_InteractiveLogin(unsigned long)"};
  // Each extra must appear exactly once, under its demangled signature.
  for (const std::string& extra : extras) EXPECT_EQ(symbols.demangled.count(extra), 1u) << extra;
}

TEST(ModuleExports, ClientsFindTheFunctionListNotTheExtras) {
  // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here rather
  // than at a later call.
  void* module = ::dlopen(VELQOR_PKCS11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  // The extras are exported only under C++ names, so a plain lookup finds none of them.
  EXPECT_EQ(::dlsym(module, "C_EjectToken"), nullptr);
  EXPECT_EQ(::dlsym(module, "C_InteractiveLogin"), nullptr);
  EXPECT_EQ(::dlsym(module, "C_GetUnmanagedStructSizeList"), nullptr);
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
  ASSERT_NE(getList, nullptr);
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(getList(&list), CKR_OK);
  EXPECT_EQ(list->version.minor, 20);
  // The call goes through the returned list. C_InitToken is present in the list but answers
  // CKR_FUNCTION_NOT_SUPPORTED.
  EXPECT_EQ(list->C_InitToken(0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  ::dlclose(module);
}

}  // namespace
