#include "common/LogLevelCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "common/Logging.h"
#include "tests/support/LogFixture.h"

namespace {

// The clock and the setting the cache under test sees; reads counts the settings it took.
std::atomic<int64_t> g_nowMs{0};
std::atomic<int> g_setting{2};
std::atomic<int> g_reads{0};

int64_t fakeNow() { return g_nowMs.load(); }
int countedSetting() {
  ++g_reads;
  return g_setting.load();
}

class LogLevelCacheTest : public tests::LogFixture {
 protected:
  void SetUp() override {
    g_nowMs = 5000;
    g_setting = 2;
    g_reads = 0;
  }
  LogLevelCache cache{countedSetting, fakeNow, 1000};
};

TEST_F(LogLevelCacheTest, ChangedSettingTakesEffectWithinTheLifetime) {
  struct Step {
    int64_t advanceMs;
    int setting;  // the value in the settings when this step asks
    bool forget;
    int level;
    int reads;  // settings read so far
  } steps[] = {
      {0, 3, false, 3, 1},      // the first line reads the setting
      {0, 1, false, 3, 1},      // a change is not read again at once
      {999, 1, false, 3, 1},    // nor within the second
      {1, 1, false, 1, 2},      // a second after the reading it is
      {500, -1, false, 1, 2},   // then kept for the next second
      {0, -1, true, -1, 3},     // unless forgotten
      {0, 0, false, -1, 3},
      {1000, 0, false, 0, 4},
      {1000, 0, false, 0, 5},  // an unchanged setting is read once a second too
  };
  int index = 0;
  for (const Step& step : steps) {
    g_nowMs += step.advanceMs;
    g_setting = step.setting;
    if (step.forget) cache.forget();
    EXPECT_EQ(cache.level(), step.level) << "step " << index;
    EXPECT_EQ(g_reads.load(), step.reads) << "step " << index;
    ++index;
  }
}

// The kept level is handed out only while it is younger than the lifetime, and asking for it never
// reads the setting (code outside a fork gate asks it before it logs).
TEST_F(LogLevelCacheTest, KeptLevelOnlyWhileFreshAndNeverReads) {
  struct Step {
    int64_t advanceMs;
    bool readFirst;  // level() is asked before keptLevel()
    bool forget;
    std::optional<int> kept;
    int reads;
  } steps[] = {
      {0, false, false, std::nullopt, 0},  // nothing read yet
      {0, true, false, 3, 1},
      {999, false, false, 3, 1},
      {1, false, false, std::nullopt, 1},  // a lifetime old: the caller must read it afresh
      {0, true, false, 3, 2},
      {0, false, true, std::nullopt, 2},   // forgotten
  };
  g_setting = 3;
  int index = 0;
  for (const Step& step : steps) {
    g_nowMs += step.advanceMs;
    if (step.readFirst) cache.level();
    if (step.forget) cache.forget();
    EXPECT_EQ(cache.keptLevel(), step.kept) << "step " << index;
    EXPECT_EQ(g_reads.load(), step.reads) << "step " << index;
    ++index;
  }
}

// The same through the settings file itself.
TEST_F(LogLevelCacheTest, RegistryChangeSeenAfterTheLifetime) {
  LogLevelCache fromRegistry{readLogLevelSetting, fakeNow, 1000};
  setMachineValues("\"logLevel\"=dword:00000003\n");
  EXPECT_EQ(fromRegistry.level(), 3);
  setMachineValues("\"logLevel\"=dword:00000001\n");
  g_nowMs += 999;
  EXPECT_EQ(fromRegistry.level(), 3);
  g_nowMs += 1;
  EXPECT_EQ(fromRegistry.level(), 1);
  setMachineValues("");
  g_nowMs += 1000;
  EXPECT_EQ(fromRegistry.level(), 2);
}

// Threads that all find the level stale read it once between them; none waits for another.
TEST_F(LogLevelCacheTest, OneRefreshAmongConcurrentCallers) {
  g_setting = 3;
  ASSERT_EQ(cache.level(), 3);
  g_setting = 1;
  g_nowMs += 1000;
  std::vector<std::thread> callers;
  std::atomic<int> sawNew{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        const int level = cache.level();
        ASSERT_TRUE(level == 3 || level == 1) << level;
        if (level == 1) ++sawNew;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(g_reads.load(), 2);
  EXPECT_EQ(cache.level(), 1);
  EXPECT_GT(sawNew.load(), 0);
}

// The process-wide threshold: the logging functions follow a setting the program has just changed
// once it asks for a fresh reading.
TEST_F(LogLevelCacheTest, ProcessLevelFollowsARefresh) {
  setMachineValues("\"logLevel\"=dword:00000003\n");
  EXPECT_EQ(getLogLevel(), 3);
  std::ofstream(registry_.path() + "/HKLM.reg") << "[Software\\Brelvane Scanworks\\Velqor]\n\"logLevel\"=dword:00000001\n";
  refreshLogLevel();
  EXPECT_EQ(getLogLevel(), 1);
  logError("not written at level 1");
  EXPECT_EQ(logText(), "");
}

}  // namespace
