#pragma once
// Debug logging into a per-test temporary folder, so tests can read which lines were written.
#include "tests/support/LogFixture.h"

namespace tests {

class HostLogTest : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    setMachineValues("\"logLevel\"=dword:00000003\n");
  }
  bool logged(const std::string& line) const { return logText().find(line) != std::string::npos; }
};

}  // namespace tests
