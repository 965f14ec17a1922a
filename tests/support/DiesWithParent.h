#pragma once
// A helper process of a test dies with the test. Called in the child right after fork (and again
// after any change of user, which clears the request): the kernel sends SIGKILL when the thread
// that forked ends, so a test that fails an assertion, returns early or crashes leaves no helper
// running. A test already gone before the request took effect shows as a new parent.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tests {

// `parent`: the test's process id, read before the fork.
inline void dieWithParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
}

// fork(), with the child set to die with the process that forked it. In the child: 0, as from
// fork. A child that changes user must call dieWithParent again afterwards.
inline pid_t forkDyingWithParent() {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) dieWithParent(parent);
  return child;
}

}  // namespace tests
