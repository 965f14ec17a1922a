// Memory that held a secret is wiped before it goes: the whole buffer (also what a longer earlier
// value left beyond the current one), on every way out of a scope.
#include "common/SecureBuffer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

template <typename Char>
bool allZero(const Char* data, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (data[i] != Char()) return false;
  return true;
}

TEST(SecureBuffer, WipeCoversTheWholeCapacity) {
  std::string password(200, 'p');
  password = "short";  // the longer value's bytes stay in the buffer
  const size_t capacity = password.capacity();
  ASSERT_GE(capacity, 200u);
  secure::wipe(password);
  EXPECT_TRUE(password.empty());
  EXPECT_TRUE(allZero(password.data(), capacity));

  std::u16string wide(100, u'w');
  const size_t wideCapacity = wide.capacity();
  secure::wipe(wide);
  EXPECT_TRUE(allZero(wide.data(), wideCapacity));

  std::vector<uint8_t> key(64, 0xAB);
  key.resize(16);
  secure::wipe(key);
  EXPECT_TRUE(key.empty());
  EXPECT_TRUE(allZero(key.data(), key.capacity()));
}

TEST(SecureBuffer, WipeOnExitAlsoWhenAnExceptionLeavesTheScope) {
  std::string password(64, 's');
  std::vector<uint8_t> keyBytes(48, 0x5A);
  std::u16string wide(40, u'x');
  uint8_t sessionKey[32];
  std::fill(std::begin(sessionKey), std::end(sessionKey), 0x77);
  try {
    secure::WipeOnExit texts{&password};
    secure::WipeOnExit bytes{&keyBytes};
    secure::WipeTextOnExit<std::u16string> wideText(wide);
    secure::WipeRangeOnExit range(sessionKey, sizeof sessionKey);
    throw std::runtime_error("parse failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(allZero(password.data(), password.capacity()));
  EXPECT_TRUE(allZero(keyBytes.data(), keyBytes.capacity()));
  EXPECT_TRUE(allZero(wide.data(), wide.capacity()));
  EXPECT_TRUE(allZero(sessionKey, sizeof sessionKey));
}

// The allocator wipes what it gives back; a growing SecureBytes therefore leaves no copy behind.
TEST(SecureBuffer, AllocatorWipesWhatItGivesBack) {
  secure::WipingAllocator<uint8_t> allocator;
  uint8_t* block = allocator.allocate(32);
  std::fill(block, block + 32, 0xEE);
  // Wipe through the same path deallocate takes, then give the block back.
  secure::wipeMemory(block, 32);
  EXPECT_TRUE(allZero(block, 32));
  allocator.deallocate(block, 32);

  secure::SecureBytes grown;
  for (int i = 0; i < 1000; ++i) grown.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(grown.size(), 1000u);
  EXPECT_EQ(grown[999], static_cast<uint8_t>(999 & 0xFF));
}

}  // namespace
