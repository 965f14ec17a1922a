/*
 * Reads /proc for another process: the state letter in its stat file, the state letter of each of
 * its threads, and how long each thread ran according to schedstat. of() answers from the
 * process's own letter when that is stopped or running, and reads every thread only otherwise.
 * threadsOf() gathers the threads and sums them up as one State. shortOfProcessor() compares two
 * readings of the same process, matching threads by id.
 */
#include "platform/lock/process_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace platform::process_state {
namespace {

// A small file of /proc, whole; false when it cannot be read.
bool readSmall(const char* path, char (&text)[512]) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // At most 511 bytes are read, which leaves room for the terminator; anything longer is cut off.
  const ssize_t length = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (length <= 0) return false;
  text[length] = '\0';
  return true;
}

// The state letter of a stat file (the field after the command's closing parenthesis), or 0.
char stateIn(const char* path) {
  char text[512];
  if (!readSmall(path, text)) return 0;
  // The command name may itself hold ')' or spaces, so only the last parenthesis ends it: "12 (a)
  // b) S 1" gives 'S'.
  const char* closing = std::strrchr(text, ')');
  return closing != nullptr && closing[1] == ' ' ? closing[2] : 0;
}

// Far more than a woken waiter takes to lock a free file: a thread that ran less while runnable
// got too little of a processor to come.
constexpr uint64_t kLittle = 1000000;

// 'D', a thread in an uninterruptible wait, counts as running.
bool running(char state) { return state == 'R' || state == 'D'; }
bool stopped(char state) { return state == 't' || state == 'T'; }

State stateOf(const std::vector<Thread>& threads) {
  if (threads.empty()) return State::Unknown;
  // A running thread outweighs a stopped one, so a process with one of each Runs.
  if (std::any_of(threads.begin(), threads.end(), [](const Thread& t) { return running(t.state); })) return State::Runs;
  if (std::any_of(threads.begin(), threads.end(), [](const Thread& t) { return stopped(t.state); })) {
    return State::Stopped;
  }
  return State::Sleeps;
}

Thread threadIn(pid_t pid, const char* id) {
  Thread thread;
  char path[96], text[512];
  std::snprintf(path, sizeof path, "/proc/%d/task/%.16s/stat", static_cast<int>(pid), id);
  thread.state = stateIn(path);
  thread.id = static_cast<pid_t>(std::atoi(id));
  std::snprintf(path, sizeof path, "/proc/%d/task/%.16s/schedstat", static_cast<int>(pid), id);
  if (readSmall(path, text)) std::sscanf(text, "%" SCNu64, &thread.ranNs);
  return thread;
}

}  // namespace

State of(pid_t pid) {
  if (pid <= 0) return State::Unknown;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const char first = stateIn(path);
  if (first == 0) return State::Unknown;
  if (stopped(first)) return State::Stopped;
  if (running(first)) return State::Runs;
  return threadsOf(pid).state;
}

Threads threadsOf(pid_t pid) {
  Threads found;
  if (pid <= 0) return found;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(path);
  if (tasks == nullptr) return found;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const Thread thread = threadIn(pid, task->d_name);
    // A thread that exited between readdir and reading its stat file gives 0 and is left out.
    if (thread.state != 0) found.threads.push_back(thread);
  }
  ::closedir(tasks);
  found.state = stateOf(found.threads);
  return found;
}

bool shortOfProcessor(const Threads& before, const Threads& now) {
  for (const Thread& thread : now.threads) {
    if (!running(thread.state)) continue;
    const auto earlier = std::find_if(before.threads.begin(), before.threads.end(),
                                      [&thread](const Thread& t) { return t.id == thread.id; });
    // A thread missing from `before` counts from zero, so its whole run time is compared.
    const Thread start = earlier == before.threads.end() ? Thread{} : *earlier;
    // For example, 3,000,000 ns before and 3,400,000 ns now is a 400,000 ns difference, below
    // kLittle, so the answer is true.
    if (thread.ranNs - start.ranNs < kLittle) return true;
  }
  return false;
}

}  // namespace platform::process_state
