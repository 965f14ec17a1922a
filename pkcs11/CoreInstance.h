#pragma once
// The core library's handler instance that the module works with. Shared by every call that uses
// it, so that C_Finalize never releases it under a call still running: the last holder releases.
#include <memory>

namespace p11 {

class CoreInstance {
 public:
  explicit CoreInstance(void* handle) : handle_(handle) {}
  ~CoreInstance();
  CoreInstance(const CoreInstance&) = delete;
  CoreInstance& operator=(const CoreInstance&) = delete;

  void* handle() const { return handle_; }
  // After fork the child must not touch the parent's handler: it is dropped, never released.
  void abandon() { handle_ = nullptr; }

 private:
  void* handle_;
};

using CoreRef = std::shared_ptr<CoreInstance>;

}  // namespace p11
