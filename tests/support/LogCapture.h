#pragma once
// Points the daily log (TMPDIR) and the registry (VELQOR_REGISTRY_DIR) at fresh temporary folders for
// as long as the object lives, and reads back what was logged, so that tests can check the lines a
// failure leaves.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/Logging.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"

namespace tests {

// How many times `part` stands in `text` (lines a run logged, say), without overlaps.
inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Everything the files below `folder` hold (the log files of every process and day there).
inline std::string textOfFilesBelow(const std::string& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    all += content.str();
  }
  return all;
}

// The folders the log and the registry are pointed at, and the log file of today. Holds no free
// names such as text(), so that gtest fixtures can build on it without taking names from test bodies.
class LogFolders {
 public:
  LogFolders() {
    environment_.set("TMPDIR", temp_.path());
    environment_.set("VELQOR_REGISTRY_DIR", registry_.path());
    refreshLogLevel();
  }
  // The level of this registry folder is not kept for whoever logs next.
  ~LogFolders() { refreshLogLevel(); }
  LogFolders(const LogFolders&) = delete;
  LogFolders& operator=(const LogFolders&) = delete;

  // Writes HKLM.reg with the given value lines under the system's key ("" for no value at all).
  void setMachineValues(const std::string& valueLines) {
    std::ofstream(registry_.path() + "/HKLM.reg") << "[Software\\Brelvane Scanworks\\Velqor]\n" << valueLines;
    // This process's logging sees the new level at once rather than within its second.
    refreshLogLevel();
  }

  std::string makerFolder() const { return temp_.path() + "/Brelvane Scanworks"; }
  std::string processFolder() const { return makerFolder() + "/" + getProcessName(); }
  static std::string todayFileName() {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d.LOG", &local);
    return name;
  }
  std::string todayFile() const { return processFolder() + "/" + todayFileName(); }
  // This process's log file of today only.
  std::string logText() const { return readFile(todayFile()); }

 protected:
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  TempFolder temp_;
  TempFolder registry_;
  ScopedEnvironment environment_;
};

// The plain object for a test body: debug logging on while it lives.
class LogCapture : public LogFolders {
 public:
  LogCapture() { setMachineValues("\"logLevel\"=dword:00000003\n"); }

  // Everything logged since the capture began, whichever process or day file it went to.
  std::string text() const { return textOfFilesBelow(temp_.path()); }
  bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }
};

}  // namespace tests
