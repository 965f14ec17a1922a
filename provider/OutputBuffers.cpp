/*
 * Hands out caller-visible memory blocks, each preceded by a 16-byte-aligned header holding a
 * check value, its kind and its size. Each payload address is recorded in one set under one mutex.
 * freeOutput and isOutputOfKind accept a pointer only if it is in that set, so a foreign or
 * already-freed pointer is refused before its header is read.
 */
#include "provider/OutputBuffers.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "provider/KeyEnumeration.h"

namespace provider {
namespace {

constexpr uint32_t kBlockMagic = 0x4B535042;  // "BPSK"

struct alignas(16) BlockHeader {
  uint32_t magic;
  BufferKind kind;
  size_t size;
};

std::mutex& blocksMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<void*>& blocks() {
  // Allocated once and never deleted, so the set is not destroyed during static destruction.
  static std::set<void*>* live = new std::set<void*>();
  return *live;
}

}  // namespace

void* allocateOutput(BufferKind kind, size_t size) {
  void* raw = std::calloc(1, sizeof(BlockHeader) + size);
  if (!raw) return nullptr;
  auto* header = static_cast<BlockHeader*>(raw);
  header->magic = kBlockMagic;
  header->kind = kind;
  header->size = size;
  void* payload = header + 1;
  try {
    std::lock_guard<std::mutex> hold(blocksMutex());
    blocks().insert(payload);
  } catch (...) {
    std::free(raw);
    return nullptr;
  }
  return payload;
}

bool freeOutput(void* block) {
  {
    std::lock_guard<std::mutex> hold(blocksMutex());
    if (blocks().erase(block) == 0) return false;
  }
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->kind == BufferKind::EnumState) static_cast<KeyEnumeration*>(block)->~KeyEnumeration();
  header->magic = 0;
  std::free(header);
  return true;
}

bool isOutputOfKind(const void* block, BufferKind kind) {
  std::lock_guard<std::mutex> hold(blocksMutex());
  if (blocks().count(const_cast<void*>(block)) == 0) return false;
  return (static_cast<const BlockHeader*>(block) - 1)->kind == kind;
}

size_t outstandingOutputs() {
  std::lock_guard<std::mutex> hold(blocksMutex());
  return blocks().size();
}

}  // namespace provider
