/*
 * Creates a FIFO at the given path and runs one thread that polls it together with an eventfd,
 * which close() writes to end the thread before the descriptors are closed and the FIFO removed.
 * The thread joins the bytes it reads into newline-ended lines and hands the words of each line to
 * the stored command, logging the outcome to standard error.
 */
#include "tests/emulator/program/ControlChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

namespace velqor::emulator::program {

ControlChannel::~ControlChannel() { close(); }

bool ControlChannel::open(const std::string& path, Command command, std::string& error) {
  ::unlink(path.c_str());
  if (::mkfifo(path.c_str(), 0600) != 0) {
    error = "cannot make the control FIFO " + path + ": " + std::strerror(errno);
    return false;
  }
  // Read and write: the FIFO stays open between writers, so a writer closing is no end of file.
  fifo_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (fifo_ < 0 || stop_ < 0) {
    error = "cannot open the control FIFO " + path;
    close();
    return false;
  }
  path_ = path;
  command_ = std::move(command);
  thread_ = std::thread([this] { loop(); });
  return true;
}

// The thread is joined before the descriptors it polls are closed, and the reset to -1 and the
// cleared path make a second call, such as the destructor's, do nothing.
void ControlChannel::close() {
  if (stop_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (fifo_ >= 0) ::close(fifo_);
  if (stop_ >= 0) ::close(stop_);
  if (!path_.empty()) ::unlink(path_.c_str());
  fifo_ = stop_ = -1;
  path_.clear();
}

void ControlChannel::loop() {
  std::string pending;
  for (;;) {
    pollfd waits[2] = {{fifo_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop signal ends the loop even when FIFO data is still waiting to be read.
    if (waits[1].revents) return;
    char buffer[256];
    ssize_t n = ::read(fifo_, buffer, sizeof buffer);
    if (n <= 0) continue;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end = 0;
    // Bytes after the last newline stay in pending until a later read completes their line.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::istringstream line(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string verb, serial, argument;
      // Only the first three words are read: in "fault S code:40 extra" the word extra is dropped.
      line >> verb >> serial >> argument;
      if (verb.empty()) continue;
      // With no command set, every line is reported as refused.
      bool done = command_ && command_(verb, serial, argument);
      std::cerr << "velqor-emulator: " << verb << " " << serial << (argument.empty() ? "" : " " + argument)
                << (done ? " done" : " refused") << std::endl;
    }
  }
}

}  // namespace velqor::emulator::program
