// The device monitor: it erases the PIN state of tokens that went, starts one thread for
// concurrent opens, and stops at once even while a core-library call is stuck.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "provider/DeviceMonitor.h"
#include "provider/PinState.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

TEST(DeviceMonitor, ErasesTheStateOfTokensThatWent) {
  tests::LogCapture log;
  provider::stopDeviceMonitor();  // the library's own monitor, started by earlier opens, would erase these too
  provider::pinStates().clearAll();
  provider::pinStates().storeValidatedPin("STAYS", "1234");
  provider::pinStates().storeValidatedPin("GOES", "1234");
  std::mutex mutex;
  std::vector<std::string> connected{"STAYS", "GOES"};
  provider::DeviceMonitor monitor(
      [&] {
        std::lock_guard<std::mutex> hold(mutex);
        return connected;
      },
      5);
  monitor.start();
  ASSERT_TRUE(waitFor([&] { return monitor.passes() >= 1; }));
  EXPECT_TRUE(provider::pinStates().isPinValidated("GOES"));
  {
    std::lock_guard<std::mutex> hold(mutex);
    connected = {"STAYS"};
  }
  EXPECT_TRUE(waitFor([&] { return !provider::pinStates().hasRecord("GOES"); }));
  EXPECT_TRUE(provider::pinStates().isPinValidated("STAYS"));
  monitor.stop();
  EXPECT_TRUE(log.contains("Device disconnected: GOES"));
  EXPECT_FALSE(log.contains("Device disconnected: STAYS"));
  provider::pinStates().clearAll();
}

TEST(DeviceMonitor, ConcurrentStartsRunOneThread) {
  tests::LogCapture log;
  std::atomic<int> calls{0};
  provider::DeviceMonitor monitor(
      [&] {
        ++calls;
        return std::vector<std::string>{};
      },
      60000);
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i) starters.emplace_back([&] { monitor.start(); });
  for (auto& t : starters) t.join();
  ASSERT_TRUE(waitFor([&] { return monitor.passes() >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1) << "one thread, one pass so far";
  EXPECT_TRUE(log.contains("Monitor thread already running, not starting again."));
  monitor.stop();  // would sit out the minute-long pause if the stop did not wake the thread
  EXPECT_FALSE(monitor.running());
}

TEST(DeviceMonitor, AStopDoesNotWaitForAStuckCoreCall) {
  std::mutex mutex;
  std::condition_variable release;
  bool released = false;
  std::atomic<bool> entered{false};
  {
    provider::DeviceMonitor monitor(
        [&] {
          entered = true;
          std::unique_lock<std::mutex> hold(mutex);
          release.wait(hold, [&] { return released; });
          return std::vector<std::string>{};
        },
        5);
    monitor.start();
    ASSERT_TRUE(waitFor([&] { return entered.load(); }));
    monitor.stop();  // returns while the call is still blocked
    EXPECT_FALSE(monitor.running());
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
  }
  release.notify_all();
  std::this_thread::sleep_for(50ms);  // the detached thread finishes its call and ends
}

// A start after a stop that left a thread inside a stuck call: once that call returns, the old
// thread leaves, so only the new one keeps listing tokens.
TEST(DeviceMonitor, AThreadLeftInAStuckCallEndsWhenAnotherWasStarted) {
  std::mutex mutex;
  std::condition_variable release;
  bool released = false;
  std::atomic<bool> stuckEntered{false};
  std::atomic<int> callsAfterRelease{0};
  std::thread::id stuckThread;
  std::atomic<bool> oldThreadCalledAgain{false};
  provider::DeviceMonitor monitor(
      [&] {
        std::unique_lock<std::mutex> hold(mutex);
        if (!stuckEntered) {
          stuckEntered = true;
          stuckThread = std::this_thread::get_id();
          release.wait(hold, [&] { return released; });
        } else if (released) {
          if (std::this_thread::get_id() == stuckThread) oldThreadCalledAgain = true;
          ++callsAfterRelease;
        }
        return std::vector<std::string>{};
      },
      5);
  monitor.start();
  ASSERT_TRUE(waitFor([&] { return stuckEntered.load(); }));
  monitor.stop();
  monitor.start();
  {
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
  }
  release.notify_all();
  ASSERT_TRUE(waitFor([&] { return callsAfterRelease.load() >= 20; }));
  monitor.stop();
  EXPECT_FALSE(oldThreadCalledAgain.load());
}

}  // namespace
