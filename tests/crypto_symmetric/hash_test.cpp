// Digests of CryptoHash: standard vectors, incremental equals one-shot, codes and ownership rules.
#include "crypto/CryptoHash.h"
#include "crypto/HashContext.h"
#include "tests/crypto_symmetric/TestBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace symtest;

namespace {

// algorithm is the raw code passed to CryptoHash; message is a C string, so it holds no zero
// bytes.
struct DigestCase {
  int32_t algorithm;
  const char* message;
  const char* digest;
};

// Each code is paired with the empty message and with abc.
const DigestCase kDigests[] = {
    {9, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {9, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {3, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {3, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {4, "", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {4, "abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {5, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a5"
     "38327af927da3e"},
    {5, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
     "9ac94fa54ca49f"},
};

class DigestVectors : public ::testing::TestWithParam<DigestCase> {};

// 64 bytes is the longest digest in the table (code 5, 128 hex digits), so no code runs short of
// room.
TEST_P(DigestVectors, OneShotGivesStandardDigest) {
  const DigestCase& c = GetParam();
  const Bytes message = text(c.message);
  unsigned char digest[64];
  uint32_t length = 0;
  ASSERT_EQ(CryptoHash().generateHash(c.algorithm, message.data(), message.size(), digest, sizeof digest, &length), 0);
  EXPECT_EQ(hex(digest, length), c.digest);
}

// Feeds one byte per updateHash. For the empty message there are no updates at all, so finalHash
// follows initHash directly.
TEST_P(DigestVectors, ByteByByteEqualsOneShot) {
  const DigestCase& c = GetParam();
  CryptoHash hasher;
  HashContext* context = nullptr;
  ASSERT_EQ(hasher.initHash(c.algorithm, &context), 0);
  ASSERT_NE(context, nullptr);
  for (const char* p = c.message; *p != '\0'; ++p)
    ASSERT_EQ(hasher.updateHash(context, reinterpret_cast<const unsigned char*>(p), 1), 0);
  unsigned char digest[64];
  uint32_t length = 0;
  ASSERT_EQ(hasher.finalHash(context, digest, sizeof digest, &length), 0);
  EXPECT_EQ(hex(digest, length), c.digest);
}

INSTANTIATE_TEST_SUITE_P(Standard, DigestVectors, ::testing::ValuesIn(kDigests));

TEST(CryptoHash, UnsupportedCodesAreRefusedBeforeAnythingIsOpened) {
  CryptoHash hasher;
  // Codes outside the table, including negative and large ones.
  for (int32_t code : {0, 2, 6, 7, 8, 10, -1, 1000}) {
    unsigned char digest[64];
    uint32_t length = 1234;
    EXPECT_EQ(hasher.generateHash(code, nullptr, 0, digest, sizeof digest, &length), -2) << code;
    EXPECT_EQ(length, 1234u);
    // A non-null pointer that is never dereferenced: if initHash wrote to the out-parameter at
    // all, the value would change.
    HashContext* sentinel = reinterpret_cast<HashContext*>(0x1);
    HashContext* context = sentinel;
    EXPECT_EQ(hasher.initHash(code, &context), -2) << code;
    EXPECT_EQ(context, sentinel);
  }
}

TEST(CryptoHash, NullContextGivesFour) {
  CryptoHash hasher;
  unsigned char digest[64];
  uint32_t length = 0;
  // Both calls with a null context return 4 rather than crashing.
  EXPECT_EQ(hasher.updateHash(nullptr, digest, 1), 4);
  EXPECT_EQ(hasher.finalHash(nullptr, digest, sizeof digest, &length), 4);
}

TEST(CryptoHash, Md5StoresSixteen) {
  unsigned char digest[64];
  uint32_t length = 0;
  // Code 9 with the empty message must report a 16-byte digest.
  ASSERT_EQ(CryptoHash().generateHash(9, nullptr, 0, digest, sizeof digest, &length), 0);
  EXPECT_EQ(length, 16u);
}

TEST(CryptoHash, DigestBufferTooSmallFailsWithoutWritingPastIt) {
  CryptoHash hasher;
  // Exactly 31 bytes on the heap: a write of 32 would be caught by the address sanitizer.
  std::vector<unsigned char> digest(31, 0xAA);
  uint32_t length = 77;
  // Code 3 needs 32 bytes, so 31 bytes of room gives 27, and both the length and the buffer must
  // come back unchanged.
  EXPECT_EQ(hasher.generateHash(3, nullptr, 0, digest.data(), digest.size(), &length), 27);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(digest, std::vector<unsigned char>(31, 0xAA));
}

TEST(CryptoHash, FailedFinalStillReleasesTheContext) {
  CryptoHash hasher;
  HashContext* context = nullptr;
  // Code 5 needs 64 bytes, so the 63-byte buffer below makes finalHash fail.
  ASSERT_EQ(hasher.initHash(5, &context), 0);
  ASSERT_EQ(hasher.updateHash(context, reinterpret_cast<const unsigned char*>("x"), 1), 0);
  unsigned char digest[63];
  uint32_t length = 5;
  // The context is freed here whatever the outcome; the leak checker would report it otherwise.
  EXPECT_EQ(hasher.finalHash(context, digest, sizeof digest, &length), 27);
  EXPECT_EQ(length, 5u);
}

// finalHash straight after initHash must give the empty-message digest with length 32.
TEST(CryptoHash, ZeroUpdatesGiveTheEmptyDigest) {
  CryptoHash hasher;
  HashContext* context = nullptr;
  ASSERT_EQ(hasher.initHash(3, &context), 0);
  unsigned char digest[64];
  uint32_t length = 0;
  ASSERT_EQ(hasher.finalHash(context, digest, sizeof digest, &length), 0);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(hex(digest, length), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Ended states are reused: whatever the state before ended with (a digest, a failed final), the
// next one of its algorithm starts from the empty message, and two open at once never share one.
TEST(CryptoHash, EachStateStartsFromTheEmptyMessage) {
  CryptoHash hasher;
  const Bytes abc = text("abc");
  const std::string empty256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string abc256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Returns the hex digest on success, or the failure code as text, so both outcomes can be
  // compared with one string.
  auto endWith = [&](HashContext* context, size_t room) {
    unsigned char digest[64];
    uint32_t length = 0;
    const int32_t result = hasher.finalHash(context, digest, room, &length);
    return result == 0 ? hex(digest, length) : "failed " + std::to_string(result);
  };
  struct Before {
    const char* what;
    size_t room;  // of the final that ends the earlier state
    const char* earlierEnd;
  } befores[] = {{"a digest of abc", 64, nullptr}, {"a final with too little room", 31, "failed 27"}};
  for (const Before& before : befores) {
    // Three rounds per case, so a reused state is met more than once.
    for (int round = 0; round < 3; ++round) {
      HashContext* earlier = nullptr;
      ASSERT_EQ(hasher.initHash(3, &earlier), 0);
      ASSERT_EQ(hasher.updateHash(earlier, abc.data(), abc.size()), 0);
      EXPECT_EQ(endWith(earlier, before.room), before.earlierEnd ? before.earlierEnd : abc256) << before.what;
      HashContext* first = nullptr;
      HashContext* second = nullptr;
      ASSERT_EQ(hasher.initHash(3, &first), 0);
      ASSERT_EQ(hasher.initHash(3, &second), 0);
      // Two states open at once must be different objects.
      ASSERT_NE(first, second);
      ASSERT_EQ(hasher.updateHash(second, abc.data(), abc.size()), 0);
      // first was opened before second but never fed, so it must still give the empty digest while
      // second gives abc's.
      EXPECT_EQ(endWith(first, 64), empty256) << before.what << ", round " << round;
      EXPECT_EQ(endWith(second, 64), abc256) << before.what << ", round " << round;
    }
  }
}

// Threads that open and end states of one algorithm at once never get one state between two of
// them: each digest is that of its own message.
TEST(CryptoHash, ConcurrentStatesStayApart) {
  constexpr int kThreads = 4;
  constexpr int kDigests = 2000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own CryptoHash. The message t/i is unique across threads and rounds, and
    // the one-shot digest of it is the expected value.
    threads.emplace_back([t, &wrong] {
      CryptoHash hasher;
      for (int i = 0; i < kDigests; ++i) {
        const Bytes message = text(std::to_string(t) + "/" + std::to_string(i));
        unsigned char expected[64], digest[64];
        uint32_t expectedLength = 0, length = 0;
        HashContext* context = nullptr;
        if (hasher.generateHash(3, message.data(), message.size(), expected, sizeof expected, &expectedLength) != 0 ||
            hasher.initHash(3, &context) != 0) {
          ++wrong;
          continue;
        }
        // Fed in two parts, with a yield between, so that other threads end and open states meanwhile.
        hasher.updateHash(context, message.data(), 1);
        std::this_thread::yield();
        // Messages are at least three characters, so the second part is never empty. The update
        // results are not checked; a wrong update shows up as a digest mismatch.
        hasher.updateHash(context, message.data() + 1, message.size() - 1);
        if (hasher.finalHash(context, digest, sizeof digest, &length) != 0 ||
            hex(digest, length) != hex(expected, expectedLength))
          ++wrong;
      }
    });
  }
  // All threads are joined before wrong is read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
