#include "provider/DeviceMonitor.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/core_call.h"
#include "platform/fork_gate.h"
#include "platform/fresh_in_forked_child.h"
#include "provider/PinState.h"

using platform::inCore;

namespace provider {

namespace fresh_in_forked_child = platform::fresh_in_forked_child;

struct DeviceMonitor::Shared {
  ListTokens listTokens;
  std::chrono::milliseconds period;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopRequested = false;
  bool inCoreCall = false;
  uint64_t generation = 0;  // which started thread owns the loop; an older one leaves after its call
  std::atomic<bool> running{false};
  std::atomic<uint64_t> passes{0};
  std::thread thread;
};

namespace {

void monitorBody(std::shared_ptr<DeviceMonitor::Shared> shared, uint64_t generation);

}  // namespace

DeviceMonitor::DeviceMonitor(ListTokens listTokens, int periodMs) : shared_(std::make_shared<Shared>()) {
  shared_->listTokens = std::move(listTokens);
  shared_->period = std::chrono::milliseconds(periodMs);
}

DeviceMonitor::~DeviceMonitor() { stop(); }

void DeviceMonitor::start() {
  bool expected = false;
  if (!shared_->running.compare_exchange_strong(expected, true)) {
    logDebug("Monitor thread already running, not starting again.");
    return;
  }
  std::lock_guard<std::mutex> hold(shared_->mutex);
  if (shared_->thread.joinable()) shared_->thread.detach();  // an earlier one still finishing its last call
  shared_->stopRequested = false;
  try {
    shared_->thread = std::thread(monitorBody, shared_, ++shared_->generation);
  } catch (const std::exception&) {
    // Without the monitor the provider still works; the records are simply kept longer.
    shared_->running = false;
    logError("Monitor thread could not be started");
    return;
  }
  logDebug("Monitor thread started (startDeviceMonitor).");
}

void DeviceMonitor::stop() {
  std::thread finishing;
  bool stuckInCall = false;
  {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    shared_->stopRequested = true;
    stuckInCall = shared_->inCoreCall;
    finishing = std::move(shared_->thread);
  }
  shared_->wake.notify_all();
  if (finishing.joinable()) {
    if (finishing.get_id() == std::this_thread::get_id() || stuckInCall) {
      finishing.detach();
    } else {
      finishing.join();
      logDebug("Monitor thread joined (stopDeviceMonitor).");
    }
  }
  shared_->running = false;
}

bool DeviceMonitor::running() const { return shared_->running; }
uint64_t DeviceMonitor::passes() const { return shared_->passes; }

namespace {

// One pass: the connected tokens from the core library and the records of the others erased.
// It runs inside the library's fork gate, taken before the monitor's mutex as an entry point takes
// it, so a fork never catches the thread holding the PIN records' mutex; the list call is outside
// the gate (inCore), with no lock held. False when this thread no
// longer owns the loop: a thread left inside a stuck call by a stop must not go on beside the one
// a later start made.
bool pass(DeviceMonitor::Shared& shared, uint64_t generation) {
  platform::fork_gate::Entry inside;
  std::unique_lock<std::mutex> lock(shared.mutex);
  if (shared.stopRequested || shared.generation != generation) return false;
  shared.inCoreCall = true;
  lock.unlock();
  std::vector<std::string> serials;
  try {
    serials = shared.listTokens();
  } catch (...) {
    serials.clear();
  }
  lock.lock();
  if (shared.generation != generation) return false;  // its list may be stale: the newer thread decides
  shared.inCoreCall = false;
  std::set<std::string> connected(serials.begin(), serials.end());
  for (const std::string& gone : pinStates().eraseAllBut(connected)) logDebug("Device disconnected: " + gone);
  ++shared.passes;
  return true;
}

void monitorBody(std::shared_ptr<DeviceMonitor::Shared> shared, uint64_t generation) {
  logDebug("Device monitor thread started.");
  auto ownsLoop = [&] { return !shared->stopRequested && shared->generation == generation; };
  while (pass(*shared, generation)) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->wake.wait_for(lock, shared->period, [&] { return !ownsLoop(); });
  }
  logDebug("Device monitor thread stopped.");
}

class LibraryMonitor : public DeviceMonitor {
 public:
  LibraryMonitor() : DeviceMonitor([] { return inCore(velqor_getConnectedDeviceList, false, nullptr); }) {}
};

}  // namespace

DeviceMonitor& deviceMonitor() {
  // Kept for the life of the process: a monitor stopped while inside a core-library call finishes
  // that call after unload has begun, so its state must not go away under it. A forked child gets
  // one of its own: its parent's thread does not run there, and its mutex may have been caught held.
  static fresh_in_forked_child::PerProcess<LibraryMonitor> monitor;
  return monitor.get();
}

void startDeviceMonitor() { deviceMonitor().start(); }
void stopDeviceMonitor() { deviceMonitor().stop(); }

}  // namespace provider
