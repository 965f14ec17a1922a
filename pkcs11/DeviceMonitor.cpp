#include "pkcs11/DeviceMonitor.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/ModuleState.h"
#include "platform/core_call.h"
#include "platform/fork_gate.h"

using platform::inCore;

namespace p11 {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1000);

std::vector<std::string> readDevices(CoreInstance& core) {
  try {
    return inCore(velqor_getConnectedDeviceList, false, core.handle());
  } catch (...) {
    return {};  // the monitor takes any failure as "no token"
  }
}

void raiseSlotEvent() {
  ModuleState& state = moduleState();
  {
    std::lock_guard<std::mutex> hold(state.eventLock);
    state.slotEvent = true;
  }
  state.eventCondition.notify_all();
}

// True when the stop was asked for during the wait.
bool sleepUnlessStopped() {
  ModuleState& state = moduleState();
  std::unique_lock<std::mutex> hold(state.eventLock);
  return state.eventCondition.wait_for(hold, kPollInterval, [&state] { return state.stopRequested; });
}

bool stopRequested() {
  ModuleState& state = moduleState();
  std::lock_guard<std::mutex> hold(state.eventLock);
  return state.stopRequested;
}

// The whole cycle is inside the module's fork gate, as an entry point is, the bookkeeping and its
// log lines too: a fork then never catches this thread holding the module lock. The list call is
// outside it (inCore), and the sleep.
bool monitorCycle(CoreInstance& core, size_t& previousCount) {
  platform::fork_gate::Entry inside;
  std::vector<std::string> devices = readDevices(core);
  return noteConnectedDevices(devices, previousCount);
}

void logUnderGate(const char* text) {
  platform::fork_gate::Entry inside;
  logDebug(text);
}

void monitorLoop(CoreRef core, std::shared_ptr<std::promise<void>> running) {
  running->set_value();
  logUnderGate("Session monitor thread started.");
  size_t previousCount = 0;
  while (!stopRequested()) {
    if (monitorCycle(*core, previousCount)) raiseSlotEvent();
    if (sleepUnlessStopped()) break;
  }
  logUnderGate("Session monitor thread stopped.");
}

}  // namespace

bool noteConnectedDevices(const std::vector<std::string>& devices, size_t& previousCount) {
  ModuleState& state = moduleState();
  auto connected = [&devices](const std::string& id) {
    return std::find(devices.begin(), devices.end(), id) != devices.end();
  };
  {
    std::lock_guard<std::mutex> hold(state.lock);
    for (auto& [handle, session] : state.sessions) {
      if (session->loggedIn && !connected(session->deviceId)) {
        logDebug("Device disconnected, clearing userPassword");
        session->loggedIn = false;
      }
    }
    state.pins.forgetUnless(connected);
    state.objectHandles.forgetTokensUnless(connected);
    for (auto it = state.slots.begin(); it != state.slots.end();) {
      it = connected(it->first) ? std::next(it) : state.slots.erase(it);
    }
    for (auto it = state.listsRead.begin(); it != state.listsRead.end();) {
      it = connected(*it) ? std::next(it) : state.listsRead.erase(it);
    }
  }
  if (devices.size() == previousCount) return false;
  logDebug("Slot event: device count changed from " + std::to_string(previousCount) + " to " +
           std::to_string(devices.size()));
  previousCount = devices.size();
  return true;
}

void startDeviceMonitor(CoreRef core) {
  ModuleState& state = moduleState();
  {
    std::lock_guard<std::mutex> hold(state.eventLock);
    state.stopRequested = false;
    state.slotEvent = false;
  }
  // Returns once the thread runs: a host that forks right after C_Initialize then never catches the
  // thread in its start-up, which allocates outside any lock of the module's.
  auto running = std::make_shared<std::promise<void>>();
  std::future<void> started = running->get_future();
  state.monitor = std::make_unique<std::thread>(monitorLoop, std::move(core), running);
  started.wait();
}

void stopDeviceMonitor() {
  ModuleState& state = moduleState();
  {
    std::lock_guard<std::mutex> hold(state.eventLock);
    state.stopRequested = true;
  }
  state.eventCondition.notify_all();
  if (state.monitor && state.monitor->get_id() != std::this_thread::get_id()) {
    state.monitor->join();
    state.monitor.reset();
    logDebug("Monitor thread joined (stopDeviceMonitor).");
  }
}

}  // namespace p11
