#pragma once
// Provider and key handles are numbers the library hands out, never addresses: every call looks
// its handle up here, so a freed, forged or foreign handle (a key handle given as a provider, or
// one of another registry) is simply not found. Objects are shared, so a handle freed on one
// thread while another thread still works with it stays alive until that work ends.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace provider {

// One counter for every registry, so no two live handles of any kind are equal.
uintptr_t nextHandleValue();

template <class T>
class HandleRegistry {
 public:
  uintptr_t add(std::shared_ptr<T> object) {
    uintptr_t handle = nextHandleValue();
    std::lock_guard<std::mutex> hold(mutex_);
    objects_.emplace(handle, std::move(object));
    return handle;
  }
  std::shared_ptr<T> find(uintptr_t handle) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = objects_.find(handle);
    return found == objects_.end() ? nullptr : found->second;
  }
  std::shared_ptr<T> remove(uintptr_t handle) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(found->second);
    objects_.erase(found);
    return object;
  }
  size_t size() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return objects_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<uintptr_t, std::shared_ptr<T>> objects_;
};

}  // namespace provider
