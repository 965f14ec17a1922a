// A host that loads and unloads the core library again and again (a browser loading and dropping a
// PKCS #11 module) must not pay for each cycle: memory, open files and threads stay as they were.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"
#include "tests/handler_exports/CoreLibrary.h"

// Present when the test runs under AddressSanitizer. Its heap figures do not stay flat whatever the
// library does (its __cxa_atexit hook adds an entry of its own to the process's exit list for every
// static object of every load), so there the measure is the leak check: what a cycle leaves behind
// and nothing refers to any more.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

bool underSanitizer() { return __lsan_do_recoverable_leak_check != nullptr; }

size_t heapInUse() { return underSanitizer() ? 0 : mallinfo2().uordblks; }

size_t entriesIn(const char* folder) {
  size_t count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

std::set<std::string> loadedObjects() {
  std::set<std::string> names;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && *info->dlpi_name) static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

struct Figures {
  size_t heap;
  size_t files;
  size_t threads;
};

Figures measure() { return {heapInUse(), entriesIn("/proc/self/fd"), entriesIn("/proc/self/task")}; }

// One cycle as a host makes it: load, list the tokens (which starts the HID layer), unload.
void cycle(const std::map<std::string, std::string>& exports) {
  void* library = ::dlopen(core_library::path(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto list = reinterpret_cast<decltype(&velqor_getConnectedDeviceList)>(
      ::dlsym(library, exports.at("velqor_getConnectedDeviceList").c_str()));
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list(false, nullptr).empty());
  ASSERT_EQ(::dlclose(library), 0);
}

}  // namespace

TEST(LibraryCycles, TwoHundredLoadsAndUnloadsLeaveNothingBehind) {
  // No PC/SC service: the cycles must not depend on (or wait for) the machine's pcscd.
  ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/velqor-test-pcscd.comm", 1);
  const auto exportNames = core_library::exportedVelqorFunctions();  // nm runs once, before measuring
  ASSERT_FALSE(exportNames.empty());

  // The system libraries the core brings in keep start-up allocations of their own when they are
  // unloaded; they stay loaded here so that only what the core leaves behind is measured. hidapi is
  // the exception: its state is the core's to release.
  const std::set<std::string> before = loadedObjects();
  void* first = ::dlopen(core_library::path(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(first, nullptr) << ::dlerror();
  std::vector<void*> pinned;
  for (const std::string& name : loadedObjects()) {
    if (before.count(name) || name == core_library::path() || name.find("libhidapi") != std::string::npos) continue;
    if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) pinned.push_back(handle);
  }
  ::dlclose(first);

  for (int i = 0; i < 20; ++i) cycle(exportNames);  // warm-up: one-time allocations of the pinned libraries
  const Figures start = measure();
  for (int i = 0; i < 180; ++i) {
    cycle(exportNames);
    if (HasFatalFailure()) return;
  }
  const Figures end = measure();

  // 180 cycles: anything left per cycle (hidapi's 236 bytes among them) adds up well past this.
  EXPECT_LT(end.heap, start.heap + 8192) << "heap grew by " << (end.heap - start.heap) << " bytes";
  if (underSanitizer()) {
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the cycles leaked (see the report)";
  }
  EXPECT_EQ(end.files, start.files);
  EXPECT_EQ(end.threads, start.threads);
  // The pinned libraries stay loaded: unloading them now would only show their own start-up
  // allocations as leaks.
}
