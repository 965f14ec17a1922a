#pragma once
// The user-keyring key of the secret protection under a name of the test's own, so that tests that
// revoke or replace it leave every other program's key alone; the key goes with the object.
#include <keyutils.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dpapi.h"

namespace tests {

class TestKey {
 public:
  TestKey() {
    static std::atomic<int> counter{0};
    name_ = "velqor-test:" + std::to_string(::getpid()) + ":" + std::to_string(counter++);
    platform::dpapi::setKeyNameOverride(name_);
  }
  ~TestKey() {
    invalidate();
    platform::dpapi::setKeyNameOverride(std::nullopt);
  }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  const std::string& name() const { return name_; }
  key_serial_t id() const { return ::keyctl_search(KEY_SPEC_USER_KEYRING, "user", name_.c_str(), 0); }

  // The key's bytes as the keyring holds them; nothing when there is no live key.
  std::optional<std::vector<uint8_t>> bytes() const {
    key_serial_t key = id();
    if (key < 0) return std::nullopt;
    std::vector<uint8_t> out(64);
    long length = ::keyctl_read(key, reinterpret_cast<char*>(out.data()), out.size());
    if (length < 0) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
  }
  // A revoked key is no longer found by its name: it is unlinked by its id when the test ends.
  bool revoke() {
    key_serial_t key = id();
    if (key < 0 || ::keyctl_revoke(key) != 0) return false;
    revoked_.push_back(key);
    return true;
  }
  void invalidate() const {
    key_serial_t key = id();
    if (key >= 0) ::keyctl_invalidate(key);
    for (key_serial_t gone : revoked_) ::keyctl_unlink(gone, KEY_SPEC_USER_KEYRING);
  }
  // The time-out column of /proc/keys ("perm" when none, else e.g. "29m"); empty when not listed.
  std::string timeout() const { return procKeysField(3); }
  // The permission column of /proc/keys (eight hex digits: possessor, user, group, other).
  std::string permissions() const { return procKeysField(4); }

 private:
  std::string procKeysField(size_t index) const {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(id()));
    std::ifstream keys("/proc/keys");
    std::string line;
    while (std::getline(keys, line)) {
      std::istringstream fields(line);
      std::vector<std::string> parts;
      std::string part;
      while (fields >> part) parts.push_back(part);
      if (parts.size() > index && parts[0] == hex) return parts[index];
    }
    return "";
  }
  std::string name_;
  std::vector<key_serial_t> revoked_;
};

}  // namespace tests
