#pragma once
// The background thread that forgets the PIN state of tokens that have been unplugged: once a
// second it asks the core library for the connected tokens and erases the records of the others.
// It sleeps on a condition variable, so a stop wakes it at once; a stop that finds it inside a
// core-library call does not wait for that call (the thread finishes on its own and touches only
// state it shares by reference count).
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace provider {

class DeviceMonitor {
 public:
  using ListTokens = std::function<std::vector<std::string>()>;

  explicit DeviceMonitor(ListTokens listTokens, int periodMs = 1000);
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Starts the thread unless it runs; concurrent calls start one thread.
  void start();
  void stop();
  bool running() const;
  // How many passes have completed (tests wait on it).
  uint64_t passes() const;

  // The state the thread shares with its owner; it outlives a thread left to finish a call.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The library's monitor (lists tokens through the core library's default handler).
DeviceMonitor& deviceMonitor();
void startDeviceMonitor();
void stopDeviceMonitor();

}  // namespace provider
