// What another user does to /tmp (squatting the user's shared folder name, then giving it up),
// together with what the user's own tools do (a cache cleaner emptying ~/.cache), while a process
// of the user holds a lock: a second process of the user is still kept out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/platform/FakeMachine.h"
#include "tests/platform/LockTakers.h"

namespace {

using tests::Where;

constexpr uid_t kTheUser = 4242;  // the user the test acts as (it needs root to squat as another)

struct SequenceCase {
  const char* name;
  std::function<void(tests::FakeMachine&)> whileHeld;  // between the first's lock and the second's
};

void squatGoes(tests::FakeMachine& m) { ::rmdir(m.sharedName().c_str()); }

void cacheCleaned(tests::FakeMachine& m) {
  std::error_code ignored;
  std::filesystem::remove_all(m.places.home + "/.cache", ignored);
}

// The first process takes the lock while another user squats the shared name: it holds in the
// home's folder and a folder of its own in /tmp. Then the squat goes and ~/.cache is emptied, so
// that the home's folder a later process makes is a new one and the shared name is free to make.
TEST(NamedLockSequences, SquatsRemovalsAndTheCacheCleanerNeverLetASecondHolderIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's squat needs root";
  const SequenceCase cases[] = {
      {"the squat goes, then the cache cleaner runs",
       [](tests::FakeMachine& m) {
         squatGoes(m);
         cacheCleaned(m);
       }},
      {"the squat goes, a third process makes the shared name (and waits in vain), then the cleaner runs",
       [](tests::FakeMachine& m) {
         squatGoes(m);
         EXPECT_EQ(tests::takesAndLeaves(m, Where::Outside), 'T') << "the third process got the lock";
         cacheCleaned(m);
       }},
      {"the cache cleaner runs, then the squat goes",
       [](tests::FakeMachine& m) {
         cacheCleaned(m);
         squatGoes(m);
       }},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    tests::FakeMachine machine;
    machine.actAs(kTheUser);
    machine.places.systemRun.clear();
    tests::takenByAnotherUser(machine.sharedName());
    const std::string holds = tests::twoProcessesTakeTurns(machine, Where::Outside, Where::Outside,
                                                           [&machine, &c] { c.whileHeld(machine); });
    EXPECT_EQ(holds, "ATA") << "A: held by all processes, T: by this process alone (another holds it), U: "
                               "unavailable; first holder, second while held, second afterwards";
  }
}

}  // namespace
