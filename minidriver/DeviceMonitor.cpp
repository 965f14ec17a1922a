#include "minidriver/DeviceMonitor.h"
#include "minidriver/DebugLog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "minidriver/DeviceStates.h"
#include "platform/core_call.h"
#include "platform/fork_gate.h"

using platform::inCore;

namespace minidriver {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1000);
// How long stopping waits for a monitor that is inside a core-library call.
constexpr auto kStopGrace = std::chrono::milliseconds(3000);

// What the monitor thread and its owner share. The thread holds its own reference, so a thread
// left to finish a slow core call after its owner gave up on it never reaches freed memory; the
// module is linked so that its code stays mapped for such a thread (-z nodelete).
struct MonitorControl {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopRequested = false;
  bool finished = false;

  bool stopping() {
    std::lock_guard<std::mutex> hold(mutex);
    return stopRequested;
  }
  // Sleeps one poll interval unless a stop comes first; true when the monitor is to stop.
  bool restOrStop() {
    std::unique_lock<std::mutex> hold(mutex);
    return wake.wait_for(hold, kPollInterval, [this] { return stopRequested; });
  }
  void markFinished() {
    std::lock_guard<std::mutex> hold(mutex);
    finished = true;
    wake.notify_all();
  }
};

// One poll. The core library's list call runs without deviceIoMutex: the core serialises its own
// use of a lent card handle, and holding the entry points' lock across it would make every
// signature and PIN entry wait behind the core's cross-process locks. The per-token state it
// changes is behind stateMutex. A stop seen after the call returns leaves the state alone.
// The poll is inside the module's fork gate, as an entry point is, its core calls outside it
// (inCore): a fork never catches the thread holding stateMutex or half way through a log line.
void pollOnce(MonitorControl& control, std::set<std::string>& seen) {
  platform::fork_gate::Entry inside;
  std::set<std::string> connected;
  for (const std::string& serial : inCore(velqor_getConnectedDeviceList, false, nullptr)) connected.insert(serial);
  for (const std::string& serial : seen) {
    if (connected.count(serial) || control.stopping()) continue;
    debugLine("Device disconnected [" + serial + "] -> clearing per-device state");
    forgetToken(serial);
    debugLine("Cache state after disconnect: " + cacheStateText("files"));
  }
  for (const std::string& serial : connected) {
    if (seen.count(serial) || control.stopping()) continue;
    debugLine("Device reconnected [" + serial + "] -> bumping freshness");
    bumpCacheFreshness(kBumpCacheVersion | kBumpPins | kBumpContainers | kBumpFiles, serial);
    debugLine("Cache state after reconnect: " + cacheStateText("files"));
  }
  seen = std::move(connected);
}

void monitorLoop(const std::shared_ptr<MonitorControl>& control) {
  debugLine("Device monitor thread started.");
  std::set<std::string> seen;
  while (!control->stopping()) {
    try {
      pollOnce(*control, seen);
    } catch (...) {
      logError("Device monitor: poll failed");
    }
    if (control->restOrStop()) break;
  }
  debugLine("Device monitor thread stopped.");
  control->markFinished();
}

class Monitor {
 public:
  ~Monitor() { stop(); }

  void start() {
    {
      std::lock_guard<std::mutex> hold(lifecycle_);
      leaveParentsMonitor();
    }
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) {
      debugLine("Monitor thread already running, not starting again.");
      return;
    }
    std::lock_guard<std::mutex> hold(lifecycle_);
    auto control = std::make_shared<MonitorControl>();
    try {
      thread_ = std::thread([control] { monitorLoop(control); });
    } catch (const std::system_error&) {
      // No thread: the provider still works; cardcf just is not bumped by arrivals and removals.
      running_ = false;
      logError("Monitor thread could not be started");
      return;
    }
    control_ = std::move(control);
    owner_ = ::getpid();
    debugLine("Monitor thread started (startDeviceMonitor).");
  }

  void stop() {
    std::lock_guard<std::mutex> hold(lifecycle_);
    leaveParentsMonitor();
    std::shared_ptr<MonitorControl> control = std::move(control_);
    if (!control || !thread_.joinable()) {
      running_ = false;
      return;
    }
    bool ended = false;
    {
      std::unique_lock<std::mutex> wait(control->mutex);
      control->stopRequested = true;
      control->wake.notify_all();
      if (thread_.get_id() != std::this_thread::get_id()) {
        ended = control->wake.wait_for(wait, kStopGrace, [&] { return control->finished; });
      }
    }
    if (ended) {
      thread_.join();
      debugLine("Monitor thread joined (stopDeviceMonitor).");
    } else {
      // Still inside a core call (or stopping itself): it ends on its own when the call returns,
      // touching only what it holds a reference to and the module's code, which stays mapped.
      thread_.detach();
      logError("Monitor thread busy in the core library, detached (stopDeviceMonitor).");
    }
    running_ = false;
  }

 private:
  // In a forked child the monitor is its parent's: its thread does not run here and its control
  // may have been caught locked, so neither is touched (nor destroyed); the child starts its own.
  struct LeftBehind {
    std::shared_ptr<MonitorControl> control;
    std::thread thread;
    LeftBehind* before;
  };
  void leaveParentsMonitor() {
    if (!control_ || owner_ == ::getpid()) return;
    leftBehind_ = new LeftBehind{std::move(control_), std::move(thread_), leftBehind_};
    running_ = false;
  }

  LeftBehind* leftBehind_ = nullptr;  // kept reachable, never destroyed
  pid_t owner_ = 0;  // the process that started the monitor
  std::atomic<bool> running_{false};
  std::mutex lifecycle_;
  std::shared_ptr<MonitorControl> control_;
  std::thread thread_;
};

Monitor& monitor() {
  // The state registry is built first, so it is destroyed after the monitor has stopped.
  stateMutex();
  static Monitor instance;
  return instance;
}

}  // namespace

void startDeviceMonitor() { monitor().start(); }
void stopDeviceMonitor() { monitor().stop(); }

}  // namespace minidriver
