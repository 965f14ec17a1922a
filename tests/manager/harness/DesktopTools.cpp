/*
 * Runs X command-line tools as children with DISPLAY set and reads their standard output through a
 * pipe. waitForWindowClass repeats xdotool searches, by class name and then by class, until one
 * finds a window or the clock passes the time-out. windowGeometry parses xdotool's shell-style
 * output, and screenshot reports only import's exit code.
 */
#include "tests/manager/harness/DesktopTools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/support/DiesWithParent.h"

namespace gui_harness {

std::string runOn(const std::string& display, const std::vector<std::string>& argv, int* exitCode) {
  int fds[2];
  // An empty argv or a failed pipe gives "" and leaves exitCode unset.
  if (argv.empty() || ::pipe(fds) != 0) return "";
  pid_t pid = tests::forkDyingWithParent();
  if (pid == 0) {
    ::setenv("DISPLAY", display.c_str(), 1);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    ::execvp(arguments[0], arguments.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1; a child whose exec failed gives 127.
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string waitForWindowClass(const std::string& display, const std::string& className, int timeoutMs, Shown shown) {
  auto search = [&](const char* by) {
    std::vector<std::string> argv = {"xdotool", "search"};
    if (shown == Shown::Mapped) argv.push_back("--onlyvisible");
    // xdotool takes a regular expression, so the anchors stop "VelqorToast" from also matching
    // longer class names.
    argv.insert(argv.end(), {by, "^" + className + "$"});
    return runOn(display, argv);
  };
  // A time-out on the clock: each search starts a program, which on a busy machine takes long.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::string found = search("--classname");
    if (found.empty()) found = search("--class");
    // With several matches, only the first line's window is returned.
    if (!found.empty()) return found.substr(0, found.find('\n'));
    // The check comes after a search, so even a zero time-out runs one search.
    if (std::chrono::steady_clock::now() >= end) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Geometry windowGeometry(const std::string& display, const std::string& window) {
  Geometry geometry;
  std::istringstream in(runOn(display, {"xdotool", "getwindowgeometry", "--shell", window}));
  std::string line;
  while (std::getline(in, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    // atoi gives 0 for text that is not a number, and keys absent from the output leave their
    // field at 0; "WIDTH=320" sets width to 320.
    int value = std::atoi(line.c_str() + equals + 1);
    if (key == "X") geometry.x = value;
    if (key == "Y") geometry.y = value;
    if (key == "WIDTH") geometry.width = value;
    if (key == "HEIGHT") geometry.height = value;
  }
  return geometry;
}

bool screenshot(const std::string& display, const std::string& imagePath) {
  int code = -1;
  // import's output is dropped; only its exit code decides the result.
  runOn(display, {"import", "-window", "root", "-depth", "8", imagePath}, &code);
  return code == 0;
}

}  // namespace gui_harness
