/*
 * Turns each tray and signer call into a line of text such as "connected VK1 prompt" or "start
 * VK1", so a test can compare what a handler did with a list of expected strings. RecordingTray
 * guards its list with a mutex and hands out copies; RecordingSigner appends to a public vector
 * with no lock.
 */
#pragma once
// Recording stand-ins for what the device handlers talk to: the application object and the signer.
#include <mutex>
#include <string>
#include <vector>

#include "manager/SignerLauncher.h"
#include "manager/TrayEvents.h"

namespace manager_tests {

class RecordingTray : public TrayEvents {
 public:
  void deviceConnected(const std::string& serial, bool prompt) override {
    add("connected " + serial + (prompt ? " prompt" : ""));
  }
  void deviceRemoved(const std::string& serial) override { add("removed " + serial); }
  void notify(const std::string& message) override { add("notify " + message); }
  // Returns a copy, so the caller can read it while calls keep arriving.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    events_.clear();
  }

 private:
  void add(std::string event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(std::move(event));
  }
  std::mutex lock_;
  std::vector<std::string> events_;
};

class RecordingSigner : public SignerControl {
 public:
  void tokenArrived(const std::string& serial) override { events.push_back("start " + serial); }
  void tokenRemoved(const std::string& serial) override { events.push_back("stop " + serial); }
  std::vector<std::string> events;
};

}  // namespace manager_tests
