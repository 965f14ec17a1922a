#include "platform/closed_in_forked_child.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace platform::closed_in_forked_child {
namespace {

// Slots are taken and given back without a lock, and blocks are only ever added: the child's
// handler, which may run while another thread of the parent was halfway through add(), reads
// nothing that could be freed or half made.
constexpr int kSlotsPerBlock = 64;
constexpr int kFree = -1;

struct Block {
  Block() {
    for (std::atomic<int>& slot : slots) slot.store(kFree, std::memory_order_relaxed);
  }
  std::atomic<int> slots[kSlotsPerBlock];
  std::atomic<Block*> next{nullptr};
};

Block& firstBlock() {
  static Block& first = *new Block;
  return first;
}

// Held by NoForkWithin scopes, and by a fork from its prepare handler to its end.
pthread_mutex_t g_noFork = PTHREAD_MUTEX_INITIALIZER;

void holdForks() { ::pthread_mutex_lock(&g_noFork); }
void letForksGo() { ::pthread_mutex_unlock(&g_noFork); }

// Runs in the child only, where just the forking thread goes on: close() is all it calls.
void closeAllInChild() {
  for (Block* block = &firstBlock(); block != nullptr; block = block->next.load(std::memory_order_acquire)) {
    for (std::atomic<int>& slot : block->slots) {
      const int fd = slot.exchange(kFree);
      if (fd >= 0) ::close(fd);
    }
  }
  ::pthread_mutex_init(&g_noFork, nullptr);
}

// Registered as the library loads, before the handlers of ordinary static set-up (the fork gate's):
// prepare handlers run in the reverse order, so a fork takes g_noFork last, once no thread is
// inside the gate, and a thread inside the gate that waits for a NoForkWithin scope never waits
// behind a fork that waits for it. The handlers go with the code that registered them: the C
// library drops them when a library holding this file is unloaded.
__attribute__((constructor(101))) void registerAtLoad() {
  firstBlock();
  ::pthread_atfork(holdForks, letForksGo, closeAllInChild);
}

Block* nextOf(Block& block) {
  Block* next = block.next.load(std::memory_order_acquire);
  if (next != nullptr) return next;
  Block* made = new (std::nothrow) Block;
  if (made == nullptr) return nullptr;
  if (block.next.compare_exchange_strong(next, made, std::memory_order_acq_rel)) return made;
  delete made;  // another thread added one first: `next` is that one
  return next;
}

}  // namespace

NoForkWithin::NoForkWithin() noexcept { holdForks(); }
NoForkWithin::~NoForkWithin() { letForksGo(); }

void add(int fd) {
  if (fd < 0) return;
  for (Block* block = &firstBlock(); block != nullptr; block = nextOf(*block)) {
    for (std::atomic<int>& slot : block->slots) {
      int expected = kFree;
      if (slot.compare_exchange_strong(expected, fd)) return;
    }
  }
}

void remove(int fd) {
  if (fd < 0) return;
  for (Block* block = &firstBlock(); block != nullptr; block = block->next.load(std::memory_order_acquire)) {
    for (std::atomic<int>& slot : block->slots) {
      int expected = fd;
      if (slot.compare_exchange_strong(expected, kFree)) return;
    }
  }
}

}  // namespace platform::closed_in_forked_child
