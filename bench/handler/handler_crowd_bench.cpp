// The longest wait a legitimate crowd needs: 16 processes of three users (root, nobody and a user
// id without an account; of this user alone when not run as root) sign at once on a slow token
// that agrees a new key at every challenge (product 33, firmware 1.4.7, RSA-2048, each exchange
// taking 120 ms), beside busy loops on every core. Prints each user's signatures, failures and
// wrong signatures (each compared with the process's first: RSA signs a hash the same way each
// time), the longest signature and the longest set-up (the enumeration at start), and how many
// requests gave up waiting for the shared lock (the library's "AcquireMutex" log lines). Goal: no
// failure, no wrong signature, no request gave up. The longest signature is the longest wait a
// crowd of this size needs of the lock; the lock's longest wait must stay above it.
// Run as root, the processes share the machine's lock folder in a /run of the benchmark's own (a
// mount namespace). The token is emulated on the virtual HID bus; the program starts the emulator,
// then runs itself again with the virtual bus library in place of hidapi's.
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchRelaunch.h"
#include "bench/handler/SigningProcesses.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

using bench::Clock;
constexpr const char* kSerial = "BENCHCR147";
constexpr uid_t kUsers[] = {0, 65534, 64000};

struct Options {
  int seconds = 60;
  int processes = 16;
  int delayMs = 120;
  bool load = true;
};

Options optionsOf(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) options.seconds = std::max(1, std::atoi(argv[i] + 10));
    if (std::strncmp(argv[i], "--processes=", 12) == 0) options.processes = std::max(1, std::atoi(argv[i] + 12));
    if (std::strncmp(argv[i], "--delay=", 8) == 0) options.delayMs = std::max(0, std::atoi(argv[i] + 8));
    if (std::strcmp(argv[i], "--no-load") == 0) options.load = false;
  }
  return options;
}

// What one process did, written to the parent through a pipe.
struct Outcome {
  uid_t user = 0;
  long signatures = 0, failed = 0, wrong = 0;
  double longestMs = 0, setUpMs = 0;
};

int usersHere() { return ::geteuid() == 0 ? static_cast<int>(sizeof kUsers / sizeof kUsers[0]) : 1; }

// In a measuring process: becomes `user` with a folder of its own for its home and logs (`folder`).
bool becomeUser(uid_t user, const std::string& folder) {
  std::filesystem::create_directories(folder);
  if (::chown(folder.c_str(), user, user) != 0 && user != ::geteuid()) return false;
  ::setenv("HOME", folder.c_str(), 1);
  ::setenv("TMPDIR", folder.c_str(), 1);
  if (user == ::geteuid()) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0;
}

[[noreturn]] void measure(uid_t user, const std::string& folder, int seconds, int ready, int start, int results) {
  Outcome outcome;
  outcome.user = user;
  if (!becomeUser(user, folder)) {
    (void)!::write(ready, "n", 1);
    ::_exit(1);
  }
  const auto setUp = Clock::now();
  const std::vector<VelqorKeyPair> pairs = bench::keyPairsOnceReady(kSerial, ready);
  outcome.setUpMs = std::chrono::duration<double, std::milli>(Clock::now() - setUp).count();
  char byte = 0;
  (void)!::read(start, &byte, 1);
  const std::vector<unsigned char> hash = bench::sha256("crowd");
  std::vector<unsigned char> first;
  unsigned char signature[1024];
  for (const auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    int length = sizeof signature;
    const auto asked = Clock::now();
    const int code = velqor_signHash(kSerial, pairs.front().credentialId, "12345678", hash.data(), 32, signature,
                                     &length, pairs.front().ownCredential, nullptr);
    outcome.longestMs =
        std::max(outcome.longestMs, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    if (code != 0) {
      ++outcome.failed;
      continue;
    }
    const std::vector<unsigned char> made(signature, signature + length);
    if (first.empty()) first = made;
    ++outcome.signatures;
    outcome.wrong += made != first;
  }
  (void)!::write(results, &outcome, sizeof outcome);
  ::_exit(0);
}

// Lines of the library's logs in `folder` that say a request gave up waiting for the lock.
int gaveUpIn(const std::string& folder) {
  int lines = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    std::ifstream log(it->path());
    for (std::string line; std::getline(log, line);) lines += line.find("AcquireMutex") != std::string::npos;
  }
  return lines;
}

std::vector<pid_t> busyLoops(bool load) {
  std::vector<pid_t> busy;
  for (long i = load ? ::sysconf(_SC_NPROCESSORS_ONLN) : 0; i > 0; --i) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (volatile unsigned long spin = 0;; spin = spin + 1) {
      }
    }
    busy.push_back(child);
  }
  return busy;
}

int crowd(const Options& options) {
  tests::TempFolder work;
  ::chmod(work.path().c_str(), 0755);
  // Before the pipes: a loop must hold no end of them.
  const std::vector<pid_t> busy = busyLoops(options.load);
  int ready[2], start[2], results[2];
  if (::pipe(ready) != 0 || ::pipe(start) != 0 || ::pipe(results) != 0) return 1;
  std::vector<pid_t> children;
  for (int i = 0; i < options.processes; ++i) {
    const uid_t user = ::geteuid() == 0 ? kUsers[i % usersHere()] : ::geteuid();
    const std::string folder = work.path() + "/" + std::to_string(i);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      measure(user, folder, options.seconds, ready[1], start[0], results[1]);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(ready[1]);
  ::close(results[1]);
  bool allReady = true;
  for (int i = 0; i < options.processes; ++i) {
    char byte = 0;
    allReady = ::read(ready[0], &byte, 1) == 1 && byte == 'y' && allReady;
  }
  ::close(start[1]);
  std::vector<Outcome> outcomes;
  Outcome one;
  while (::read(results[0], &one, sizeof one) == static_cast<ssize_t>(sizeof one)) outcomes.push_back(one);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  for (pid_t loop : busy) {
    ::kill(loop, SIGKILL);
    ::waitpid(loop, nullptr, 0);
  }
  const int gaveUp = gaveUpIn(work.path());
  std::printf("%d processes of %d user(s), a token taking %d ms an exchange, %s, %d s:\n", options.processes,
              usersHere(), options.delayMs, options.load ? "a busy loop on every core" : "no load", options.seconds);
  long failed = 0, wrong = 0;
  double longest = 0, setUp = 0;
  for (int u = 0; u < usersHere(); ++u) {
    Outcome user;
    int processes = 0;
    for (const Outcome& o : outcomes) {
      if (o.user != (::geteuid() == 0 ? kUsers[u] : ::geteuid())) continue;
      ++processes;
      user.signatures += o.signatures;
      user.failed += o.failed;
      user.wrong += o.wrong;
      user.longestMs = std::max(user.longestMs, o.longestMs);
      user.setUpMs = std::max(user.setUpMs, o.setUpMs);
    }
    std::printf("  user %5u, %2d processes: %5ld signatures, %ld failed, %ld wrong, longest signature %8.1f ms, "
                "longest set-up %8.1f ms\n",
                static_cast<unsigned>(::geteuid() == 0 ? kUsers[u] : ::geteuid()), processes, user.signatures,
                user.failed, user.wrong, user.longestMs, user.setUpMs);
    failed += user.failed;
    wrong += user.wrong;
    longest = std::max(longest, user.longestMs);
    setUp = std::max(setUp, user.setUpMs);
  }
  std::printf("  longest signature %.1f ms, longest set-up %.1f ms; requests that gave up on the lock: %d\n", longest,
              setUp, gaveUp);
  const bool met = allReady && outcomes.size() == static_cast<size_t>(options.processes) && failed == 0 &&
                   wrong == 0 && gaveUp == 0;
  std::printf("goal (every process set up and signed, none failed, none wrong, none gave up) %s\n",
              met ? "met" : "missed");
  return met ? 0 : 2;
}

// Root's run: a /run of its own, in which root's first lock makes the machine's folder.
bool ownRun() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("velqor-bench-run", "/run", "tmpfs", 0, "mode=0755") == 0;
}

// The emulator, with its bus and the core's folders open to the other users.
int besideTheToken(char** argv, int delayMs) {
  if (::geteuid() == 0 && !ownRun()) {
    std::fprintf(stderr, "no /run of the benchmark's own could be had\n");
    return 1;
  }
  if (::geteuid() != 0) bench::lockInOwnFolder();
  ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/velqor-bench-pcscd.comm", 1);
  tests::TempFolder home, registry;
  std::filesystem::create_directories(home.path() + "/client-security");
  std::vector<std::string> arguments = {"--make-issuer", "jfddqtctr-b9",
                                        home.path() + "/client-security/velqor-dsc.pfx", "Kol$ve%83", "--token",
                                        "door=hid,serial=" + std::string(kSerial) +
                                            ",product=33,interface=1,keys=rsa-2048,firmware=1.4.7,delay=" +
                                            std::to_string(delayMs)};
  testbed::EmulatorProcess emulator(VELQOR_EMULATOR_PROGRAM, arguments);
  if (!emulator.start()) {
    std::fprintf(stderr, "the emulator did not start\n");
    return 1;
  }
  const std::string open = "chmod -R go+rX '" + home.path() + "' '" + registry.path() + "' '" + emulator.busFolder() +
                           "' && chmod go+w '" + emulator.busFolder() + "'/*.sock";
  if (::geteuid() == 0 && std::system(open.c_str()) != 0) std::fprintf(stderr, "the folders could not be opened\n");
  bench::pointCoreAtTestBed(home.path(), registry.path(), VELQOR_HIDBUS_LIBRARY_DIR);
  ::setenv("VELQOR_BENCH_WITH_EMULATOR", "1", 1);
  const int status = bench::runSelfAgain(argv);
  emulator.stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = optionsOf(argc, argv);
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR") != nullptr) return crowd(options);
  return besideTheToken(argv, options.delayMs);
}
