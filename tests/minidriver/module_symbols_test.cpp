// The built module exports exactly the 45 minidriver entry points, as plain C names, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include "tests/support/ShellQuote.h"

namespace {

// The count is checked on its own in the test, because a set silently merges a duplicated name and
// would then hold fewer than 45.
const std::set<std::string>& expectedEntries() {
  static const std::set<std::string> names = {
      "CardAcquireContext", "CardDeleteContext", "CardQueryCapabilities", "CardDeleteContainer",
      "CardCreateContainer", "CardGetContainerInfo", "CardAuthenticatePin", "CardGetChallenge",
      "CardAuthenticateChallenge", "CardUnblockPin", "CardChangeAuthenticator", "CardDeauthenticate",
      "CardCreateDirectory", "CardDeleteDirectory", "CardCreateFile", "CardReadFile", "CardWriteFile",
      "CardDeleteFile", "CardEnumFiles", "CardGetFileInfo", "CardQueryFreeSpace", "CardQueryKeySizes",
      "CardSignData", "CardRSADecrypt", "CardConstructDHAgreement", "CardDeriveKey", "CardDestroyDHAgreement",
      "CardGetChallengeEx", "CardAuthenticateEx", "CardChangeAuthenticatorEx", "CardDeauthenticateEx",
      "CardGetContainerProperty", "CardSetContainerProperty", "CardGetProperty", "CardSetProperty",
      "MDImportSessionKey", "MDEncryptData", "CardImportSessionKey", "CardGetSharedKeyHandle",
      "CardGetAlgorithmProperty", "CardGetKeyProperty", "CardSetKeyProperty", "CardDestroyKey",
      "CardProcessEncryptedData", "CardCreateContainerEx"};
  return names;
}

struct Symbol {
  char type;
  std::string name;
};

// Runs nm -D --defined-only on the library through popen and keeps the address, type letter and
// name of each line. Lines with fewer than three fields are skipped, and any version suffix from
// '@' is cut, so name@@tag becomes name. If popen fails, the result is empty.
std::vector<Symbol> definedDynamicSymbols(const char* library = VELQOR_MINIDRIVER_PATH) {
  std::string command = std::string(VELQOR_NM_PROGRAM) + " -D --defined-only " + tests::shellQuoted(library);
  std::vector<Symbol> symbols;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    name = name.substr(0, name.find('@'));
    symbols.push_back({type[0], name});
  }
  ::pclose(pipe);
  return symbols;
}

}  // namespace

TEST(MinidriverSymbols, ExportsExactlyTheFortyFiveEntryPoints) {
  std::set<std::string> exported;
  for (const Symbol& symbol : definedDynamicSymbols()) {
    // 'T' marks a symbol in the text (code) section, so an exported data object fails here.
    EXPECT_EQ(symbol.type, 'T') << symbol.name << " is not code";
    exported.insert(symbol.name);
  }
  EXPECT_EQ(expectedEntries().size(), 45u);
  EXPECT_EQ(exported, expectedEntries());
}

// The fake core library stands in for the real one: it exports the same decorated velqor_* names.
TEST(MinidriverSymbols, TheFakeCoreExportsWhatTheRealCoreExports) {
  // Keeps only velqor_ names that nm marks as code. The real core must have 64 of them, and the
  // fake core must have the same set.
  auto velqorNames = [](const char* library) {
    std::set<std::string> names;
    for (const Symbol& symbol : definedDynamicSymbols(library)) {
      if (symbol.name.find("velqor_") != std::string::npos && symbol.type == 'T') names.insert(symbol.name);
    }
    return names;
  };
  std::set<std::string> real = velqorNames(VELQOR_CORE_LIBRARY_PATH);
  EXPECT_EQ(real.size(), 64u);
  EXPECT_EQ(velqorNames(VELQOR_FAKE_CORE_PATH), real);
}
