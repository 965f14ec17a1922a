#pragma once
// A further emulator process on the bus folder of a running one (testbed::EmulatorProcess gives
// each of its own a fresh bus): a second HID token beside the first, or one that comes and goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/DiesWithParent.h"

namespace pkcs11_test {

class BusEmulator {
 public:
  BusEmulator() = default;
  BusEmulator(const BusEmulator&) = delete;
  BusEmulator& operator=(const BusEmulator&) = delete;
  ~BusEmulator() { stop(); }

  // True once the program said "ready".
  bool start(const std::string& program, const std::string& bus, const std::vector<std::string>& options) {
    std::vector<std::string> words = {program, "--bus", bus};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = tests::forkDyingWithParent();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string seen;
    char chunk[512];
    pollfd waiting{fds[0], POLLIN, 0};
    while (seen.find("ready\n") == std::string::npos && ::poll(&waiting, 1, 20000) > 0) {
      ssize_t got = ::read(fds[0], chunk, sizeof chunk);
      if (got <= 0) break;
      seen.append(chunk, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    return seen.find("ready\n") != std::string::npos;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace pkcs11_test
