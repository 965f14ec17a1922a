#pragma once
// A test whose locks go to a fresh private folder of its own (VELQOR_LOCK_DIR), removed after it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/TempFolder.h"

namespace tests {

class LocksInATempFolder : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELQOR_LOCK_DIR", folder_.path().c_str(), 1); }
  void TearDown() override { unsetenv("VELQOR_LOCK_DIR"); }

  TempFolder folder_;
};

}  // namespace tests
