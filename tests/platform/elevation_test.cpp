/*
 * Checks elevatedFor against a table of real and effective user and group ids. It then checks that
 * isElevated follows this process's own ids unless setOverride forces an answer, and that passing
 * nullopt returns to them.
 */
#include "platform/elevation.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using platform::elevation::elevatedFor;

TEST(Elevation, TheRuleOnTheIds) {
  struct Case {
    const char* name;
    uid_t realUser, effectiveUser;
    gid_t realGroup, effectiveGroup;
    bool elevated;
  };
  // In the table, a set of ids counts as elevated when an effective id differs from its real one,
  // or when all of them are root (0).
  const Case cases[] = {
      {"plain user", 1000, 1000, 1000, 1000, false},
      {"root", 0, 0, 0, 0, true},
      {"set-uid root program", 1000, 0, 1000, 1000, true},
      {"set-uid to another user", 1000, 1001, 1000, 1000, true},
      {"set-gid program", 1000, 1000, 1000, 42, true},
      {"effective root with real root group", 1000, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    // Names the failing row, since every row shares one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elevatedFor(c.realUser, c.effectiveUser, c.realGroup, c.effectiveGroup), c.elevated);
  }
}

TEST(Elevation, ThisProcessAndTheTestsOverride) {
  const bool system = elevatedFor(::getuid(), ::geteuid(), ::getgid(), ::getegid());
  EXPECT_EQ(platform::elevation::isElevated(), system);
  platform::elevation::setOverride(false);
  EXPECT_FALSE(platform::elevation::isElevated());
  platform::elevation::setOverride(true);
  EXPECT_TRUE(platform::elevation::isElevated());
  // Resetting the override leaves later tests seeing the process's real state.
  platform::elevation::setOverride(std::nullopt);
  EXPECT_EQ(platform::elevation::isElevated(), system);
}

}  // namespace
