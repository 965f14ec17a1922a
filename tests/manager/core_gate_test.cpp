// "Quit" closes the door to the core: it waits for a call inside, and no call enters afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "manager/CoreApi.h"

namespace {

TEST(CoreGate, ClosingWaitsForTheCallInside) {
  CoreGate& gate = CoreGate::instance();
  gate.enter();  // a window worker inside the core
  std::atomic<bool> closed{false};
  std::thread quit([&] {
    gate.closeAndWait();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed);
  gate.leave();  // its report arrives
  quit.join();
  EXPECT_TRUE(closed);
}

}  // namespace
