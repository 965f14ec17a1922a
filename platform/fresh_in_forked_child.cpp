#include "platform/fresh_in_forked_child.h"

#include <pthread.h>

namespace platform::fresh_in_forked_child {
namespace {

std::atomic<uint64_t> forks{0};

// Runs in the child before fork() returns there, while it is the only thread.
void countFork() { forks.fetch_add(1, std::memory_order_acq_rel); }

// Registered as the library loads, before any thread can fork: a handler registered at first use
// could miss the forks of threads started before, and a guarded local static is itself state a
// fork can leave half made.
const bool registered = ::pthread_atfork(nullptr, nullptr, countFork) == 0;

}  // namespace

uint64_t generation() {
  (void)registered;
  return forks.load(std::memory_order_acquire);
}

}  // namespace platform::fresh_in_forked_child
