#pragma once
// The cycles of a host that loads one of our libraries, uses it from a thread and unloads it,
// twenty times over: no cycle fails, the host's own OpenSSL works after each, and the cycles leave
// no memory behind.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "tests/unload/HeapUse.h"
#include "tests/unload/HostOpenSsl.h"

namespace unload_test {

constexpr int kCycles = 20;
// What the cycles may add to the heap between the second and the last: a little room for what
// the C library and OpenSSL keep by themselves. A cycle that kept its own state would pass it.
constexpr long kHeapGrowthLimit = 4096;

// `cycle`: one load, use and unload; empty when it went well, else what failed.
inline void expectCyclesLeaveNothingBehind(HostOpenSsl& host, const std::function<std::string()>& cycle) {
  size_t heapAfterSecondCycle = 0;
  for (int number = 1; number <= kCycles; ++number) {
    SCOPED_TRACE("cycle " + std::to_string(number));
    ASSERT_EQ(cycle(), "");
    ASSERT_EQ(host.works(), "") << "the host's own OpenSSL after the unload";
    if (number == 2) heapAfterSecondCycle = heapBytesInUse();
  }
  const long growth = static_cast<long>(heapBytesInUse()) - static_cast<long>(heapAfterSecondCycle);
  std::printf("heap growth over cycles 3 to %d: %ld bytes\n", kCycles, growth);
  EXPECT_LT(growth, kHeapGrowthLimit);
  EXPECT_TRUE(noLeaksFound());
}

}  // namespace unload_test
