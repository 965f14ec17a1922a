#pragma once
// Points this process's cross-process locks at a folder of the test's own (VELQOR_LOCK_DIR) for as
// long as the object lives, so that no other test or process meets them.
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"

namespace tests {

class PrivateLockFolder {
 public:
  PrivateLockFolder() { environment_.set("VELQOR_LOCK_DIR", folder_.path()); }

 private:
  TempFolder folder_;
  ScopedEnvironment environment_;
};

}  // namespace tests
