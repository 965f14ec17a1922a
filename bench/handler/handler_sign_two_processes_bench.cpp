// Two processes signing on one token against one process with two threads: the cross-process
// lock of an exchange should share the token as fairly and as promptly between processes as the
// in-process lock does between threads. Prints each process's throughput and its p50/p99
// signature time beside those of the two threads, and whether the goal is met: the p99 of each
// of the two processes within 3x that of the two threads, and their combined throughput at least
// 0.9x. The token is an emulated one on the virtual HID bus; the program starts the emulator,
// then runs itself again with the virtual bus library in place of hidapi's.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchEmulatedTokens.h"
#include "handler/VelqorDSCLibrary.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSerial = "BENCH2P1";

// What one process measured: its signatures and the time each took.
struct Measured {
  long signatures = 0;
  long failures = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double seconds = 0;
  double perSecond() const { return seconds > 0 ? signatures / seconds : 0; }
};

double percentile(std::vector<double>& values, double share) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return values[at];
}

std::vector<unsigned char> sha256(const std::string& text) {
  std::vector<unsigned char> digest(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Signs in a loop until `end`, keeping every signature's time in milliseconds.
void signUntil(const VelqorKeyPair& pair, Clock::time_point end, std::vector<double>& times, long& failures) {
  const std::vector<unsigned char> hash = sha256("benchmark");
  unsigned char signature[1024];
  while (Clock::now() < end) {
    int length = sizeof signature;
    const auto start = Clock::now();
    const int code = velqor_signHash(kSerial, pair.credentialId, "12345678", hash.data(), 32, signature, &length,
                                     pair.ownCredential, nullptr);
    const auto took = Clock::now() - start;
    if (code != 0) {
      ++failures;
      continue;
    }
    times.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
}

// In a process of its own: sets the library up, says it is ready, waits for the start, signs on
// `threads` threads for `seconds` and writes what it measured to `results`.
[[noreturn]] void measureInThisProcess(int threads, int seconds, int ready, int start, int results) {
  velqor_init(0, nullptr, 0);
  velqor_getConnectedDeviceList(false, nullptr);
  velqor_initDevice(kSerial, false, nullptr);
  std::vector<VelqorKeyPair> pairs = velqor_getKeyPairList(kSerial, nullptr);
  char byte = pairs.empty() ? 'n' : 'y';
  (void)!::write(ready, &byte, 1);
  if (pairs.empty()) ::_exit(1);
  (void)!::read(start, &byte, 1);
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);
  std::vector<std::vector<double>> times(static_cast<size_t>(threads));
  std::vector<long> failures(static_cast<size_t>(threads), 0);
  std::vector<std::thread> signers;
  for (int i = 0; i < threads; ++i) {
    signers.emplace_back(signUntil, std::cref(pairs.front()), end, std::ref(times[static_cast<size_t>(i)]),
                         std::ref(failures[static_cast<size_t>(i)]));
  }
  for (std::thread& signer : signers) signer.join();
  Measured measured;
  measured.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (size_t i = 0; i < times.size(); ++i) {
    all.insert(all.end(), times[i].begin(), times[i].end());
    measured.failures += failures[i];
  }
  measured.signatures = static_cast<long>(all.size());
  measured.p50Ms = percentile(all, 0.50);
  measured.p99Ms = percentile(all, 0.99);
  (void)!::write(results, &measured, sizeof measured);
  ::_exit(0);
}

// Runs `processes` processes of `threads` threads each, started together once all are set up.
std::vector<Measured> run(int processes, int threads, int seconds) {
  int ready[2], start[2], results[2];
  if (::pipe(ready) != 0 || ::pipe(start) != 0 || ::pipe(results) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      measureInThisProcess(threads, seconds, ready[1], start[0], results[1]);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(ready[1]);
  ::close(results[1]);
  bool allReady = true;
  for (int i = 0; i < processes; ++i) {
    char byte = 0;
    allReady = allReady && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  }
  if (!allReady) std::fprintf(stderr, "a measuring process found no key pair on the token\n");
  ::close(start[1]);  // the start
  std::vector<Measured> measured;
  Measured one;
  while (allReady && ::read(results[0], &one, sizeof one) == static_cast<ssize_t>(sizeof one)) measured.push_back(one);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(results[0]);
  return measured;
}

void print(const char* what, const Measured& m) {
  std::printf("%-34s %8.1f signatures/s  p50 %7.2f ms  p99 %7.2f ms  (%ld signatures, %ld failed)\n", what,
              m.perSecond(), m.p50Ms, m.p99Ms, m.signatures, m.failures);
}

int compare(int seconds) {
  const std::vector<Measured> threads = run(1, 2, seconds);
  const std::vector<Measured> processes = run(2, 1, seconds);
  if (threads.size() != 1 || processes.size() != 2) {
    std::fprintf(stderr, "a measuring process did not finish\n");
    return 1;
  }
  print("one process, two threads:", threads[0]);
  double combined = 0, worstP99 = 0;
  for (size_t i = 0; i < processes.size(); ++i) {
    print(("two processes, process " + std::to_string(i + 1) + ":").c_str(), processes[i]);
    combined += processes[i].perSecond();
    worstP99 = std::max(worstP99, processes[i].p99Ms);
  }
  const double throughputRatio = threads[0].perSecond() > 0 ? combined / threads[0].perSecond() : 0;
  const double p99Ratio = threads[0].p99Ms > 0 ? worstP99 / threads[0].p99Ms : 0;
  std::printf("combined throughput of the two processes: %.2fx that of the two threads (goal >= 0.9)\n",
              throughputRatio);
  std::printf("worst p99 of the two processes: %.2fx that of the two threads (goal <= 3)\n", p99Ratio);
  const bool met = throughputRatio >= 0.9 && p99Ratio <= 3.0;
  std::printf("goal %s\n", met ? "met" : "missed");
  return met ? 0 : 2;
}

int secondsFrom(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) return std::max(1, std::atoi(argv[i] + 10));
  }
  return 6;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR")) return compare(secondsFrom(argc, argv));
  // The HID token alone: no PC/SC service (the machine's, or a test bed's readers) is looked at.
  ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/velqor-bench-pcscd.comm", 1);
  return bench::runAgainBesideEmulator(
      argv, VELQOR_EMULATOR_PROGRAM, VELQOR_HIDBUS_LIBRARY_DIR,
      {std::string("door=hid,serial=") + kSerial + ",product=49,interface=0,keys=ec-p256,firmware=1.5.0"});
}
