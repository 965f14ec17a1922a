// The shared reading of a failed password check: which core results are the token's verdict, and
// which counts of tries are counts.
#include <gtest/gtest.h>

#include "common/PasswordVerdict.h"
#include "tests/support/PasswordCheckResults.h"

namespace {

using passwords::CheckFailure;
using tests::password_checks::Reading;

// Gives the CheckFailure the classifier must return for each test reading; Accepted, DeviceError
// and any reading the switch does not name fall through to Exchange.
CheckFailure failureOf(Reading reading) {
  switch (reading) {
    case Reading::WrongPin: return CheckFailure::Refused;
    case Reading::Locked: return CheckFailure::Locked;
    case Reading::TokenGone: return CheckFailure::TokenMissing;
    case Reading::Unreachable: return CheckFailure::Unreachable;
    case Reading::ClockMismatch: return CheckFailure::ClockMismatch;
    case Reading::HostSide: return CheckFailure::HostSide;
    case Reading::Accepted:
    case Reading::DeviceError: break;
  }
  return CheckFailure::Exchange;
}

// Every listed result code except accepted ones must be classified as failureOf predicts.
// passwords::isVerdict must agree with the table's own isVerdict, so a result counts as the
// token's verdict exactly when the shared code says so.
TEST(PasswordVerdict, OnlyTheTokensRefusalCodesAreAVerdict) {
  for (const auto& row : tests::password_checks::everyResult()) {
    if (row.reading == Reading::Accepted) continue;
    const CheckFailure failure = passwords::classifyCheckFailure(row.code);
    EXPECT_EQ(failure, failureOf(row.reading)) << row.code;
    EXPECT_EQ(passwords::isVerdict(failure), tests::password_checks::isVerdict(row.reading)) << row.code;
  }
}

// Exact values are pinned, and neighbours of named codes such as 49, 66 and 69 must still fall to
// Exchange. This shows that codes are matched one by one, not by ranges, and that any code not
// named, such as 1, 255 or 1000, becomes Exchange.
TEST(PasswordVerdict, TheNamedFailuresKeepTheirNames) {
  const struct {
    int result;
    CheckFailure expected;
  } cases[] = {
      {-202, CheckFailure::Refused},       {63, CheckFailure::Refused},         {64, CheckFailure::Locked},
      {-1, CheckFailure::TokenMissing},    {-106, CheckFailure::TokenMissing},  {-101, CheckFailure::Unreachable},
      {-103, CheckFailure::Exchange},      {-108, CheckFailure::Exchange},      {-700, CheckFailure::Exchange},
      {-701, CheckFailure::Exchange},      {-702, CheckFailure::Exchange},      {-201, CheckFailure::Exchange},
      {40, CheckFailure::Exchange},        {49, CheckFailure::Exchange},        {66, CheckFailure::Exchange},
      {69, CheckFailure::Exchange},        {256, CheckFailure::Exchange},       {1, CheckFailure::Exchange},
      {9, CheckFailure::Exchange},         {255, CheckFailure::Exchange},       {1000, CheckFailure::Exchange},
      {48, CheckFailure::ClockMismatch},   {24, CheckFailure::HostSide},        {-2, CheckFailure::HostSide},
      {13, CheckFailure::HostSide},
  };
  for (const auto& c : cases) EXPECT_EQ(passwords::classifyCheckFailure(c.result), c.expected) << c.result;
}

// triesOf passes 0 to 255 through unchanged and turns anything outside that range into -1, so 256,
// -1 and -701 all read as no count.
TEST(PasswordVerdict, ACountIsZeroTo255) {
  const std::pair<int, int> cases[] = {{0, 0}, {3, 3}, {255, 255}, {256, -1}, {-1, -1}, {-701, -1}};
  for (auto [reported, expected] : cases) EXPECT_EQ(passwords::triesOf(reported), expected) << reported;
}

// A Locked verdict always leaves 0 tries, whatever was reported (3, -701 or 0). A Refused verdict
// keeps the count as triesOf reads it, so 3 stays 3 and -701 becomes -1.
TEST(PasswordVerdict, ARefusalForWantOfTriesLeavesNone) {
  const struct {
    CheckFailure verdict;
    int reported, expected;
  } cases[] = {
      {CheckFailure::Locked, 3, 0},  {CheckFailure::Locked, -701, 0},  {CheckFailure::Locked, 0, 0},
      {CheckFailure::Refused, 3, 3}, {CheckFailure::Refused, -701, -1}, {CheckFailure::Refused, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(passwords::triesAfter(c.verdict, c.reported), c.expected) << c.reported;
}

}  // namespace
