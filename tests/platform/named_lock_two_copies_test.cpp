// Two copies of the lock in one process, as a program that loads the core library by two paths has
// them: each keeps a lock state of its own, and still they exclude each other and every other
// process, whichever holds and however the other comes and goes.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/platform/LockTakers.h"
#include "tests/platform/LocksInATempFolder.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/TempFolder.h"

namespace {

const char* const kName = "Global\\Test_Two_Copies";

struct Copy {
  void* library = nullptr;
  char (*take)(const char*, int) = nullptr;
  void (*giveBack)() = nullptr;

  bool load(const std::string& path) {
    library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    take = reinterpret_cast<char (*)(const char*, int)>(::dlsym(library, "velqorTestTake"));
    giveBack = reinterpret_cast<void (*)()>(::dlsym(library, "velqorTestGiveBack"));
    return take != nullptr && giveBack != nullptr;
  }
};

// What another process gets without waiting.
char anotherProcessTakes() {
  tests::Signal told;
  tests::OwnedChild other(tests::forkDyingWithParent());
  if (other.pid() == 0) {
    platform::NamedLock lock(kName);
    const platform::NamedLock::Hold hold = lock.acquireHold(std::chrono::milliseconds(0));
    told.give(tests::holdOf(hold));
    if (platform::NamedLock::holdsSomething(hold)) lock.release();
    ::_exit(0);
  }
  const char hold = told.take();
  other.wait();
  return hold;
}

class NamedLockTwoCopies : public tests::LocksInATempFolder {};

TEST_F(NamedLockTwoCopies, ExcludeEachOtherAndEveryOtherProcess) {
  tests::TempFolder folder;
  Copy first, second;
  for (const char* copy : {"first", "second"}) {
    std::filesystem::copy_file(VELQOR_NAMED_LOCK_COPY, folder.path() + "/" + copy + ".so");
  }
  ASSERT_TRUE(first.load(folder.path() + "/first.so")) << ::dlerror();
  ASSERT_TRUE(second.load(folder.path() + "/second.so")) << ::dlerror();
  ASSERT_NE(first.take, second.take) << "the two paths gave one copy";

  EXPECT_EQ(first.take(kName, 1000), 'A');
  EXPECT_EQ(second.take(kName, 100), 'T') << "the second copy took the lock the first holds";
  second.giveBack();
  EXPECT_EQ(anotherProcessTakes(), 'T');
  first.giveBack();
  EXPECT_EQ(second.take(kName, 1000), 'A');
  EXPECT_EQ(anotherProcessTakes(), 'T') << "another process took the lock the second copy holds";
  EXPECT_EQ(first.take(kName, 100), 'T') << "the first copy took the lock the second holds";
  first.giveBack();
  EXPECT_EQ(anotherProcessTakes(), 'T') << "the first copy's release let go of the second's hold";
  second.giveBack();
  EXPECT_EQ(anotherProcessTakes(), 'A');
}

}  // namespace
