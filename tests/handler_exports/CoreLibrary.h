#pragma once
// The built core library as a caller sees it: its dynamic symbol table (read with nm) and its
// exports resolved with dlsym by their decorated names.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/ShellQuote.h"

namespace core_library {

inline const char* path() { return VELQOR_CORE_LIBRARY_PATH; }

struct DynamicSymbol {
  char type = '?';
  std::string mangled;
  std::string demangled;
};

inline std::string demangle(const std::string& mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && text ? std::string(text.get()) : mangled;
}

// Every defined symbol of the dynamic symbol table.
inline std::vector<DynamicSymbol> definedDynamicSymbols() {
  std::string command = std::string(VELQOR_NM_PROGRAM) + " -D --defined-only " + tests::shellQuoted(path());
  std::vector<DynamicSymbol> symbols;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[8192];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    size_t version = name.find('@');  // versioned names carry "@VERSION"
    if (version != std::string::npos) name.erase(version);
    symbols.push_back({type[0], name, demangle(name)});
  }
  ::pclose(pipe);
  return symbols;
}

// The export's plain name: the demangled text before its parameter list.
inline std::string functionName(const std::string& demangled) {
  std::string head = demangled.substr(0, demangled.find('('));
  size_t space = head.rfind(' ');  // a return type is not part of a plain function's demangled name
  if (space != std::string::npos) head = head.substr(space + 1);
  size_t abiTag = head.find("[abi:");  // returned standard strings tag the name with their ABI
  return abiTag == std::string::npos ? head : head.substr(0, abiTag);
}

// plain name -> decorated name of every velqor_* symbol.
inline std::map<std::string, std::string> exportedVelqorFunctions() {
  std::map<std::string, std::string> exports;
  for (const auto& symbol : definedDynamicSymbols()) {
    std::string name = functionName(symbol.demangled);
    if (name.rfind("velqor_", 0) == 0) exports[name] = symbol.mangled;
  }
  return exports;
}

}  // namespace core_library
