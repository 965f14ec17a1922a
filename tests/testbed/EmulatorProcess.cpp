/*
 * start() makes a bus folder or reuses the existing one, exports it, and forks and execs the
 * program with its standard output on a pipe. It reads lines until "ready", parsing credential,
 * chip and token lines on the way, then waits for pcscd to report a card on every vpcd port it
 * collected. stop() signals the program, reaps it, and waits for those readers to empty. The bus
 * folder outlives stop(), so a later start() reuses it; only the destructor removes it.
 */
#include "tests/testbed/EmulatorProcess.h"

#include <sys/prctl.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/testbed/ReaderState.h"

namespace testbed {

namespace {

// Reads pairs of hex digits into bytes, and an odd trailing digit is dropped: "0a1" gives {0x0a}.
std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Clamped at zero, so a passed deadline gives poll() a zero time-out, which returns at once,
// instead of a negative one, which poll() treats as waiting forever.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

EmulatorProcess::EmulatorProcess(std::string executable, std::vector<std::string> arguments)
    : executable_(std::move(executable)), arguments_(std::move(arguments)) {}

EmulatorProcess::~EmulatorProcess() {
  stop();
  if (!busFolder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(busFolder_, ignored);
  }
}

bool EmulatorProcess::start(int timeoutMs) {
  if (running()) return true;
  // Ports are collected again from this run's output. credentials_, chips_ and output_ are not
  // cleared, so they grow across restarts.
  vpcdPorts_.clear();
  if (busFolder_.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velqor-hidbus-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return false;
    busFolder_ = pattern;
  }
  ::setenv("VELQOR_HIDBUS_DIR", busFolder_.c_str(), 1);

  std::vector<std::string> words = {executable_, "--bus", busFolder_};
  words.insert(words.end(), arguments_.begin(), arguments_.end());
  // argv points into `words`, which must stay alive and unchanged until execv runs in the child.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // With O_CLOEXEC neither pipe end reaches the program, except the write end that dup2 copies
  // onto its standard output, because the copy does not keep the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  // Taken before fork(), so the child can compare its getppid() with the test's pid.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies (a sanitizer abort) must not leave the program holding reader slots. The
    // signal comes when the thread that started the program ends, so start it from the test's own
    // thread; a test that died before the request took effect is caught by the parent check.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  if (pid_ < 0) {
    ::close(pipeFds[0]);
    return false;
  }
  // False on silence past the time-out, on end of file, or on a read error.
  bool ready = readUntilReady(pipeFds[0], timeoutMs);
  // The program prints nothing after "ready"; a later write would only fail with EPIPE there.
  ::close(pipeFds[0]);
  // The card wait starts only after "ready", so a successful start can take up to timeoutMs plus
  // 20 s.
  if (ready) ready = waitForCards(20000);
  // A failed start still runs the full stop: a 1 s grace, the wait for empty readers, and pid_
  // reset to -1.
  if (!ready) stop(1000);
  return ready;
}

bool EmulatorProcess::waitForCards(int timeoutMs) {
  // One deadline covers every port, so three ports share 20 s rather than getting 20 s each. The
  // first failure is logged and ends the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (uint16_t port : vpcdPorts_) {
    std::string error;
    if (!waitForCardStateAt(port, CardState::Present, remainingMs(deadline), &error)) {
      output_.push_back("vpcd " + std::to_string(port) + ": " + error);
      return false;
    }
  }
  return true;
}

void EmulatorProcess::waitForEmptyReaders() {
  for (uint16_t port : vpcdPorts_) {
    std::string error;
    // Each port gets its own 20 s, so with N ports stop() can wait up to N × 20 s after the
    // process has ended.
    if (!waitForCardStateAt(port, CardState::Empty, 20000, &error)) {
      // The next test on this reader then fails on its own wait, naming the reader; a destructor
      // has nobody to tell.
      output_.push_back("vpcd " + std::to_string(port) + ": " + error);
    }
  }
}

// Lines are split on '\n', and a partial line waits in `pending` for the next chunk. Anything
// after "ready" in the same chunk is discarded, and "ready" itself is not stored in output_.
bool EmulatorProcess::readUntilReady(int fd, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string pending;
  while (true) {
    pollfd waiting{fd, POLLIN, 0};
    // Both 0 (deadline reached) and -1 (an error, including EINTR) count as not ready.
    if (::poll(&waiting, 1, remainingMs(deadline)) <= 0) return false;
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;  // the program ended before it was ready
    pending.append(chunk, static_cast<size_t>(got));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "ready") return true;
      output_.push_back(line);
      parseLine(line);
    }
  }
}

void EmulatorProcess::parseLine(const std::string& line) {
  std::istringstream words(line);
  std::string kind;
  Credential credential;
  std::string id;
  std::string key;
  // A line with fewer than four words, or a first word other than "credential", falls through to
  // the chip form, which is parsed from a fresh stream because this one may have failed.
  if (words >> kind >> credential.serial >> id >> key && kind == "credential") {
    credential.id = fromHex(id);
    credential.publicKeyDer = fromHex(key);
    credentials_.push_back(credential);
    return;
  }
  std::istringstream chipWords(line);
  Chip chip;
  std::string door;
  unsigned port = 0;
  // The port is read as unsigned, so 0 and values above 65535 are rejected before the narrowing. A
  // token adds only its port; a chip adds its port and an entry in chips_.
  if (chipWords >> kind >> chip.serial >> door >> port && (kind == "chip" || kind == "token") && door == "vpcd" &&
      port > 0 && port < 65536) {
    chip.port = static_cast<uint16_t>(port);
    vpcdPorts_.push_back(chip.port);
    if (kind == "chip") chips_.push_back(chip);
  }
}

std::vector<EmulatorProcess::Credential> EmulatorProcess::credentialsOf(const std::string& serial) const {
  std::vector<Credential> found;
  for (const Credential& credential : credentials_) {
    if (credential.serial == serial) found.push_back(credential);
  }
  return found;
}

int EmulatorProcess::stop(int graceMs) {
  if (!running()) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (true) {
    // Polled with WNOHANG every 20 ms. If waitpid fails (done < 0), status stays 0.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || done < 0) break;
    // At the grace deadline, SIGKILL and a blocking waitpid make sure the process is reaped before
    // the reader wait.
    if (remainingMs(deadline) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  waitForEmptyReaders();
  return status;
}

}  // namespace testbed
