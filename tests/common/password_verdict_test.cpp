// The shared reading of a failed password check: which core results are the token's verdict, and
// which counts of tries are counts.
#include <gtest/gtest.h>

#include "common/PasswordVerdict.h"

namespace {

using passwords::CheckFailure;

TEST(PasswordVerdict, OnlyTheTokensRefusalIsAVerdict) {
  const struct {
    int result;
    CheckFailure expected;
  } cases[] = {
      {-202, CheckFailure::Refused},       {63, CheckFailure::Refused},         {64, CheckFailure::Refused},
      {-1, CheckFailure::TokenMissing},    {-106, CheckFailure::TokenMissing},  {-101, CheckFailure::Unreachable},
      {-103, CheckFailure::Exchange},      {-108, CheckFailure::Exchange},      {-700, CheckFailure::Exchange},
      {-701, CheckFailure::Exchange},      {-702, CheckFailure::Exchange},      {-201, CheckFailure::Exchange},
      {40, CheckFailure::Exchange},        {49, CheckFailure::Exchange},        {66, CheckFailure::Exchange},
      {69, CheckFailure::Exchange},        {256, CheckFailure::Exchange},       {48, CheckFailure::ClockMismatch},
      {24, CheckFailure::HostSide},        {-2, CheckFailure::HostSide},        {13, CheckFailure::HostSide},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passwords::classifyCheckFailure(c.result), c.expected) << c.result;
    EXPECT_EQ(passwords::isVerdict(c.expected), c.expected == CheckFailure::Refused) << c.result;
  }
}

TEST(PasswordVerdict, ACountIsZeroTo255) {
  const std::pair<int, int> cases[] = {{0, 0}, {3, 3}, {255, 255}, {256, -1}, {-1, -1}, {-701, -1}};
  for (auto [reported, expected] : cases) EXPECT_EQ(passwords::triesOf(reported), expected) << reported;
}

}  // namespace
