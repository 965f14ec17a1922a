#include "platform/fork_gate.h"

#include <pthread.h>

#include <atomic>

#include "platform/static_tls.h"

namespace platform::fork_gate {
namespace {

pthread_rwlock_t* newGate() {
  auto* gate = new pthread_rwlock_t;
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(gate, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  return gate;
}

// Never destroyed: a thread may enter while the process exits. A forked child gets a fresh one
// (the parent's is held by a thread it does not have) and leaves the parent's as it was.
std::atomic<pthread_rwlock_t*> g_gate{newGate()};
VELQOR_STATIC_TLS int t_depth = 0;
// The gate this thread's outermost entry took, while it holds it.
VELQOR_STATIC_TLS pthread_rwlock_t* t_held = nullptr;
// Whether this thread took the gate for the fork it is making (two threads may fork at once).
VELQOR_STATIC_TLS bool t_heldForFork = false;

// A thread that forks from inside an entry cannot wait for itself to leave: it forks without the
// gate, as it would have without one.
void beforeFork() {
  t_heldForFork = t_depth == 0;
  if (t_heldForFork) pthread_rwlock_wrlock(g_gate.load());
}

void afterForkInParent() {
  if (t_heldForFork) pthread_rwlock_unlock(g_gate.load());
}

void afterForkInChild() { g_gate.store(newGate()); }

// Registered as the module loads, before any of its entries can run; see the header for the order
// of the handlers of two modules.
const bool registered = ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0;

}  // namespace

Entry::Entry() noexcept : taken_(nullptr) {
  (void)registered;
  if (t_depth++ > 0) return;
  pthread_rwlock_t* gate = g_gate.load();
  if (pthread_rwlock_rdlock(gate) != 0) return;
  taken_ = gate;
  t_held = gate;
}

// The gate taken is the one given back: an entry that forked (and is still inside in the child)
// gives back the parent's, which nobody uses there any more.
Entry::~Entry() {
  --t_depth;
  if (taken_ == nullptr) return;
  pthread_rwlock_unlock(static_cast<pthread_rwlock_t*>(taken_));
  t_held = nullptr;
}

Outside::Outside() noexcept : left_(t_held), depth_(t_depth) {
  if (left_ == nullptr) return;
  t_held = nullptr;
  t_depth = 0;
  pthread_rwlock_unlock(static_cast<pthread_rwlock_t*>(left_));
}

// Taken again behind a fork that waits: the thread holds nothing a fork waits for meanwhile.
Outside::~Outside() {
  if (left_ == nullptr) return;
  auto* gate = static_cast<pthread_rwlock_t*>(left_);
  pthread_rwlock_rdlock(gate);
  t_held = gate;
  t_depth = depth_;
}

int depth() noexcept { return t_depth; }

}  // namespace platform::fork_gate
