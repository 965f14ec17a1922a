// The neighbours of a process stopped (Ctrl-Z, a debugger) for 20 s on a token that agrees a new key
// at every challenge (product 33, firmware 1.4.7): 3 processes sign beside it while it is stopped
// once holding the shared lock and once waiting for it. Each signature is compared with the
// process's first (RSA-2048 signs a hash the same way each time, and every process's first must be
// the same). Prints, for each stop, the neighbours' signatures, failures (an error code) and wrong
// signatures (answered but not the same), and the stopped process's. Goal: no wrong signature. The
// token is emulated on the virtual HID bus; the program starts the emulator, then runs itself again
// with the virtual bus library in place of hidapi's.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchEmulatedTokens.h"
#include "bench/handler/SigningProcesses.h"
#include "bench/handler/StoppedProcess.h"

namespace {

using bench::Clock;
using bench::Place;
using bench::TokenKind;
using bench::stopAt;
constexpr TokenKind kNewKeyEachChallenge{"BENCHST147", "1.4.7"};
constexpr int kNeighbours = 3;
constexpr auto kStopped = std::chrono::seconds(20);

struct Counts {
  int process = 0;  // the stopped one is kNeighbours
  long good = 0;
  long failed = 0;
  long wrong = 0;
  unsigned char first[32] = {};  // the start of the process's first signature
};

// Signs and checks each signature until the stop pipe closes.
[[noreturn]] void signAndCheck(const std::string& serial, int process, int ready, int stop, int results) {
  const std::vector<VelqorKeyPair> pairs = bench::keyPairsOnceReady(serial, ready);
  const VelqorKeyPair& pair = pairs.front();
  const std::vector<unsigned char> hash = bench::sha256("stopped neighbour");
  Counts counts;
  counts.process = process;
  std::vector<unsigned char> reference;
  unsigned char signature[1024];
  for (;;) {
    pollfd told{stop, POLLIN, 0};
    if (::poll(&told, 1, 0) != 0) break;
    int length = sizeof signature;
    const int code = velqor_signHash(serial.c_str(), pair.credentialId, "12345678", hash.data(), 32, signature,
                                     &length, pair.ownCredential, nullptr);
    if (code != 0) {
      ++counts.failed;
      continue;
    }
    // RSA PKCS #1 v1.5 signs the same hash the same way every time: the first signature is the
    // one every later one must equal (the parent checks that every process's first is the same).
    if (reference.empty()) {
      reference.assign(signature, signature + length);
      std::memcpy(counts.first, signature, std::min<size_t>(sizeof counts.first, reference.size()));
    }
    const bool same = reference.size() == static_cast<size_t>(length) &&
                      std::memcmp(reference.data(), signature, reference.size()) == 0;
    ++(same ? counts.good : counts.wrong);
  }
  (void)!::write(results, &counts, sizeof counts);
  ::_exit(0);
}

bool stoppedOnce(const TokenKind& token, Place place) {
  int ready[2], stop[2], results[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0 || ::pipe(results) != 0) return false;
  std::vector<pid_t> children;
  for (int i = 0; i <= kNeighbours; ++i) {  // the last one is stopped
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(stop[1]);
      signAndCheck(token.serial, i, ready[1], stop[0], results[1]);
    }
    children.push_back(child);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  ::close(results[1]);
  bool allReady = true;
  for (int i = 0; i <= kNeighbours; ++i) {
    char byte = 0;
    allReady = allReady && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  }
  const pid_t stopped = children.back();
  const bool wasStopped = allReady && stopAt(stopped, place);
  if (wasStopped) std::this_thread::sleep_for(kStopped);
  ::kill(stopped, SIGCONT);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::close(stop[1]);
  std::vector<Counts> counts;
  Counts one;
  for (pid_t child : children) {
    ::waitpid(child, nullptr, 0);
  }
  while (::read(results[0], &one, sizeof one) == static_cast<ssize_t>(sizeof one)) counts.push_back(one);
  ::close(ready[0]);
  ::close(results[0]);
  if (!wasStopped || counts.size() != children.size()) {
    std::fprintf(stderr, "the process was not stopped %s, or a process did not finish\n",
                 place == Place::Holding ? "holding" : "waiting");
    return false;
  }
  Counts neighbours, self;
  for (const Counts& c : counts) {
    if (std::memcmp(c.first, counts.front().first, sizeof c.first) != 0) {
      std::printf("the processes' first signatures differ: one of them is wrong\n");
      ++neighbours.wrong;
    }
    Counts& into = c.process == kNeighbours ? self : neighbours;
    into.good += c.good;
    into.failed += c.failed;
    into.wrong += c.wrong;
  }
  std::printf("firmware %s, a process stopped %lds %s: its %d neighbours %ld signatures, %ld failed, %ld wrong; "
              "it %ld signatures, %ld failed, %ld wrong\n",
              token.firmware, static_cast<long>(kStopped.count()),
              place == Place::Holding ? "holding the lock" : "waiting for the lock", kNeighbours, neighbours.good,
              neighbours.failed, neighbours.wrong, self.good, self.failed, self.wrong);
  std::fflush(stdout);
  return neighbours.wrong + self.wrong == 0;
}

int compare(int rounds) {
  bool met = true;
  for (int round = 0; round < rounds; ++round) {
    met = stoppedOnce(kNewKeyEachChallenge, Place::Holding) && met;
    met = stoppedOnce(kNewKeyEachChallenge, Place::Waiting) && met;
  }
  std::printf("goal (no wrong signature) %s\n", met ? "met" : "missed");
  return met ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // "--rounds=N" (one stop holding and one waiting each), 2 unless told.
  int rounds = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR")) return compare(rounds);
  // An RSA key, which the library's own verification checks.
  return bench::runBesideHidTokens(argv, {bench::hidTokenOption(kNewKeyEachChallenge, "rsa-2048")});
}
