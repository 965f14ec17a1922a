#pragma once
// What the device handlers tell the application object; all three are called on the watcher thread.
#include <string>

class TrayEvents {
 public:
  virtual ~TrayEvents() = default;
  virtual void deviceConnected(const std::string& serial, bool promptPasswordChange) = 0;
  virtual void deviceRemoved(const std::string& serial) = 0;
  virtual void notify(const std::string& message) = 0;
};
