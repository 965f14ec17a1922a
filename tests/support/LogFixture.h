#pragma once
// Points logging at a fresh temporary folder and a fresh registry folder for one test.
#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace tests {

// The registry folder starts empty: tests write the values they need with setMachineValues().
class LogFixture : public ::testing::Test, protected LogFolders {
 protected:
  void SetUp() override {}
};

}  // namespace tests
