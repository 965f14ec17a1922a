#pragma once
// The fork gate of one module (each library that links this file has its own): every entry into
// the module holds it shared for the whole call, and fork takes it exclusively, so a fork waits
// until no thread is inside. A forked child has only the thread that forked; any mutex, list or
// open exchange another thread of the parent was in the middle of would stay so for ever in it.
// With the gate none is: the child finds the module's state as it is between calls.
//
// A waiting fork goes before new entries (writer preference), so a busy host cannot starve it.
// An entry made from inside an entry on the same thread (a callback that calls back in) takes
// nothing more: taking the gate again there would wait behind a waiting fork that waits for the
// outer entry. A module whose entries call another module's take their own gate first; the other
// module is loaded first (it is a dependency), so its fork handler runs after this one's and the
// gates are always taken in that order.
namespace platform::fork_gate {

// Held for its scope; never throws.
class Entry {
 public:
  Entry() noexcept;
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  void* taken_;  // the gate this entry took, null when it is a nested one
};

// Lets go of the gate this thread's entries hold for its scope, and takes it again at its end: a
// thread that waits for something another process holds (a cross-process lock) or for another
// library must not keep a fork waiting, nor the entries of every other thread behind that fork.
// Use it only where the thread holds nothing of this module that a forked child would use; an
// entry made meanwhile (a callback) takes the gate afresh. Never throws.
class Outside {
 public:
  Outside() noexcept;
  ~Outside();
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;

 private:
  void* left_;  // the gate let go, null when the thread held none
  int depth_;   // the thread's entries, given back at the end
};

// The entries of this thread now inside (for tests).
int depth() noexcept;

}  // namespace platform::fork_gate
