// The built core library exports exactly its 64 velqor_* functions: nothing else at all (no class,
// no helper, no standard-library template made on our types, no hidapi function), and it is
// linked hardened: full RELRO, every symbol bound at load, stack canaries.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/handler_exports/CoreLibrary.h"
#include "tests/handler_exports/ExportNames.h"
#include "tests/support/ShellQuote.h"

namespace {

// Symbols that the compiler's runtime support may leave in any shared library.
bool isRuntimeSupport(const std::string& demangled) {
  // Each prefix must match at the very start of the demangled name (rfind from position 0 is a
  // starts-with test), so a name that merely contains one of these strings further in does not
  // count as runtime support.
  static const char* const prefixes[] = {"__asan", "__ubsan", "__sanitizer", "__lsan", "__interceptor",
                                         "___interceptor", "_init", "_fini", "__bss_start", "_edata", "_end",
                                         "__cxa", "__gxx", "__dso_handle"};
  for (const char* prefix : prefixes)
    if (demangled.rfind(prefix, 0) == 0) return true;
  return false;
}

// Words that only our own code brings into a symbol name.
bool mentionsOurCode(const std::string& demangled) {
  // These words are matched anywhere in the demangled name, so a sanitizer or runtime-looking
  // symbol that also names one of our types or functions is treated as ours and still fails
  // NothingElseIsVisible.
  static const char* const words[] = {"velqor", "Velqor", "PKSC11", "PKCS11", "USBHandler", "Crypto", "Utils",
                                      "TokenInfo", "DeviceInfo", "DeviceRecord", "KeyDetails", "CertificateDetails",
                                      "P71Provision", "ImportPFX", "HashContext", "platform::", "export_guard",
                                      "Claim", "Token", "Pfx", "Pkcs", "Ecc", "Brainpool", "HttpClient", "Hid",
                                      "log", "Log"};
  for (const char* word : words)
    if (demangled.find(word) != std::string::npos) return true;
  return false;
}

// Used only to label a failure message; a standard-library instantiation is still reported as an
// unexpected export, never skipped.
bool isFromStandardLibrary(const std::string& demangled) {
  return demangled.rfind("std::", 0) == 0 || demangled.find(" std::") != std::string::npos ||
         demangled.rfind("void std::", 0) == 0 || demangled.rfind("operator new", 0) == 0 ||
         demangled.rfind("operator delete", 0) == 0 || demangled.rfind("__gnu_cxx::", 0) == 0 ||
         demangled.rfind("typeinfo", 0) == 0 || demangled.rfind("vtable for std::", 0) == 0;
}

}  // namespace

// Comparing the set of plain names shows which export is missing or extra by name, while the count
// pins the total at 64 as well.
TEST(LibrarySymbols, ExportsExactlyTheSixtyFourFunctions) {
  auto exports = core_library::exportedVelqorFunctions();
  std::set<std::string> names;
  for (const auto& [name, mangled] : exports) names.insert(name);
  EXPECT_EQ(names, expectedExportNames());
  EXPECT_EQ(exports.size(), 64u);
}

// Only symbols whose function name begins with velqor_ are checked: 'T' is nm's letter for a
// global symbol in the text section, and a mangled name starting with "_Z" means C++ linkage, not
// extern "C".
TEST(LibrarySymbols, EveryExportIsCodeWithCppLinkage) {
  for (const auto& symbol : core_library::definedDynamicSymbols()) {
    if (core_library::functionName(symbol.demangled).rfind("velqor_", 0) != 0) continue;
    EXPECT_EQ(symbol.type, 'T') << symbol.demangled;
    EXPECT_EQ(symbol.mangled.rfind("_Z", 0), 0u) << "decorated name expected: " << symbol.mangled;
  }
}

// Every defined dynamic symbol must be an expected export or a runtime hook that names none of our
// code; anything else is one failure. The empty check comes first so an unreadable library fails
// here rather than only at the final comparison.
TEST(LibrarySymbols, NothingElseIsVisible) {
  auto symbols = core_library::definedDynamicSymbols();
  ASSERT_FALSE(symbols.empty()) << "could not read the dynamic symbols of " << core_library::path();
  std::set<std::string> exported;
  for (const auto& symbol : symbols) {
    std::string name = core_library::functionName(symbol.demangled);
    if (expectedExportNames().count(name)) {
      exported.insert(name);
      continue;
    }
    // The sanitizers' runtime alone may add its hooks to an instrumented build.
    if (isRuntimeSupport(symbol.demangled) && !mentionsOurCode(symbol.demangled)) continue;
    ADD_FAILURE() << "unexpected exported symbol: " << symbol.demangled
                  << (isFromStandardLibrary(symbol.demangled) ? " (a standard-library instantiation)" : "");
  }
  EXPECT_EQ(exported, expectedExportNames());
}

// Reads the command's whole output through a pipe in 4096-byte chunks. If popen fails, the result
// is empty, so the find checks below fail instead of crashing; the command's exit status is not
// looked at.
std::string commandOutput(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
  ::pclose(pipe);
  return text;
}

// GNU_RELRO in the program headers gives read-only relocations, BIND_NOW or "Flags: NOW" in the
// dynamic section gives binding at load, and an import of __stack_chk_fail shows stack-protector
// code. The path is shell-quoted because each command runs through the shell.
TEST(LibraryHardening, FullRelroImmediateBindingAndStackCanaries) {
  const std::string path = core_library::path();
  const std::string segments = commandOutput("readelf -lW " + tests::shellQuoted(path));
  EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos) << "no read-only relocations";
  const std::string dynamic = commandOutput("readelf -dW " + tests::shellQuoted(path));
  EXPECT_TRUE(dynamic.find("BIND_NOW") != std::string::npos || dynamic.find("Flags: NOW") != std::string::npos)
      << dynamic;
  const std::string imports = commandOutput(std::string(VELQOR_NM_PROGRAM) + " -D --undefined-only " + tests::shellQuoted(path));
  EXPECT_NE(imports.find("__stack_chk_fail"), std::string::npos) << "built without stack protection";
}

// C functions keep unmangled names, so a defined symbol whose raw name starts with hid_ would be a
// hidapi function re-exported from the core.
TEST(LibrarySymbols, HidapiIsLinkedNotReexported) {
  for (const auto& symbol : core_library::definedDynamicSymbols())
    EXPECT_NE(symbol.mangled.rfind("hid_", 0), 0u) << symbol.mangled;
}

// The leading space in " hid_" matches the start of the symbol column in nm's output, not a hid_
// buried inside another name.
TEST(LibrarySymbols, HidapiIsImportedFromItsOwnLibrary) {
  std::string command = std::string(VELQOR_NM_PROGRAM) + " -D --undefined-only " + tests::shellQuoted(core_library::path());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  bool importsHidapi = false;
  char line[4096];
  while (std::fgets(line, sizeof(line), pipe) != nullptr)
    if (std::string(line).find(" hid_") != std::string::npos) importsHidapi = true;
  ::pclose(pipe);
  EXPECT_TRUE(importsHidapi);
}
