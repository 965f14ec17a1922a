// A session's pending bytes leave nothing behind: every block of storage they give back has been
// wiped, whichever way it goes (result fetched, replaced, grown, session gone).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "pkcs11/PendingBytes.h"

namespace {

// Records, for every block given back, whether it was all zero at that moment. It wipes nothing
// itself, so what it sees is what the holder did.
struct Returned {
  size_t blocks = 0;
  size_t unwiped = 0;
};
Returned returned;

template <typename T>
struct RecordingAllocator {
  using value_type = T;
  RecordingAllocator() noexcept = default;
  template <typename U>
  RecordingAllocator(const RecordingAllocator<U>&) noexcept {}
  T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* data, size_t count) noexcept {
    ++returned.blocks;
    if (!std::all_of(data, data + count, [](T value) { return value == 0; })) ++returned.unwiped;
    std::allocator<T>().deallocate(data, count);
  }
  template <typename U>
  bool operator==(const RecordingAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const RecordingAllocator<U>&) const noexcept {
    return false;
  }
};

using Holder = p11::BasicPendingBytes<RecordingAllocator<unsigned char>>;
using Storage = Holder::Storage;

Storage secret(size_t length, unsigned char fill) { return Storage(length, fill); }

TEST(PendingBytes, EveryBlockGivenBackIsWiped) {
  returned = {};
  {
    Holder holder;
    holder = secret(256, 0xA5);  // a plain text waits to be fetched
    const unsigned char* kept = holder.data();
    holder.clear();                      // fetched: the operation ends
    EXPECT_TRUE(holder.empty());
    // The storage stays for the next result, wiped.
    EXPECT_TRUE(std::all_of(kept, kept + 256, [](unsigned char value) { return value == 0; }));
    holder = secret(300, 0x5A);  // replaced by the next operation's result
    ASSERT_EQ(holder.size(), 300u);
    EXPECT_EQ(holder.data()[299], 0x5A);
    holder = secret(16, 0x11);   // replaced again, by a shorter one
    for (int part = 0; part < 100; ++part) {
      const std::vector<unsigned char> piece(37, static_cast<unsigned char>(part + 1));
      holder.append(piece.data(), piece.size());  // collected data that grows
    }
    ASSERT_EQ(holder.size(), 16u + 3700u);
    EXPECT_EQ(holder.data()[0], 0x11);
    EXPECT_EQ(holder.data()[16 + 37 * 99], 100);
  }  // the session is gone
  EXPECT_GE(returned.blocks, 4u);
  EXPECT_EQ(returned.unwiped, 0u);
}

TEST(PendingBytes, TakingABufferOverLeavesNoCopy) {
  returned = {};
  Holder holder;
  Storage plain = secret(64, 0x77);
  const unsigned char* buffer = plain.data();
  holder = std::move(plain);
  EXPECT_EQ(holder.data(), buffer);
  EXPECT_EQ(returned.blocks, 0u);
}

}  // namespace
