#pragma once
// One token manager per user: the first start holds a lock file in the per-user runtime folder and
// listens on a socket beside it; a later start finds the lock held, sends "ACTIVATE" and ends.
// The names carry the user name, so users never see each other's instance.
#include <functional>
#include <string>

#include "platform/local_pipe/LocalPipe.h"
#include "platform/single_instance/InstanceLock.h"

class SingleInstance {
 public:
  enum class Outcome { First, Another, Unavailable };

  // name: the user name followed by "Velqor DSC Application Running". folder: the runtime folder
  // (empty: the per-user one).
  explicit SingleInstance(std::string name, std::string folder = "");
  ~SingleInstance();

  // Takes the lock. Unavailable when the runtime folder cannot be trusted or the lock file opened.
  Outcome claim();
  void signalExisting();
  // Called on the listener thread for every activation.
  void setOnActivate(std::function<void()> onActivate) { onActivate_ = std::move(onActivate); }
  bool startListening();
  void stop();

  const std::string& lockPath() const { return lockPath_; }
  const std::string& socketPath() const { return socketPath_; }

 private:
  std::string name_;
  std::string folder_;
  std::string lockPath_;
  std::string socketPath_;
  platform::single_instance::InstanceLock lock_;
  platform::local_pipe::Listener listener_;
  std::function<void()> onActivate_;
};
