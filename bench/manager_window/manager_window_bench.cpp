// The token-manager window, measured once against the emulator program's two tokens on the
// virtual HID bus, under a private Xvfb:
//  1. start to the first drawn window: the program started with both tokens plugged until both
//     are ready, then its window opened by a second start until the shown token is drawn, against a
//     bare FLTK window of the same size from its start to its first draw;
//  2. the token list refreshed after an arrival (the plugged token's bus entry to the window's
//     "device-list" trace line, the watcher's one-second pass included) against the core's own
//     velqor_getConnectedDeviceList;
//  3. the program's resident memory once the window is up.
// Both start figures are taken the same way: a file polled every millisecond.
#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRelaunch.h"
#include "bench/ManagerBenchSupport.h"
#include "handler/VelqorDSCLibrary.h"
#include "manager/CoreApi.h"
#include "tests/manager/harness/ChildProgram.h"
#include "tests/manager/harness/XvfbServer.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

using bench::Clock;
using bench::exists;
using bench::median;
using bench::millisecondsSince;
using bench::waitForBusEntry;

size_t countIn(const std::string& path, const std::string& text) {
  std::ifstream file(path);
  std::string line;
  size_t n = 0;
  while (std::getline(file, line))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// Polls the file every millisecond until `count` lines hold the text; false after the time-out.
bool waitForLines(const std::string& path, const std::string& text, size_t count, int timeoutMs = 60000) {
  Clock::time_point start = Clock::now();
  while (countIn(path, text) < count) {
    if (millisecondsSince(start) > timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

const char* const kSerials[] = {"VKBENCHA", "VKBENCHB"};
constexpr int kRounds = 5;

// The reference: a bare window of the window's design size that notes its first draw and ends.
class BareWindow : public Fl_Window {
 public:
  BareWindow(const char* mark) : Fl_Window(960, 600, "bare"), mark_(mark) {}
  void draw() override {
    Fl_Window::draw();
    std::ofstream(mark_) << "drawn\n";
    std::_Exit(0);
  }

 private:
  const char* mark_;
};

int runBareWindow(const char* mark) {
  BareWindow window(mark);
  window.show();
  return Fl::run();
}

double bareWindowStart(const std::string& display, const std::string& folder) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    std::string mark = folder + "/bare" + std::to_string(i);
    gui_harness::ChildProgram bare;
    Clock::time_point start = Clock::now();
    bare.start({"/proc/self/exe"}, {{"DISPLAY", display}, {"VELQOR_BENCH_BARE_WINDOW", mark}});
    while (!exists(mark)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    times.push_back(millisecondsSince(start));
    bare.waitForExit(10000);
  }
  return median(times);
}

// The child's part: the core's own device list with both tokens plugged, median of twenty calls.
int measureCoreList(const std::string& resultFile) {
  std::unique_ptr<CoreApi> core = makeCoreLibraryApi();
  core->init(1);
  std::vector<double> times;
  size_t listed = 0;
  for (int i = 0; i < 20; ++i) {
    Clock::time_point start = Clock::now();
    listed = velqor_getConnectedDeviceList(false, nullptr).size();
    times.push_back(millisecondsSince(start));
  }
  std::ofstream(resultFile) << median(times) << " " << listed << "\n";
  return 0;
}

struct WindowFigures {
  double ready = 0, open = 0, refresh = 0;
  long residentKb = 0;
  bool ok = false;
};

WindowFigures measureProgram(const std::string& display, const std::string& home, const std::string& files,
                             const std::string& control, const std::string& busFolder) {
  WindowFigures figures;
  tests::TempFolder runtime, data, registry;
  std::string trace = files + "/trace.txt";
  std::map<std::string, std::string> environment{{"DISPLAY", display},
                                                 {"XDG_RUNTIME_DIR", runtime.path()},
                                                 {"XDG_DATA_HOME", data.path()},
                                                 {"VELQOR_REGISTRY_DIR", registry.path()},
                                                 {"VELQOR_HOME", home},
                                                 {"VELQOR_UI_TRACE", trace},
                                                 {"LD_LIBRARY_PATH", VELQOR_HIDBUS_LIBRARY_DIR},
                                                 {"PCSCLITE_CSOCK_NAME", "/nonexistent/velqor-no-pcscd"}};
  gui_harness::ChildProgram program;
  Clock::time_point start = Clock::now();
  if (!program.start({VELQOR_MANAGER_PROGRAM}, environment, files + "/program.log") ||
      !waitForLines(trace, "VelqorKey ready for dsc operation", 2)) {
    std::printf("program: the tokens did not become ready\n");
    return figures;
  }
  figures.ready = millisecondsSince(start);
  Clock::time_point open = Clock::now();
  gui_harness::ChildProgram second;
  second.start({VELQOR_MANAGER_PROGRAM}, environment);
  if (!waitForLines(trace, "token-shown \"VKBENCH", 1)) {
    std::printf("program: the window did not show a token\n");
    return figures;
  }
  figures.open = millisecondsSince(open);
  second.waitForExit(10000);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // the toasts have gone
  figures.residentKb = bench::residentKb(program.pid());

  // Arrivals: the second token pulled and plugged again, the list line counted each time.
  std::vector<double> refreshes;
  for (int i = 0; i < kRounds; ++i) {
    const char* serial = kSerials[1];
    std::ofstream(control) << "unplug " << serial << "\n";
    waitForBusEntry(busFolder + "/" + serial + ".token", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the window has dropped it
    size_t lists = countIn(trace, "device-list \"2 ");
    std::ofstream(control) << "plug " << serial << "\n";
    waitForBusEntry(busFolder + "/" + serial + ".token", true);
    Clock::time_point plugged = Clock::now();
    if (!waitForLines(trace, "device-list \"2 ", lists + 1, 20000)) {
      std::printf("program: the list did not show the plugged token\n");
      return figures;
    }
    refreshes.push_back(millisecondsSince(plugged));
  }
  figures.refresh = median(refreshes);
  figures.ok = true;
  return figures;
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string a, b, c;
  file >> a >> b >> c;
  return a + " " + b + " " + c;
}

int startEmulatorAndMeasure(char** argv) {
  std::printf("load average at start: %s (%u cores)\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  tests::TempFolder home, files, registry;
  std::string control = files.path() + "/control";
  testbed::EmulatorProcess emulator(
      VELQOR_EMULATOR_PROGRAM,
      bench::managerTokenArguments(home.path(), files.path(), control, {kSerials[0], kSerials[1]}, "VK-3300"));
  if (!emulator.start()) {
    std::fprintf(stderr, "the emulator did not start\n");
    return 1;
  }
  gui_harness::XvfbServer xvfb;
  if (!xvfb.start("1920x1080x24")) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  double bare = bareWindowStart(xvfb.display(), files.path());
  WindowFigures window = measureProgram(xvfb.display(), home.path(), files.path(), control, emulator.busFolder());
  if (!window.ok) return 1;

  // The core's list in a child that loads the bus library in place of hidapi.
  std::ofstream(control) << "plug " << kSerials[1] << "\n";
  waitForBusEntry(emulator.busFolder() + "/" + kSerials[1] + ".token", true);
  bench::pointCoreAtTestBed(home.path(), registry.path(), VELQOR_HIDBUS_LIBRARY_DIR);
  ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/velqor-no-pcscd", 1);
  std::string result = files.path() + "/core-list";
  ::setenv("VELQOR_BENCH_CORE_LIST", result.c_str(), 1);
  int status = bench::runSelfAgain(argv);
  emulator.stop();
  double coreList = 0;
  size_t listed = 0;
  std::ifstream(result) >> coreList >> listed;
  if (status != 0 || coreList <= 0) {
    std::fprintf(stderr, "the core's list was not measured\n");
    return 1;
  }

  double total = window.ready + window.open;
  std::printf("\nstart to the first drawn window, two tokens, ms (median of %d bare starts)\n", kRounds);
  std::printf("  program start -> both tokens ready   %10.1f\n", window.ready);
  std::printf("  window opened -> token drawn          %10.1f\n", window.open);
  std::printf("  in all                                %10.1f\n", total);
  std::printf("  bare FLTK window start -> first draw  %10.1f\n", bare);
  std::printf("  ratio (in all / bare)                 %10.1f\n", total / bare);
  std::printf("  ratio (window opened / bare)          %10.1f\n", window.open / bare);
  std::printf("\ntoken list after an arrival, ms (median of %d)\n", kRounds);
  std::printf("  bus entry -> window list of two       %10.2f\n", window.refresh);
  std::printf("  velqor_getConnectedDeviceList (%zu)    %10.3f\n", listed, coreList);
  std::printf("  ratio                                 %10.1f\n", window.refresh / coreList);
  std::printf("\nprogram resident memory, window up, two tokens: %ld kB\n", window.residentKb);
  std::printf("load average at end: %s\n", loadAverage().c_str());
  return 0;
}

}  // namespace

int main(int, char** argv) {
  if (const char* mark = std::getenv("VELQOR_BENCH_BARE_WINDOW")) return runBareWindow(mark);
  if (const char* result = std::getenv("VELQOR_BENCH_CORE_LIST")) return measureCoreList(result);
  return startEmulatorAndMeasure(argv);
}
