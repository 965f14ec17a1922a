#include "platform/fork_gate.h"

#include <pthread.h>

#include "platform/static_tls.h"

namespace platform::fork_gate {
namespace {

// Writer-preferring: a waiting fork goes before new entries. Set up before any code runs, and
// never destroyed: a thread may enter while the process exits.
pthread_rwlock_t g_gate = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
VELQOR_STATIC_TLS int t_depth = 0;
// The gate this thread's outermost entry took, while it holds it.
VELQOR_STATIC_TLS pthread_rwlock_t* t_held = nullptr;
// Whether this thread took the gate for the fork it is making (two threads may fork at once).
VELQOR_STATIC_TLS bool t_heldForFork = false;

// A thread that forks from inside an entry cannot wait for itself to leave: it forks without the
// gate, as it would have without one.
void beforeFork() {
  t_heldForFork = t_depth == 0;
  if (t_heldForFork) pthread_rwlock_wrlock(&g_gate);
}

void afterForkInParent() {
  if (t_heldForFork) pthread_rwlock_unlock(&g_gate);
}

// The child has only the forking thread: the gate is set up afresh where it is, as the parent's
// other threads held it, and taken again when that thread forked from inside an entry (its entry
// gives it back). Nothing is allocated: an allocator another thread was inside stays locked here.
void afterForkInChild() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&g_gate, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  if (t_held != nullptr) pthread_rwlock_rdlock(&g_gate);
}

// Registered as the module loads, before any of its entries can run; see the header for the order
// of the handlers of two modules.
const bool registered = ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0;

}  // namespace

Entry::Entry() noexcept : taken_(nullptr) {
  (void)registered;
  if (t_depth++ > 0) return;
  if (pthread_rwlock_rdlock(&g_gate) != 0) return;
  taken_ = &g_gate;
  t_held = &g_gate;
}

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
