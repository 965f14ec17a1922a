#pragma once
// Running a piece of a test in a child process, as another user where the test runs as root.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "tests/support/DiesWithParent.h"

namespace tests {

// Runs `body` in a forked child (as `user` when given: the caller must be root) and gives its exit
// code, -1 when it did not end normally.
inline int inChild(const std::function<int()>& body, std::optional<uid_t> user = std::nullopt) {
  const pid_t test = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(90);
    dieWithParent(test);  // after the change of user, which clears the request
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tests
