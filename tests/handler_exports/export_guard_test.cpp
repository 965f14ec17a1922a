// What escapes a handler call never crosses the exported interface: it is logged and the export
// answers its failure result.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "handler/ExportGuard.h"
#include "tests/support/LogCapture.h"

using export_guard::guardedCall;
using tests::LogCapture;

// guardedCall takes the export's name, the call and a fallback. When the call returns normally,
// its value comes back unchanged and the fallback is not used.
TEST(ExportGuard, PassesTheResultThrough) {
  EXPECT_EQ(guardedCall("velqor_x", [] { return 7; }, [] { return -1; }), 7);
}

TEST(ExportGuard, StandardExceptionBecomesTheFailureResultAndALogLine) {
  LogCapture log;
  // A standard exception's what() text is logged after the name and ": exception: ", and the
  // fallback's value is returned.
  int result = guardedCall(
      "velqor_signHash", []() -> int { throw std::runtime_error("boom"); }, [] { return -1; });
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(log.contains("velqor_signHash: exception: boom"));
}

TEST(ExportGuard, AnyThrownValueIsCaught) {
  LogCapture log;
  // A thrown value that is not a standard exception is still caught, and it is logged as
  // "unknown".
  bool result = guardedCall(
      "velqor_changeSOPassword", []() -> bool { throw 42; }, [] { return false; });
  EXPECT_FALSE(result);
  EXPECT_TRUE(log.contains("velqor_changeSOPassword: exception: unknown"));
}

TEST(ExportGuard, ReferenceResultsStayReferences) {
  std::vector<int> cache{1, 2};
  std::vector<int> empty;
  // Reference results are compared by address. The call's own object comes back, and on a throw
  // the fallback's object comes back.
  std::vector<int>& same = guardedCall(
      "velqor_list", [&]() -> std::vector<int>& { return cache; }, [&]() -> std::vector<int>& { return empty; });
  EXPECT_EQ(&same, &cache);
  std::vector<int>& fallback = guardedCall(
      "velqor_list", [&]() -> std::vector<int>& { throw std::bad_alloc(); },
      [&]() -> std::vector<int>& { return empty; });
  EXPECT_EQ(&fallback, &empty);
}
