#pragma once

#include <gtest/gtest.h>

// A fork while another thread allocates leaves the sanitizers' allocator locked in the child, so
// tests that fork beside busy threads run on the release build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELQOR_SKIP_FORK_BESIDE_THREADS_UNDER_SANITIZERS() \
  GTEST_SKIP() << "the sanitizers' allocator does not survive a fork while another thread allocates"
#else
#define VELQOR_SKIP_FORK_BESIDE_THREADS_UNDER_SANITIZERS() \
  do {                                                     \
  } while (false)
#endif
