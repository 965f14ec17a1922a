// Processes that sign on one emulated token at once through the built core library, each with its
// own threads, started together once all are set up: what each signed, how many failed, and its
// p50/p99 signature time.
#pragma once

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
#include "tests/support/TempFolder.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// What one process measured: its signatures and the time each took.
struct Measured {
  long signatures = 0;
  long failures = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;
  double seconds = 0;
  double perSecond() const { return seconds > 0 ? signatures / seconds : 0; }
};

inline double percentile(std::vector<double>& values, double share) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return values[at];
}

inline std::vector<unsigned char> sha256(const std::string& text) {
  std::vector<unsigned char> digest(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Signs in a loop until `end`, keeping every signature's time in milliseconds.
inline void signUntil(const std::string& serial, const VelqorKeyPair& pair, Clock::time_point end,
                      std::vector<double>& times, long& failures) {
  const std::vector<unsigned char> hash = sha256("benchmark");
  unsigned char signature[1024];
  while (Clock::now() < end) {
    int length = sizeof signature;
    const auto start = Clock::now();
    const int code = velqor_signHash(serial.c_str(), pair.credentialId, "12345678", hash.data(), 32, signature,
                                     &length, pair.ownCredential, nullptr);
    const auto took = Clock::now() - start;
    if (code != 0) {
      ++failures;
      continue;
    }
    times.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
}

// In a measuring process: sets the library up for `serial` and writes 'y' to `ready` with its key
// pairs, or 'n' and ends the process when it has none.
inline std::vector<VelqorKeyPair> keyPairsOnceReady(const std::string& serial, int ready) {
  velqor_init(0, nullptr, 0);
  velqor_getConnectedDeviceList(false, nullptr);
  velqor_initDevice(serial.c_str(), false, nullptr);
  std::vector<VelqorKeyPair> pairs = velqor_getKeyPairList(serial.c_str(), nullptr);
  const char byte = pairs.empty() ? 'n' : 'y';
  (void)!::write(ready, &byte, 1);
  if (pairs.empty()) ::_exit(1);
  return pairs;
}

// In a process of its own: sets the library up, says it is ready, waits for the start, signs on
// `threads` threads for `seconds` and writes what it measured to `results`.
[[noreturn]] inline void measureInThisProcess(const std::string& serial, int threads, int seconds, int ready,
                                              int start, int results) {
  const std::vector<VelqorKeyPair> pairs = keyPairsOnceReady(serial, ready);
  char byte = 0;
  (void)!::read(start, &byte, 1);
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);
  std::vector<std::vector<double>> times(static_cast<size_t>(threads));
  std::vector<long> failures(static_cast<size_t>(threads), 0);
  std::vector<std::thread> signers;
  for (int i = 0; i < threads; ++i) {
    signers.emplace_back(signUntil, std::cref(serial), std::cref(pairs.front()), end,
                         std::ref(times[static_cast<size_t>(i)]), std::ref(failures[static_cast<size_t>(i)]));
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
  measured.maxMs = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  (void)!::write(results, &measured, sizeof measured);
  ::_exit(0);
}

// Runs `processes` processes of `threads` threads each on the token `serial`; empty when one of
// them found no key pair or did not finish.
inline std::vector<Measured> signInProcesses(const std::string& serial, int processes, int threads, int seconds) {
  int ready[2], start[2], results[2];
  if (::pipe(ready) != 0 || ::pipe(start) != 0 || ::pipe(results) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      measureInThisProcess(serial, threads, seconds, ready[1], start[0], results[1]);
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
  if (measured.size() != static_cast<size_t>(processes)) return {};
  return measured;
}

// The value of a "--seconds=N" argument (at least 1), else `fallback`.
inline int secondsOption(int argc, char** argv, int fallback = 6) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) return std::max(1, std::atoi(argv[i] + 10));
  }
  return fallback;
}

inline void printMeasured(const std::string& what, const Measured& m) {
  std::printf("%-38s %8.1f signatures/s  p50 %7.2f ms  p99 %7.2f ms  (%ld signatures, %ld failed)\n", what.c_str(),
              m.perSecond(), m.p50Ms, m.p99Ms, m.signatures, m.failures);
}

// A token of product 33 on the HID bus: firmware 1.5.0 keeps its session key, 1.4.7 agrees a new one
// at every challenge.
struct TokenKind {
  const char* serial;
  const char* firmware;
};

inline std::string hidTokenOption(const TokenKind& token, const char* keys = "ec-p256") {
  return std::string("door=hid,serial=") + token.serial + ",product=33,interface=1,keys=" + keys + ",firmware=" +
         token.firmware;
}

// The shared lock in a folder of the benchmark's own (its run beside the emulator inherits it):
// other programs of the user on the machine (tests, other benchmarks) taking the lock meanwhile
// would be measured too.
inline void lockInOwnFolder() {
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR") != nullptr) return;
  static tests::TempFolder locks;
  ::setenv("VELQOR_LOCK_DIR", locks.path().c_str(), 1);
}

// Runs this program again beside an emulator with the HID tokens `tokens` (emulator options), its
// shared lock in a folder of its own.
inline int runBesideHidTokens(char** argv, const std::vector<std::string>& tokens) {
  lockInOwnFolder();
  // The HID tokens alone: no PC/SC service (the machine's, or a test bed's readers) is looked at.
  ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/velqor-bench-pcscd.comm", 1);
  return runAgainBesideEmulator(argv, VELQOR_EMULATOR_PROGRAM, VELQOR_HIDBUS_LIBRARY_DIR, tokens);
}

// Runs the benchmark's comparison beside an emulator with both kinds of token.
inline int runBesideTokens(int argc, char** argv, int (*compare)(int seconds), const TokenKind& keepsKey,
                           const TokenKind& newKey) {
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR")) return compare(secondsOption(argc, argv, 5));
  return runBesideHidTokens(argv, {hidTokenOption(keepsKey), hidTokenOption(newKey)});
}

}  // namespace bench
