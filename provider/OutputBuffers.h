#pragma once
// Every buffer the key storage provider hands to its caller is one block with a typed header, and
// the library keeps the list of blocks it handed out. FreeBuffer releases only those blocks, each
// the way its type needs (an enumeration state is destroyed, not just freed).
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace provider {

enum class BufferKind : uint32_t { KeyName = 1, AlgorithmList = 2, EnumState = 3 };

// A zeroed block of `size` bytes after its header; null when memory is short.
void* allocateOutput(BufferKind kind, size_t size);
// Releases a block handed out by allocateOutput; false for any other pointer.
bool freeOutput(void* block);
size_t outstandingOutputs();
// True for a live block of that kind handed out by allocateOutput.
bool isOutputOfKind(const void* block, BufferKind kind);

// Places an object in a new block of its kind; the block is destroyed with the object.
template <class T, class... Args>
T* allocateObject(BufferKind kind, Args&&... args) {
  void* block = allocateOutput(kind, sizeof(T));
  return block ? new (block) T(std::forward<Args>(args)...) : nullptr;
}

}  // namespace provider
