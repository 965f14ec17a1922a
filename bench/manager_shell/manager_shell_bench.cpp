// The token manager's shell, measured once with two tokens on the virtual HID bus served by the
// emulator program:
//  1. plug -> store entries and the "ready" toast, against the core's own calls for the same token
//     (velqor_getConnectedDeviceList, velqor_getTokenInfo, velqor_initDevice), as a ratio;
//  2. CPU time of one idle watcher pass;
//  3. the real program under a private Xvfb: resident memory once both tokens are ready, and its
//     CPU time over ten idle seconds (ten watcher passes and the 50 ms event-loop wake-ups).
// The program starts the emulator, then runs itself again with the virtual bus library in place of
// hidapi's, as the core library loads hidapi when it starts.
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRelaunch.h"
#include "bench/ManagerBenchSupport.h"
#include "manager/CoreApi.h"
#include "manager/DeviceEvents.h"
#include "manager/DeviceWatcher.h"
#include "tests/manager/e2e/ManagerTokens.h"
#include "tests/manager/harness/ChildProgram.h"
#include "tests/manager/harness/TraceFile.h"
#include "tests/manager/harness/XvfbServer.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

using bench::Clock;
using bench::median;
using bench::millisecondsSince;
using bench::residentKb;
using bench::waitForBusEntry;

double processCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// The tray's side of the handlers, timing the last notification.
class TimingTray : public TrayEvents {
 public:
  void deviceConnected(const std::string&, bool) override {}
  void deviceRemoved(const std::string&) override {}
  void notify(const std::string& message) override {
    if (message == "VelqorKey ready for dsc operation") ++ready;
  }
  int ready = 0;
};

class NoSigner : public SignerControl {
 public:
  void tokenArrived(const std::string&) override {}
  void tokenRemoved(const std::string&) override {}
};

const char* const kSerials[] = {"VKBENCH1", "VKBENCH2"};

int measureInProcess(const std::string& busFolder, const std::string& control, const std::string& storeFolder) {
  std::unique_ptr<CoreApi> core = makeCoreLibraryApi();
  TimingTray tray;
  NoSigner signer;
  platform::cert_store::CertStore store(storeFolder);
  DeviceEvents events(*core, tray, signer, store);
  DeviceWatcher watcher(*core, events);
  core->init(1);
  watcher.pollOnce();

  // Plug -> entries and "ready": the watcher's pass that meets the token does all of it.
  auto arrival = [&](const char* serial) {
    std::ofstream(control) << "plug " << serial << "\n";
    waitForBusEntry(busFolder + "/" + serial + ".token", true);
    int readyBefore = tray.ready;
    Clock::time_point start = Clock::now();
    while (tray.ready == readyBefore) watcher.pollOnce();
    return millisecondsSince(start);
  };
  auto removal = [&](const char* serial) {
    std::ofstream(control) << "unplug " << serial << "\n";
    waitForBusEntry(busFolder + "/" + serial + ".token", false);
    watcher.pollOnce();
  };
  std::vector<std::string> lines;
  for (const char* serial : kSerials) {
    double first = arrival(serial);  // the first contact also opens the token's session
    removal(serial);
    double again = arrival(serial);
    size_t entries = store.enumerate().size();
    // The core's own calls for the same token, five times, median.
    std::vector<double> coreTimes;
    for (int i = 0; i < 5; ++i) {
      core->deInitDevice(serial);
      Clock::time_point begin = Clock::now();
      core->connectedDevices();
      core->tokenInfo(serial);
      core->initDevice(serial, true);
      coreTimes.push_back(millisecondsSince(begin));
    }
    double reference = median(coreTimes);
    char line[256];
    std::snprintf(line, sizeof line, "%-10s %14.2f %14.2f %12.2f %8.2f %8zu", serial, first, again, reference,
                  reference > 0 ? again / reference : 0, entries);
    lines.push_back(line);
  }
  std::printf("\nplug -> store entries + \"ready\" (shell) against list + information + initDevice (core), ms\n");
  std::printf("%-10s %14s %14s %12s %8s %8s\n", "token", "shell first", "shell again", "core", "ratio", "entries");
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());

  constexpr int kPasses = 50;
  double cpuBefore = processCpuMs();
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kPasses; ++i) watcher.pollOnce();
  std::printf("idle watcher pass, two tokens: %.3f ms CPU, %.3f ms wall (mean of %d)\n",
              (processCpuMs() - cpuBefore) / kPasses, millisecondsSince(start) / kPasses, kPasses);
  return 0;
}

double cpuMsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

void measureProgram(const std::string& home, const std::string& files) {
  gui_harness::XvfbServer xvfb;
  if (!xvfb.start()) {
    std::printf("program figures: Xvfb did not start\n");
    return;
  }
  tests::TempFolder runtime, data, registry;
  gui_harness::TraceFile trace(files + "/trace.txt");
  gui_harness::ChildProgram program;
  program.start({VELQOR_MANAGER_PROGRAM},
                {{"DISPLAY", xvfb.display()},
                 {"XDG_RUNTIME_DIR", runtime.path()},
                 {"XDG_DATA_HOME", data.path()},
                 {"VELQOR_REGISTRY_DIR", registry.path()},
                 {"VELQOR_HOME", home},
                 {"VELQOR_UI_TRACE", trace.path()},
                 {"LD_LIBRARY_PATH", VELQOR_HIDBUS_LIBRARY_DIR},
                 {"PCSCLITE_CSOCK_NAME", "/nonexistent/velqor-no-pcscd"}});
  Clock::time_point start = Clock::now();
  if (!trace.waitFor("VelqorKey ready for dsc operation", 60000, 2)) {
    std::printf("program figures: the tokens did not become ready\n");
    return;
  }
  std::printf("program start -> both tokens ready: %.0f ms\n", millisecondsSince(start));
  std::this_thread::sleep_for(std::chrono::seconds(6));  // the toasts have gone
  std::printf("program resident memory with two tokens: %ld kB\n", residentKb(program.pid()));
  double before = cpuMsOf(program.pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double used = cpuMsOf(program.pid()) - before;
  std::printf("program idle CPU: %.1f ms per second (per watcher pass, event loop included)\n", used / 10);
  std::fflush(stdout);
}

int startEmulatorAndRunAgain(char** argv) {
  tests::TempFolder home, files, registry, store;
  std::string control = files.path() + "/control";
  testbed::EmulatorProcess emulator(
      VELQOR_EMULATOR_PROGRAM,
      bench::managerTokenArguments(home.path(), files.path(), control, {kSerials[0], kSerials[1]}, "VK5000"));
  if (!emulator.start()) {
    std::fprintf(stderr, "the emulator did not start\n");
    return 1;
  }
  // First the real program with both tokens plugged.
  measureProgram(home.path(), files.path());

  // Then the shell in this process, plugging the tokens one after the other.
  for (const char* serial : kSerials) {
    std::ofstream(control) << "unplug " << serial << "\n";
    waitForBusEntry(emulator.busFolder() + "/" + serial + ".token", false);
  }
  bench::pointCoreAtTestBed(home.path(), registry.path(), VELQOR_HIDBUS_LIBRARY_DIR);
  ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/velqor-no-pcscd", 1);
  ::setenv("VELQOR_BENCH_CONTROL", control.c_str(), 1);
  ::setenv("VELQOR_BENCH_STORE", (store.path() + "/MY").c_str(), 1);
  int status = bench::runSelfAgain(argv);
  emulator.stop();
  return status;
}

}  // namespace

int main(int, char** argv) {
  if (const char* control = std::getenv("VELQOR_BENCH_CONTROL"))
    return measureInProcess(std::getenv("VELQOR_HIDBUS_DIR"), control, std::getenv("VELQOR_BENCH_STORE"));
  return startEmulatorAndRunAgain(argv);
}
