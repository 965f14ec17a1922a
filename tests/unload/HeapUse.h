#pragma once
// The bytes the process holds on the heap, to tell whether load cycles leave memory behind: the
// sanitizer allocator's own count in a sanitizer build (whose quarantine makes the resident size
// meaningless), the C library's count otherwise. The C library counts the chunks its per-thread
// caches keep and the headers of the arenas it adds for new threads as in use, so the tests run
// with those caches off and one arena (GLIBC_TUNABLES, set where the tests are registered). And,
// in a sanitizer build, a leak check that reports and goes on.
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The sanitizer runtime's count of the bytes it handed out and has not got back (GCC ships no
// header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace unload_test {

inline size_t heapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// True when the leak checker finds nothing unreachable (or there is no leak checker).
inline bool noLeaksFound() {
#if defined(__SANITIZE_ADDRESS__)
  return __lsan_do_recoverable_leak_check() == 0;
#else
  return true;
#endif
}

}  // namespace unload_test
