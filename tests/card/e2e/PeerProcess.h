#pragma once
// Another process for the card path's end-to-end tests: this same test binary, run with one peer
// test selected and a task named in an environment variable, with this process's environment
// (settings, data folders) otherwise. The peer dies with this process.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/DiesWithParent.h"

extern char** environ;

namespace card_test {

// The peer's exit status; -1 when it could not be started or did not exit.
inline int runPeerTest(const std::string& testFilter, const std::string& variable, const std::string& task) {
  char path[4096] = {};
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return -1;
  std::string filter = "--gtest_filter=" + testFilter;
  std::vector<std::string> variables = {variable + "=" + task};
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : variables) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {path, filter.data(), nullptr};
  const pid_t pid = tests::forkDyingWithParent();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execve(path, argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace card_test
