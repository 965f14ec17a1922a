#include "tests/manager/harness/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/DiesWithParent.h"
#include "tests/support/DisplayOwner.h"

namespace gui_harness {

XvfbServer::~XvfbServer() { stop(); }

bool XvfbServer::start(const std::string& geometry) {
  // The number Xvfb reports is only ours when our server is the one listening on it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (startOnce(geometry) && tests::displayServedBy(display_, pid_)) return true;
    stop();
    display_.clear();
  }
  return false;
}

bool XvfbServer::startOnce(const std::string& geometry) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_ = tests::forkDyingWithParent();
  if (pid_ == 0) {
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    // -noreset: an X server resets when its last client leaves, and a program connecting during the
    // reset gets "Can't open display". Tests start one program after another on the same server.
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c = 0;
  for (;;) {
    pollfd wait{fds[0], POLLIN, 0};
    if (::poll(&wait, 1, 30000) <= 0 || ::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    stop();
    return false;
  }
  display_ = ":" + number;
  return true;
}

void XvfbServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace gui_harness
