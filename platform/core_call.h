#pragma once
// How a module (the PKCS #11 module, the minidriver, the key storage provider) calls into the core
// library: with its own fork gate (platform/fork_gate.h) let go for the call. The core library's
// own gate covers the core's code, and a thread in there may wait seconds for the token's
// cross-process lock: were the module's gate held meanwhile, a fork by any other thread of the
// host would wait as long, and every new call of the module behind that fork.
//
// A thread may be outside its gate only while nothing it holds is something a forked child would
// use. A mutex a thread keeps across core calls therefore lives in state a forked child does not
// take over (replaced in the child, or platform/fresh_in_forked_child.h), and other threads wait
// for it outside the gate too (HeldAcrossCoreCalls): a thread waiting for it inside the gate would
// keep a fork waiting for the holder's core call.
#include <utility>

#include "platform/fork_gate.h"

namespace platform {

// function(arguments...), outside this thread's fork gate.
template <class Function, class... Arguments>
decltype(auto) inCore(Function&& function, Arguments&&... arguments) {
  fork_gate::Outside away;
  return std::forward<Function>(function)(std::forward<Arguments>(arguments)...);
}

// Holds, for its scope, a mutex that threads keep across core calls; waits for it outside the gate.
template <class Mutex>
class HeldAcrossCoreCalls {
 public:
  explicit HeldAcrossCoreCalls(Mutex& mutex) : mutex_(mutex) {
    if (mutex_.try_lock()) return;
    fork_gate::Outside away;
    mutex_.lock();
  }
  ~HeldAcrossCoreCalls() { mutex_.unlock(); }
  HeldAcrossCoreCalls(const HeldAcrossCoreCalls&) = delete;
  HeldAcrossCoreCalls& operator=(const HeldAcrossCoreCalls&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace platform
