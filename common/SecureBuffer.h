#pragma once
// Memory that held a secret (a key, a password, a session key) is wiped before it is given back:
// these libraries live in long-running hosts, whose freed memory is handed out again and may end
// in a core dump or a swap file.
//
// SecureBytes is a byte vector whose storage is wiped whenever it is released (destruction on any
// return path, growth, shrink_to_fit). Where an interface fixes the type (a std::string password,
// a std::vector the caller receives), WipeOnExit wipes the variables this code owns when the
// scope ends, however it ends.
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace secure {

inline void wipeMemory(void* data, size_t length) {
  if (data != nullptr && length > 0) ::explicit_bzero(data, length);
}

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
  void deallocate(T* data, size_t count) noexcept {
    wipeMemory(data, count * sizeof(T));
    ::operator delete(data);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const WipingAllocator<U>&) const noexcept {
    return false;
  }
};

using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// The whole buffer of a string (its capacity, so also what a longer earlier value left), then empty.
template <typename Char, typename Traits, typename Allocator>
void wipe(std::basic_string<Char, Traits, Allocator>& text) {
  wipeMemory(&text[0], text.capacity() * sizeof(Char));
  text.clear();
}

// Every element, and what earlier, longer contents left in the capacity, then empty.
template <typename T, typename Allocator>
void wipe(std::vector<T, Allocator>& items) {
  static_assert(std::is_trivially_copyable_v<T>, "only plain records can be wiped byte by byte");
  wipeMemory(items.data(), items.capacity() * sizeof(T));
  items.clear();
}

// Wipes the given strings and byte vectors when the scope ends.
class WipeOnExit {
 public:
  WipeOnExit(std::initializer_list<std::string*> texts) : texts_(texts) {}
  WipeOnExit(std::initializer_list<std::vector<uint8_t>*> bytes) : bytes_(bytes) {}
  ~WipeOnExit() {
    for (std::string* text : texts_) wipe(*text);
    for (std::vector<uint8_t>* bytes : bytes_) wipe(*bytes);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<std::string*> texts_;
  std::vector<std::vector<uint8_t>*> bytes_;
};

// Wipes one string of any character type (a UTF-16 password) when the scope ends.
template <typename Text>
class WipeTextOnExit {
 public:
  explicit WipeTextOnExit(Text& text) : text_(text) {}
  ~WipeTextOnExit() { wipe(text_); }
  WipeTextOnExit(const WipeTextOnExit&) = delete;
  WipeTextOnExit& operator=(const WipeTextOnExit&) = delete;

 private:
  Text& text_;
};

// Wipes a fixed buffer (a key array on the stack) when the scope ends.
class WipeRangeOnExit {
 public:
  WipeRangeOnExit(void* data, size_t length) : data_(data), length_(length) {}
  ~WipeRangeOnExit() { wipeMemory(data_, length_); }
  WipeRangeOnExit(const WipeRangeOnExit&) = delete;
  WipeRangeOnExit& operator=(const WipeRangeOnExit&) = delete;

 private:
  void* data_;
  size_t length_;
};

}  // namespace secure
