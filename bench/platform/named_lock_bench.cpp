// One named lock taken and given back again and again by one process, with the user's folders in
// a /tmp that holds nothing else and in one where other users put 200,000 entries: what others
// put in /tmp must not slow the user's locks (goal: the second within 1.5x of the first). And the
// first lock of a new process (a short-lived client pays it once), which finds the folders, with
// and without a home folder, a session folder (/run/user/UID), and another user's squat on the
// shared name: wherever the shared name, the home's folder or the session's serves, what others
// put in /tmp must not slow it either (goal: within 1.5x); only with none of them (the name
// squatted, no home, no session) is /tmp listed, and the figures show what that costs. On a busy
// machine run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true: the
// ratios then compare medians. Last, the system calls one uncontended acquisition makes.
//
// The folders stand in for /tmp and the home folder under a scratch folder of the working folder,
// on a tmpfs of a mount namespace of the benchmark's own when it may have one (root): the
// machine's /tmp is never filled.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "bench/BenchRatios.h"
#include "platform/lock/lock_folder.h"
#include "platform/lock/named_lock.h"

namespace {

namespace lock_folder = platform::lock_folder;
using namespace std::chrono_literals;

constexpr int kManyEntries = 200000;

// The scratch folder, on a tmpfs only this process sees when it can be had.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::current_path() / "named_lock_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "mode=0755") == 0;
    ::chmod(path_.c_str(), 0755);
    std::printf("scratch folder %s%s\n", path_.c_str(), mounted_ ? " (a tmpfs of this process's own)" : "");
  }
  ~Scratch() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

Scratch& scratch() {
  static Scratch kept;
  return kept;
}

// A /tmp (sticky, open to all), a home folder and a session folder of the user, with `entries`
// files of another user (when the benchmark may give them away) in the /tmp, and, when
// `squatted`, the shared name taken by another user first. Made once per count and squat.
lock_folder::Places machineWith(int entries, bool squatted = false) {
  const std::string root = scratch().path() + "/" + std::to_string(entries) + (squatted ? "-squatted" : "");
  const std::string user = std::to_string(::geteuid());
  lock_folder::Places places;
  places.sharedTemp = root + "/tmp";
  places.home = root + "/home";
  places.userRuntime = root + "/run/user";
  if (::mkdir(root.c_str(), 0755) == 0) {
    ::mkdir(places.sharedTemp.c_str(), 01777);
    ::chmod(places.sharedTemp.c_str(), 01777);
    ::mkdir(places.home.c_str(), 0700);
    ::mkdir((root + "/run").c_str(), 0755);
    ::mkdir(places.userRuntime.c_str(), 0755);
    ::mkdir((places.userRuntime + "/" + user).c_str(), 0700);
    if (squatted) {
      const std::string squat = places.sharedTemp + "/velqor-locks-" + user;
      ::mkdir(squat.c_str(), 0777);
      ::chmod(squat.c_str(), 0777);  // not private to the user, whoever made it
      (void)!::chown(squat.c_str(), 65534, 65534);
    }
    for (int i = 0; i < entries; ++i) {
      const int fd = ::open((places.sharedTemp + "/entry-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) {
        (void)!::fchown(fd, 65534, 65534);
        ::close(fd);
      }
    }
  }
  return places;
}

// In a new process: the seconds its first lock took, from making the lock object to holding it;
// negative when it was not had.
double firstLockOfANewProcess(const lock_folder::Places& places) {
  int answer[2];
  if (::pipe(answer) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    lock_folder::replacePlaces(places);
    const auto start = std::chrono::steady_clock::now();
    platform::NamedLock lock("Global\\Bench_Named_Lock");
    const bool held = lock.acquire(10s);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double seconds = held ? took.count() : -1;
    (void)!::write(answer[1], &seconds, sizeof seconds);
    ::_exit(0);
  }
  ::close(answer[1]);
  double seconds = -1;
  if (child < 0 || ::read(answer[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  ::close(answer[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return seconds;
}

void FirstLockOfANewProcess(benchmark::State& state) {
  if (scratch().path().empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  ::unsetenv("VELQOR_LOCK_DIR");
  lock_folder::Places places = machineWith(static_cast<int>(state.range(0)), state.range(3) != 0);
  if (state.range(1) == 0) places.home.clear();
  if (state.range(2) == 0) places.userRuntime.clear();
  // The folders a first process makes are there for every later one, as on a machine in use.
  if (firstLockOfANewProcess(places) < 0) {
    state.SkipWithError("the lock could not be had");
    return;
  }
  for (auto _ : state) {
    const double seconds = firstLockOfANewProcess(places);
    if (seconds < 0) {
      state.SkipWithError("the lock could not be had");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

// Each case with an empty /tmp and with kManyEntries in it: {home, session, squatted}.
constexpr int kFirstLockCases[][3] = {{1, 0, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 0}, {0, 0, 1}};

void firstLockCases(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"entries", "home", "session", "squatted"});
  for (const auto& c : kFirstLockCases) {
    for (int entries : {0, kManyEntries}) benchmark->Args({entries, c[0], c[1], c[2]});
  }
}

BENCHMARK(FirstLockOfANewProcess)
    ->Apply(firstLockCases)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void NamedLockAcquisition(benchmark::State& state) {
  if (scratch().path().empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  ::unsetenv("VELQOR_LOCK_DIR");
  lock_folder::Places places = machineWith(static_cast<int>(state.range(0)));
  places.userRuntime.clear();  // the home's folder and the shared name, as on most machines
  lock_folder::replacePlaces(places);
  platform::NamedLock lock("Global\\Bench_Named_Lock");
  // The folders are looked for at the first lock: once per process, not per acquisition.
  if (!lock.acquire(1s)) {
    state.SkipWithError("the lock could not be had");
    return;
  }
  lock.release();
  for (auto _ : state) {
    if (!lock.acquire(1s)) state.SkipWithError("the lock could not be had");
    lock.release();
  }
  state.counters["acquisitions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(NamedLockAcquisition)->ArgName("entries")->Arg(0)->Arg(kManyEntries)->Unit(benchmark::kMicrosecond);

// The time per acquisition of each run, for the ratio printed after the table.
class EntriesRatio : public bench::RatioReporter {
 public:
  void printRatios() const override {
    double many = 0, none = 0;
    const std::string prefix = "NamedLockAcquisition/entries:";
    if (!timesOf(prefix + std::to_string(kManyEntries), prefix + "0", many, none)) return;
    std::printf("\nAcquisitions per second: %.0f with an empty /tmp, %.0f with %d entries in it\n", 1e6 / none,
                1e6 / many, kManyEntries);
    std::printf("Time per acquisition, %d entries / empty: %.2f (goal: at most 1.5)\n", kManyEntries, many / none);
    const std::string first = "FirstLockOfANewProcess/entries:";
    for (const auto& c : kFirstLockCases) {
      const std::string rest = "/home:" + std::to_string(c[0]) + "/session:" + std::to_string(c[1]) +
                               "/squatted:" + std::to_string(c[2]) + "/manual_time";
      if (!timesOf(first + std::to_string(kManyEntries) + rest, first + "0" + rest, many, none)) continue;
      const bool served = c[0] != 0 || c[1] != 0 || c[2] == 0;
      std::printf("First lock of a new process, %s, %s, %s: %.0f us with an empty /tmp, %.0f us with %d entries: "
                  "%.2f%s\n",
                  c[0] ? "a home" : "no home", c[1] ? "a session" : "no session",
                  c[2] ? "shared name squatted" : "shared name free", none, many, kManyEntries, many / none,
                  served ? " (goal: at most 1.5)" : " (/tmp is listed)");
    }
  }

 private:
  // With repetitions (on a busy machine, best interleaved at random), the median of each.
  void record(const Run& run) override {
    const std::string name = run.run_name.str();
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
      times_[name] = run.GetAdjustedRealTime();
      medians_.insert(name);
    } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && medians_.count(name) == 0) {
      times_[name] = run.GetAdjustedRealTime();
    }
  }

  std::set<std::string> medians_;
};

// The system calls of one uncontended acquisition and release, counted by tracing a child that
// makes kTracedTurns of them after its first (which finds the folders): the kernel's own count,
// not a time. Goal: no folder listed and no file opened (no getdents64, openat or close).
constexpr int kTracedTurns = 1000;

[[noreturn]] void takeTurnsTraced(const lock_folder::Places& places) {
  ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  lock_folder::replacePlaces(places);
  platform::NamedLock lock("Global\\Bench_Traced_Lock");
  const bool first = lock.acquire(1s);
  if (first) lock.release();
  ::raise(SIGSTOP);  // the tracer counts from here
  for (int i = 0; i < kTracedTurns && first; ++i) {
    if (lock.acquire(1s)) lock.release();
  }
  ::raise(SIGSTOP);  // and up to here
  ::_exit(first ? 0 : 1);
}

// `what` names the folders `places` gives.
void printSystemCallsPerAcquisition(const lock_folder::Places& places, const char* what) {
  const pid_t child = ::fork();
  if (child == 0) takeTurnsTraced(places);
  int status = 0;
  std::map<long, long> calls;
  bool counting = false;
  for (bool entering = true; ::waitpid(child, &status, 0) == child && WIFSTOPPED(status);) {
    if (WSTOPSIG(status) == SIGSTOP) {
      if (counting) break;
      counting = true;
    } else if (WSTOPSIG(status) == SIGTRAP && counting) {
      user_regs_struct registers{};
      ::ptrace(PTRACE_GETREGS, child, nullptr, &registers);
      if (entering) ++calls[static_cast<long>(registers.orig_rax)];
      entering = !entering;
    }
    ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  long total = 0;
  for (const auto& call : calls) total += call.second;
  const auto per = [&](long number) { return static_cast<double>(calls[number]) / kTracedTurns; };
  std::printf("\nSystem calls per uncontended acquisition and release, %s: %.2f (fcntl %.2f, newfstatat %.2f, "
              "openat %.2f, close %.2f, getdents64 %.2f; goal: no openat, close or getdents64)\n",
              what, static_cast<double>(total) / kTracedTurns, per(SYS_fcntl), per(SYS_newfstatat), per(SYS_openat),
              per(SYS_close), per(SYS_getdents64));
}

// With the user's two default folders and, for root, with the machine's folder.
void printSystemCallsPerAcquisition() {
  if (scratch().path().empty()) return;
  ::unsetenv("VELQOR_LOCK_DIR");
  lock_folder::Places places = machineWith(0);
  places.userRuntime.clear();
  printSystemCallsPerAcquisition(places, "the user's two folders");
  if (::geteuid() != 0) return;
  places.machineRun = scratch().path() + "/0/run/velqor";
  printSystemCallsPerAcquisition(places, "root's process on the machine's folder");
}

}  // namespace

int main(int argc, char** argv) {
  EntriesRatio reporter;
  const int status = bench::runThenPrintRatios(argc, argv, reporter);
  printSystemCallsPerAcquisition();
  return status;
}
