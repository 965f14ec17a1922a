#pragma once
// The single-instance guard: an exclusive, non-blocking flock on a lock file. The kernel drops the
// lock when the holder ends, however it ends, so a crashed instance never blocks the next one.
#include <string>

namespace platform::single_instance {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum class Result { Acquired, HeldElsewhere, Failed };
  // Opens (creating 0600) the lock file without following a symbolic link and tries the lock.
  // Failed also covers a lock file of another user.
  Result acquire(const std::string& path, std::string& error);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

}  // namespace platform::single_instance
