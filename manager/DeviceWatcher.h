#pragma once
// The device watcher: once a second it compares the connected tokens with those it announced and
// calls the removal and arrival handlers, and watches for a chip without a serial number.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "manager/CoreApi.h"
#include "manager/DeviceEvents.h"

class DeviceWatcher {
 public:
  static constexpr int kPollMs = 1000;

  DeviceWatcher(CoreApi& core, DeviceEvents& events, int pollMs = kPollMs);
  ~DeviceWatcher();

  // One pass: removals, arrivals, then the unprovisioned chip.
  void pollOnce();
  // The watcher thread: the core's initialisation once, then a pass per poll period until stop().
  void start();
  // Ends the thread after its current pass (a pass in the core library is waited for).
  void stop();

 private:
  void run();

  CoreApi& core_;
  DeviceEvents& events_;
  const int pollMs_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
