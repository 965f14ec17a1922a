// AES keys in data block 0: slots, storage full, whole-block reads and writes, deletion.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/usb_interface/ScriptedToken.h"

namespace usb_test {
namespace {

// Slots sit back to back every kSlot bytes. NewKeyGoesToTheFirstFreeSlot compares one slot with a
// whole key structure over this length.
constexpr size_t kSlot = 432;

// Marks each listed slot as used by writing 167 at its first byte and sixteen id bytes at offset
// 8, counting up from 0x10*(slot+1). Slot 1 gets 20 21 … 2F and slot 2 gets 30 31 … 3F.
Bytes blockWithSlots(size_t length, std::vector<size_t> used) {
  Bytes block(length, 0);
  for (size_t slot : used) {
    block[slot * kSlot] = 167;
    for (size_t i = 0; i < 16; ++i) block[slot * kSlot + 8 + i] = static_cast<uint8_t>(0x10 * (slot + 1) + i);
  }
  return block;
}

// A token whose data block lives in `block`; command 27 answers `keyBytes`.
ScriptedToken::Script blockToken(std::shared_ptr<Bytes> block, Bytes keyBytes, int* writes) {
  // Command 55 returns the whole shared block, and 54 replaces it with the request's claim 194 and
  // counts a write. Any other command fails with 99, so an unexpected command shows up as an
  // error.
  return [block, keyBytes, writes](const Request& request) {
    Answer answer;
    switch (request.commandId()) {
      case 27:
        answer.payload = {Claim::raw(40, keyBytes)};
        break;
      case 55:
        answer.payload = {Claim::raw(194, *block)};
        break;
      case 54:
        *block = request.inPayload(194)->bytes;
        ++*writes;
        answer.payload = {Claim::u32(999, 0)};
        break;
      default:
        answer.responseCode = 99;
    }
    return answer;
  };
}

// Slot 0 is taken, so the new key gets slot 1, id 2, at offset kSlot. The block is written once
// and keeps its 1024 length. The generate request goes with command byte D6.
TEST(AesKeys, NewKeyGoesToTheFirstFreeSlot) {
  Bench bench;
  auto block = std::make_shared<Bytes>(blockWithSlots(1024, {0}));
  int writes = 0;
  bench.token().setScript(blockToken(block, filled(32, 0x77), &writes));
  VelqorSymmetricKey key;
  key.keyLength = 32;
  ASSERT_EQ(bench.device().createAesKey(bench.serial(), &key, ""), 0);
  EXPECT_EQ(key.keyId, 2u);
  EXPECT_EQ(key.tag, 167u);
  EXPECT_EQ(Bytes(key.key, key.key + 32), filled(32, 0x77));
  ASSERT_EQ(writes, 1);
  ASSERT_EQ(block->size(), 1024u);
  EXPECT_EQ(0, std::memcmp(block->data() + kSlot, &key, kSlot));
  const Request& generate = bench.token().requests()[0];
  EXPECT_EQ(generate.payloadTags(), (std::vector<uint16_t>{46, 140, 28, 30}));
  EXPECT_EQ(generate.hidCommand, 0xD6u);
}

// 1024 bytes hold only two whole slots (2*432 = 864), both used here, and 431 bytes hold none. In
// both cases create and import return 40 without a write.
TEST(AesKeys, StorageFullOrTooShortWritesNothing) {
  for (size_t length : {size_t{1024}, size_t{431}}) {
    Bench bench;
    auto block = std::make_shared<Bytes>(length == 1024 ? blockWithSlots(1024, {0, 1}) : Bytes(431, 0));
    int writes = 0;
    bench.token().setScript(blockToken(block, filled(32, 1), &writes));
    VelqorSymmetricKey key;
    key.keyLength = 32;
    EXPECT_EQ(bench.device().createAesKey(bench.serial(), &key, ""), 40) << length;
    VelqorSymmetricKey imported;
    imported.keyLength = 16;
    EXPECT_EQ(bench.device().setAesKeyDataBlock(bench.serial(), &imported, ""), 40) << length;
    EXPECT_EQ(writes, 0);
  }
}

// keyLength is 32, so answers of 16 and of 48 key bytes are both refused with -701 before the
// block is touched.
TEST(AesKeys, KeyAnswerOfAnotherLengthIsRefused) {
  for (size_t answered : {size_t{16}, size_t{48}}) {
    Bench bench;
    auto block = std::make_shared<Bytes>(Bytes(1024, 0));
    int writes = 0;
    bench.token().setScript(blockToken(block, filled(answered, 1), &writes));
    VelqorSymmetricKey key;
    key.keyLength = 32;
    EXPECT_EQ(bench.device().createAesKey(bench.serial(), &key, ""), -701) << answered;
    EXPECT_EQ(writes, 0);
  }
}

// The block is 3*432+10 = 1306 bytes with slots 0 and 2 used, and the 10 trailing bytes are
// ignored. keys[1] is therefore slot 2, whose id starts 0x30. A 431-byte block has no whole slot,
// so the list is empty.
TEST(AesKeys, ListReadsABlockOfAnyLength) {
  Bench bench;
  auto block = std::make_shared<Bytes>(blockWithSlots(3 * kSlot + 10, {0, 2}));
  int writes = 0;
  bench.token().setScript(blockToken(block, {}, &writes));
  std::vector<VelqorSymmetricKey> keys = bench.device().getAesKeys(bench.serial());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].credentialId[0], 0x30);
  *block = Bytes(431, 0);
  EXPECT_TRUE(bench.device().getAesKeys(bench.serial()).empty());
}

// With slots 0 and 1 used in a 1296-byte block, the imported key takes slot 2 (id 3), and the
// block is written back at 1296 bytes.
TEST(AesKeys, ImportedKeyIsWrittenBackAtTheLengthItWasRead) {
  Bench bench;
  auto block = std::make_shared<Bytes>(blockWithSlots(3 * kSlot, {0, 1}));
  int writes = 0;
  bench.token().setScript(blockToken(block, {}, &writes));
  VelqorSymmetricKey key;
  key.keyLength = 16;
  std::memset(key.key, 0x42, 16);
  ASSERT_EQ(bench.device().setAesKeyDataBlock(bench.serial(), &key, "pin"), 0);
  EXPECT_EQ(key.keyId, 3u);
  EXPECT_EQ(block->size(), 3 * kSlot);
  EXPECT_EQ((*block)[2 * kSlot], 167);
}

// The 8-byte prefix matches slot 1, which is cleared while slot 0 stays. An unknown id still
// writes the block back unchanged, so there are two writes in total. No request in either delete
// carries claim 30, even with a pin given.
TEST(AesKeys, DeleteClearsTheSlotWhoseIdStartsWithTheGivenBytes) {
  Bench bench;
  auto block = std::make_shared<Bytes>(blockWithSlots(1024, {0, 1}));
  int writes = 0;
  bench.token().setScript(blockToken(block, {}, &writes));
  Bytes prefix = filled(8, 0x20);  // the id of slot 1 begins with 20 21 22 ...
  ASSERT_EQ(bench.device().deleteAesKeyFromDevice(bench.serial(), prefix.data(), 8, "pin"), 0);
  EXPECT_EQ((*block)[0], 167);
  EXPECT_EQ((*block)[kSlot], 0);
  Bytes unknown = filled(16, 0x99);
  Bytes before = *block;
  ASSERT_EQ(bench.device().deleteAesKeyFromDevice(bench.serial(), unknown.data(), 16, ""), 0);
  EXPECT_EQ(*block, before);
  EXPECT_EQ(writes, 2);
  for (const Request& request : bench.token().requests()) EXPECT_FALSE(request.inPayload(30).has_value());
}

}  // namespace
}  // namespace usb_test
