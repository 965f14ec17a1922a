#pragma once
// What the kernel says of another process's threads: whether one of them runs or waits for a
// processor, whether the process is stopped (a signal such as Ctrl-Z, or a debugger), or whether
// every thread sleeps; and how long each thread ran. A process whose
// threads cannot be read (gone, in a pid namespace this one does not see, or /proc hidden) is
// Unknown.
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace platform::process_state {

enum class State { Runs, Stopped, Sleeps, Unknown };

struct Thread {
  pid_t id = 0;
  char state = 0;  // as /proc gives it: R running or runnable, S sleeping, T stopped...
  uint64_t ranNs = 0;
};
struct Threads {
  State state = State::Unknown;
  std::vector<Thread> threads;
};

// Reads the threads only when the first one neither runs nor is stopped.
State of(pid_t pid);
Threads threadsOf(pid_t pid);
// Whether a thread that is runnable in `now` ran too little since `before` to have come (about a
// millisecond): the process is short of processor time.
bool shortOfProcessor(const Threads& before, const Threads& now);

}  // namespace platform::process_state
