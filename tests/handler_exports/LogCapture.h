#pragma once
// Points the daily log at a temporary folder with debug logging on and reads back what was written.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TempFolder.h"

class LogCapture {
 public:
  LogCapture() {
    std::filesystem::create_directories(folder_.path() + "/reg");
    std::filesystem::create_directories(folder_.path() + "/tmp");
    std::ofstream(folder_.path() + "/reg/HKLM.reg")
        << "[Software\\Brelvane Scanworks\\Velqor]\n\"logLevel\"=dword:00000003\n";
    save("VELQOR_REGISTRY_DIR", oldRegistry_, hadRegistry_);
    save("TMPDIR", oldTmp_, hadTmp_);
    setenv("VELQOR_REGISTRY_DIR", (folder_.path() + "/reg").c_str(), 1);
    setenv("TMPDIR", (folder_.path() + "/tmp").c_str(), 1);
  }
  ~LogCapture() {
    restore("VELQOR_REGISTRY_DIR", oldRegistry_, hadRegistry_);
    restore("TMPDIR", oldTmp_, hadTmp_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path() + "/tmp")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path());
      std::stringstream content;
      content << file.rdbuf();
      all += content.str();
    }
    return all;
  }
  bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  static void save(const char* name, std::string& out, bool& had) {
    const char* value = std::getenv(name);
    had = value != nullptr;
    out = value ? value : "";
  }
  static void restore(const char* name, const std::string& value, bool had) {
    if (had)
      setenv(name, value.c_str(), 1);
    else
      unsetenv(name);
  }

  tests::TempFolder folder_;
  std::string oldRegistry_;
  std::string oldTmp_;
  bool hadRegistry_ = false;
  bool hadTmp_ = false;
};
