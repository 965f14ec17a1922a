// A new process's first signature on a token that agrees its session with the client identity's key
// (firmware 1.5.0): 16 processes set up (library loaded, token listed, its keys read), then started
// together, each signing once (cold: each runs its session challenge), then, once all have signed,
// started together again, each signing once more (warm). Goals: the cold round makes at least half
// the signatures per second of the warm one, and a process's first signature holds the
// cross-process lock no longer than twice a later one. The holds come from a further round with
// debug logging on (its "Locked : pid" and "Releasing : pid" lines), so the rates are measured
// without it. Five rounds; the rate goal is judged on the median round. The token is emulated on the virtual HID bus (see BenchEmulatedTokens.h).
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchEmulatedTokens.h"
#include "bench/handler/SigningProcesses.h"
#include "tests/support/TempFolder.h"

namespace {

constexpr int kProcesses = 16;
constexpr int kRounds = 5;
const bench::TokenKind kToken{"BENCHFS150", "1.5.0"};

double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Milliseconds since local midnight, as the log lines stamp them.
long msOfDay() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  ::localtime_r(&now.tv_sec, &local);
  return ((local.tm_hour * 60L + local.tm_min) * 60L + local.tm_sec) * 1000L + now.tv_nsec / 1000000L;
}

struct Signed {
  double end = 0;        // monotonic
  long fromMs = 0;       // local time of day
  long toMs = 0;
  bool ok = false;
};

struct Report {
  pid_t pid = 0;
  Signed first, later;
};

Signed signOnce(const std::string& serial, const VelqorKeyPair& pair) {
  static const std::vector<unsigned char> hash = bench::sha256("first signature");
  unsigned char signature[1024];
  int length = sizeof signature;
  Signed out;
  out.fromMs = msOfDay();
  out.ok = velqor_signHash(serial.c_str(), pair.credentialId, "12345678", hash.data(), 32, signature, &length,
                           pair.ownCredential, nullptr) == 0;
  out.end = monotonicSeconds();
  out.toMs = msOfDay() + 1;
  return out;
}

struct Pipes {
  int ready[2], start[2], again[2], startAgain[2], results[2];
  bool open() {
    return ::pipe(ready) == 0 && ::pipe(start) == 0 && ::pipe(again) == 0 && ::pipe(startAgain) == 0 &&
           ::pipe(results) == 0;
  }
};

[[noreturn]] void signingProcess(const std::string& serial, const Pipes& p) {
  ::close(p.start[1]);
  ::close(p.startAgain[1]);
  velqor_init(0, nullptr, 0);
  velqor_getConnectedDeviceList(false, nullptr);
  velqor_initDevice(serial.c_str(), false, nullptr);
  std::vector<VelqorKeyPair> pairs = velqor_getKeyPairList(serial.c_str(), nullptr);
  char byte = pairs.empty() ? 'n' : 'y';
  (void)!::write(p.ready[1], &byte, 1);
  if (pairs.empty()) ::_exit(1);
  Report report;
  report.pid = ::getpid();
  (void)!::read(p.start[0], &byte, 1);
  report.first = signOnce(serial, pairs.front());
  (void)!::write(p.again[1], &byte, 1);
  (void)!::read(p.startAgain[0], &byte, 1);
  report.later = signOnce(serial, pairs.front());
  (void)!::write(p.results[1], &report, sizeof report);
  ::_exit(0);
}

bool awaitAll(int fd, int count) {
  bool all = true;
  for (int i = 0; i < count; ++i) {
    char byte = 0;
    all = ::read(fd, &byte, 1) == 1 && byte == 'y' && all;
  }
  return all;
}

struct Round {
  double coldPerSecond = 0, warmPerSecond = 0;
  int failures = 0;
  std::vector<Report> reports;
};

bool runRound(Round& round) {
  Pipes p{};
  if (!p.open()) return false;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = ::fork();
    if (child == 0) signingProcess(kToken.serial, p);
    children.push_back(child);
  }
  for (int fd : {p.ready[1], p.again[1], p.results[1], p.start[0], p.startAgain[0]}) ::close(fd);
  bool ok = awaitAll(p.ready[0], kProcesses);
  const double coldStart = monotonicSeconds();
  ::close(p.start[1]);
  ok = awaitAll(p.again[0], kProcesses) && ok;
  const double warmStart = monotonicSeconds();
  ::close(p.startAgain[1]);
  Report report;
  while (::read(p.results[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report))
    round.reports.push_back(report);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  for (int fd : {p.ready[0], p.again[0], p.results[0]}) ::close(fd);
  if (!ok || round.reports.size() != static_cast<size_t>(kProcesses)) return false;
  double coldEnd = coldStart, warmEnd = warmStart;
  for (const Report& r : round.reports) {
    coldEnd = std::max(coldEnd, r.first.end);
    warmEnd = std::max(warmEnd, r.later.end);
    round.failures += (r.first.ok ? 0 : 1) + (r.later.ok ? 0 : 1);
  }
  round.coldPerSecond = kProcesses / (coldEnd - coldStart);
  round.warmPerSecond = kProcesses / (warmEnd - warmStart);
  return true;
}

// "DD/MM::HH:MM:SS:mmm-> DEBUG ::=>Locked : 4711": the time of day in ms, the message.
bool parseLine(const std::string& line, long& ms, std::string& message) {
  int day, month, hours, minutes, seconds, millis;
  if (std::sscanf(line.c_str(), "%d/%d::%d:%d:%d:%d", &day, &month, &hours, &minutes, &seconds, &millis) != 6)
    return false;
  const size_t at = line.find("::=>");
  if (at == std::string::npos) return false;
  ms = ((hours * 60L + minutes) * 60L + seconds) * 1000L + millis;
  message = line.substr(at + 4);
  return true;
}

struct Hold {
  long from, to;
};

// Every process's holds of the cross-process lock, from the log lines.
std::map<pid_t, std::vector<Hold>> holdsFromLogs(const std::string& folder) {
  std::map<pid_t, std::vector<Hold>> holds;
  std::map<pid_t, long> lockedAt;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::string line, message;
    long ms = 0;
    while (std::getline(in, line)) {
      if (!parseLine(line, ms, message)) continue;
      int pid = 0;
      if (std::sscanf(message.c_str(), "Locked : %d", &pid) == 1) {
        lockedAt[pid] = ms;
      } else if (std::sscanf(message.c_str(), "Releasing : %d", &pid) == 1 && lockedAt.count(pid)) {
        holds[pid].push_back(Hold{lockedAt[pid], ms});
        lockedAt.erase(pid);
      }
    }
  }
  return holds;
}

long heldWithin(const std::vector<Hold>& holds, const Signed& window) {
  long total = 0;
  for (const Hold& hold : holds)
    if (hold.from >= window.fromMs - 1 && hold.to <= window.toMs) total += hold.to - hold.from;
  return total;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A round with debug logging on; the median and longest hold of the first and of the later
// signature, in ms.
bool measureHolds(double& firstMedian, double& laterMedian, double& firstMax, double& laterMax) {
  tests::TempFolder logs;
  const char* registry = std::getenv("VELQOR_REGISTRY_DIR");
  if (registry == nullptr) return false;
  const std::string settings = std::string(registry) + "/HKLM.reg";
  std::ofstream(settings) << "[Software\\Brelvane Scanworks\\Velqor]\n\"logLevel\"=dword:00000003\n";
  ::setenv("TMPDIR", logs.path().c_str(), 1);
  Round round;
  const bool ran = runRound(round);
  ::unsetenv("TMPDIR");
  std::filesystem::remove(settings);
  if (!ran) return false;
  const auto holds = holdsFromLogs(logs.path());
  std::vector<double> first, later;
  for (const Report& r : round.reports) {
    auto found = holds.find(r.pid);
    if (found == holds.end()) continue;
    first.push_back(static_cast<double>(heldWithin(found->second, r.first)));
    later.push_back(static_cast<double>(heldWithin(found->second, r.later)));
  }
  if (first.size() != round.reports.size()) return false;
  firstMedian = median(first);
  laterMedian = median(later);
  firstMax = *std::max_element(first.begin(), first.end());
  laterMax = *std::max_element(later.begin(), later.end());
  return round.failures == 0;
}

int compare(int /*seconds*/) {
  std::vector<double> ratios;
  int failures = 0;
  for (int i = 0; i < kRounds; ++i) {
    Round round;
    if (!runRound(round)) {
      std::fprintf(stderr, "a signing process did not finish\n");
      return 1;
    }
    failures += round.failures;
    const double ratio = round.warmPerSecond > 0 ? round.coldPerSecond / round.warmPerSecond : 0;
    ratios.push_back(ratio);
    std::printf("round %d: %d new processes, one signature each: %.1f signatures/s; the same warm: %.1f "
                "signatures/s (cold/warm %.2f)\n",
                i + 1, kProcesses, round.coldPerSecond, round.warmPerSecond, ratio);
  }
  double firstMedian = 0, laterMedian = 0, firstMax = 0, laterMax = 0;
  if (!measureHolds(firstMedian, laterMedian, firstMax, laterMax)) {
    std::fprintf(stderr, "the round with debug logging failed\n");
    return 1;
  }
  // The log stamps whole milliseconds: a later hold under one shows as 0; count it as one.
  const double holdRatio = firstMedian / std::max(laterMedian, 1.0);
  std::printf("lock held per signature (debug logging on, ms): first median %.0f max %.0f, later median %.0f "
              "max %.0f (first/later %.2f)\n",
              firstMedian, firstMax, laterMedian, laterMax, holdRatio);
  // A loaded machine moves single rounds either way: the goal is judged on the middle round.
  const double middle = median(ratios);
  std::printf("cold/warm median %.2f over %d rounds (lowest %.2f, highest %.2f; goal >= 0.5); first/later hold "
              "%.2f (goal <= 2); %d signatures failed\n",
              middle, kRounds, *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), holdRatio, failures);
  const bool met = middle >= 0.5 && holdRatio <= 2.0 && failures == 0;
  std::printf("goal %s\n", met ? "met" : "missed");
  return met ? 0 : 2;
}

}  // namespace

int main(int, char** argv) {
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR")) return compare(0);
  return bench::runBesideHidTokens(argv, {bench::hidTokenOption(kToken)});
}
