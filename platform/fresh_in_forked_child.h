#pragma once
// State of the process that a forked child must not take over. The child has only the thread that
// forked: a mutex another thread of the parent held stays held for ever in it, a condition variable
// may be half way through a wait, a map half way through an insert. Such state is reached through
// a PerProcess<T>, which gives a forked child a T of its own, made at its first use there; what the
// parent had is left as the fork found it and never freed (nothing in it can be trusted, not even
// to be destroyed), but stays reachable.
#include <atomic>
#include <cstdint>

namespace platform::fresh_in_forked_child {

// Which process this is in the line of forks: one more in a forked child than in its parent.
uint64_t generation();

// Declared at namespace scope it is made before any code runs (nothing to guard), and never
// destroyed: a thread may take a lock while the process exits.
template <class T>
class PerProcess {
 public:
  constexpr PerProcess() = default;
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  T& get() {
    const uint64_t now = generation();
    Stamped* current = current_.load(std::memory_order_acquire);
    while (current == nullptr || current->generation != now) {
      auto* made = new Stamped(now, current);
      if (current_.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made->value;
      delete made;  // another thread of this process made one first: `current` is that one
    }
    return current->value;
  }

 private:
  struct Stamped {
    Stamped(uint64_t made, Stamped* parents) : generation(made), before(parents) {}
    const uint64_t generation;
    Stamped* const before;  // the parent's, kept
    T value;
  };
  std::atomic<Stamped*> current_{nullptr};
};

}  // namespace platform::fresh_in_forked_child
