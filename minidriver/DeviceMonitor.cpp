#include "minidriver/DeviceMonitor.h"
#include "minidriver/DebugLog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "minidriver/DeviceStates.h"

namespace minidriver {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1000);
// How long unloading waits for a monitor that is inside a core-library call.
constexpr auto kStopGrace = std::chrono::milliseconds(3000);

class Monitor {
 public:
  ~Monitor() { stop(); }

  void start() {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) {
      debugLine("Monitor thread already running, not starting again.");
      return;
    }
    std::unique_lock<std::mutex> hold(mutex_);
    stopRequested_ = false;
    finished_ = false;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: the provider still works; cardcf just is not bumped by arrivals and removals.
      running_ = false;
      logError("Monitor thread could not be started");
      return;
    }
    debugLine("Monitor thread started (startDeviceMonitor).");
  }

  void stop() {
    std::thread thread;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      stopRequested_ = true;
      wake_.notify_all();
      if (!thread_.joinable()) {
        running_ = false;
        return;
      }
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        running_ = false;
        return;
      }
      bool ended = wake_.wait_for(hold, kStopGrace, [this] { return finished_; });
      thread = std::move(thread_);
      if (!ended) {
        thread.detach();
        logError("Monitor thread busy in the core library, detached (stopDeviceMonitor).");
        running_ = false;
        return;
      }
    }
    thread.join();
    debugLine("Monitor thread joined (stopDeviceMonitor).");
    running_ = false;
  }

 private:
  void run() {
    debugLine("Device monitor thread started.");
    std::set<std::string> seen;
    while (!stopRequested()) {
      std::set<std::string> connected;
      try {
        {
          // The core library lends its enumeration whatever card handle an entry point lent it:
          // the poll takes its turn with the entry points' exchanges instead of cutting into one.
          std::lock_guard<std::recursive_mutex> io(deviceIoMutex());
          for (const std::string& serial : velqor_getConnectedDeviceList(false, nullptr)) connected.insert(serial);
        }
        for (const std::string& serial : seen) {
          if (connected.count(serial)) continue;
          debugLine("Device disconnected [" + serial + "] -> clearing per-device state");
          forgetToken(serial);
          debugLine("Cache state after disconnect: " + cacheStateText("files"));
        }
        for (const std::string& serial : connected) {
          if (seen.count(serial)) continue;
          debugLine("Device reconnected [" + serial + "] -> bumping freshness");
          bumpCacheFreshness(kBumpCacheVersion | kBumpPins | kBumpContainers | kBumpFiles, serial);
          debugLine("Cache state after reconnect: " + cacheStateText("files"));
        }
        seen = std::move(connected);
      } catch (...) {
        logError("Device monitor: poll failed");
      }
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait_for(hold, kPollInterval, [this] { return stopRequested_; });
    }
    debugLine("Device monitor thread stopped.");
    std::unique_lock<std::mutex> hold(mutex_);
    finished_ = true;
    wake_.notify_all();
  }

  bool stopRequested() {
    std::unique_lock<std::mutex> hold(mutex_);
    return stopRequested_;
  }

  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  bool finished_ = false;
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
