#pragma once
// Points logging at a fresh temporary folder and a fresh registry folder for one test.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "common/Logging.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TempFolder.h"

namespace tests {

class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("TMPDIR", temp_.path());
    environment_.set("VELQOR_REGISTRY_DIR", registry_.path());
  }

  // Writes HKLM.reg with the given value lines under the system's key ("" for no value at all).
  void setMachineValues(const std::string& valueLines) {
    std::ofstream(registry_.path() + "/HKLM.reg") << "[Software\\Brelvane Scanworks\\Velqor]\n" << valueLines;
  }

  std::string makerFolder() const { return temp_.path() + "/Brelvane Scanworks"; }
  std::string processFolder() const { return makerFolder() + "/" + getProcessName(); }
  static std::string todayFileName() {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d.LOG", &local);
    return text;
  }
  std::string todayFile() const { return processFolder() + "/" + todayFileName(); }
  std::string logText() const {
    std::ifstream in(todayFile(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  TempFolder temp_;
  TempFolder registry_;
  ScopedEnvironment environment_;
};

}  // namespace tests
