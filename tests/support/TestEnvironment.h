/*
 * Each name is saved once, on its first set() or unset(), so the destructor puts back the value it
 * had before this object touched it, however many changes followed; names never passed in are left
 * alone.
 */
#pragma once
// Environment variables set for one test and put back afterwards.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tests {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    // A later call for the same name keeps the first saved value: after set("A", "1") then
    // set("A", "2"), A still returns to what it held before either call.
    if (saved_.count(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tests
