/*
 * Each pass compares the core's connected serials with events_.knownDevices(), calling the removal
 * handler for those gone and the arrival handler for those new. The unserialized chip is tracked
 * apart, through hasUnserializedDevice. start and stop share lock_ and wake_, so stop interrupts
 * the wait between passes instead of waiting out the period.
 */
#include "manager/DeviceWatcher.h"

#include <algorithm>
#include <chrono>

#include "common/Logging.h"

DeviceWatcher::DeviceWatcher(CoreApi& core, DeviceEvents& events, int pollMs)
    : core_(core), events_(events), pollMs_(pollMs) {}

DeviceWatcher::~DeviceWatcher() { stop(); }

void DeviceWatcher::pollOnce() {
  std::vector<std::string> current = core_.connectedDevices();
  auto has = [](const std::vector<std::string>& list, const std::string& serial) {
    return std::find(list.begin(), list.end(), serial) != list.end();
  };
  // A copy, because onDeviceRemoved erases from the list being walked.
  std::vector<std::string> known = events_.knownDevices();  // the snapshot the removals walk
  for (const std::string& serial : known) {
    // The unserialized entry is left to the check below.
    if (serial != kUnserializedSerial && !has(current, serial)) events_.onDeviceRemoved(serial);
  }
  for (const std::string& serial : current) {
    if (!has(events_.knownDevices(), serial)) events_.onDeviceConnected(serial);
  }
  bool pending = has(events_.knownDevices(), kUnserializedSerial);
  bool present = core_.hasUnserializedDevice();
  if (present && !pending) {
    logDebug("Unserialized device detected \xE2\x80\x94 notifying for provision");
    events_.onDeviceConnected(kUnserializedSerial);
  } else if (pending && !present) {
    events_.onDeviceRemoved(kUnserializedSerial);
  }
}

void DeviceWatcher::start() {
  std::lock_guard<std::mutex> hold(lock_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void DeviceWatcher::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joined when stop runs on the watcher thread itself, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DeviceWatcher::run() {
  logDebug("deviceConnectivityThread");
  core_.init(1);  // a failing core shows up in the arrival handler's own call
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
    }
    pollOnce();
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate returns true once stopping_ is set, so stop during the wait ends the thread at
    // once.
    if (wake_.wait_for(hold, std::chrono::milliseconds(pollMs_), [this] { return stopping_; })) return;
  }
}
