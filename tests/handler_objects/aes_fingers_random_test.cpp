// AES keys in a token's data block, fingerprints on its sensor and random numbers from the host
// and from the token, through the handler against emulated tokens.
#include <set>

#include "tests/handler_objects/ObjectsBed.h"

namespace handler_objects {
namespace {

// One record's size. The data block is read as back-to-back records of this size.
constexpr size_t kSlotSize = sizeof(VelqorSymmetricKey);

// The emulated data block holds two AES-key records.
struct Bed {
  // Each Bed owns an emulated newer token with its handler, initialised once here. Tests that need
  // an uninitialised handler build EmulatedHandler directly.
  Bed() : emulated({handler_e2e::newerToken()}) {
    EXPECT_EQ(handler().init(0, nullptr, 2), 0);
  }
  PKSC11Handler& handler() { return emulated.handler(); }
  emu::TokenEmulator& token() { return emulated.token(); }
  const char* serial() { return emulated.serial(); }
  EmulatedHandler emulated;
};

// The AES-key records of the token's data block that are in use.
std::vector<VelqorSymmetricKey> storedKeys(emu::TokenEmulator& token) {
  // Only whole records are read, so a trailing partial record is ignored. A record counts as in
  // use when its tag is non-zero.
  Bytes block = token.dataBlock();
  std::vector<VelqorSymmetricKey> keys;
  for (size_t offset = 0; offset + kSlotSize <= block.size(); offset += kSlotSize) {
    VelqorSymmetricKey key;
    std::memcpy(&key, block.data() + offset, kSlotSize);
    if (key.tag != 0) keys.push_back(key);
  }
  return keys;
}

// A record matches on credential id, key length and key bytes; the alias and the object id are not
// compared.
bool stored(emu::TokenEmulator& token, const VelqorSymmetricKey& key) {
  for (const VelqorSymmetricKey& record : storedKeys(token)) {
    if (std::memcmp(record.credentialId, key.credentialId, 16) == 0 && record.keyLength == key.keyLength &&
        std::memcmp(record.key, key.key, key.keyLength) == 0) {
      return true;
    }
  }
  return false;
}

// strncpy copies at most sizeof(alias) - 1 characters, so it never writes the last byte of alias.
// Only alias and keyUsage are set.
VelqorSymmetricKey aliasKey(const char* alias) {
  VelqorSymmetricKey key;
  std::strncpy(key.alias, alias, sizeof(key.alias) - 1);
  key.keyUsage = 3;
  return key;
}

class GeneratesEachKeyLength : public ::testing::TestWithParam<int> {};

// For each length 16, 24 and 32, the handler sets the length and key bytes that aren't all zero,
// plus a 32-byte object id with the four-byte prefix startsWithOwnPrefix checks. It then writes
// the key to the block and lists exactly one key with that credential id.
TEST_P(GeneratesEachKeyLength, KeyIsStoredAndListed) {
  Bed bed;
  VelqorSymmetricKey key = aliasKey("generated");
  ASSERT_EQ(bed.handler().generateAesKey(bed.serial(), kUserPassword, &key, GetParam()), 0);
  EXPECT_EQ(key.keyLength, static_cast<uint32_t>(GetParam()));
  EXPECT_NE(Bytes(key.key, key.key + key.keyLength), Bytes(key.keyLength, 0));
  EXPECT_TRUE(startsWithOwnPrefix(key.objectId, key.objectIdLength));
  EXPECT_TRUE(stored(bed.token(), key));
  std::vector<VelqorSymmetricKey> listed = bed.handler().getAesKeyList(bed.serial());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(idOf(listed[0].credentialId), idOf(key.credentialId));
}

INSTANTIATE_TEST_SUITE_P(AesKeys, GeneratesEachKeyLength, ::testing::Values(16, 24, 32));

// The second call reuses a record that already carries the first object id. It still gets a fresh
// id and a second slot, so two keys are listed.
TEST(AesKeys, TheSameRecordGeneratedTwiceGetsTwoObjectIds) {
  Bed bed;
  VelqorSymmetricKey key = aliasKey("twice");
  ASSERT_EQ(bed.handler().generateAesKey(bed.serial(), kUserPassword, &key, 16), 0);
  Bytes firstObjectId(key.objectId, key.objectId + key.objectIdLength);
  ASSERT_EQ(bed.handler().generateAesKey(bed.serial(), kUserPassword, &key, 16), 0);
  EXPECT_NE(Bytes(key.objectId, key.objectId + key.objectIdLength), firstObjectId);
  EXPECT_EQ(bed.handler().getAesKeyList(bed.serial()).size(), 2u);
}

// An imported key reaches the data block, but the list stays empty. A key that arrives with its
// own 2-byte object id keeps that length.
TEST(AesKeys, ImportedKeyIsStoredButNotListed) {
  Bed bed;
  VelqorSymmetricKey key = aliasKey("imported");
  key.keyLength = 16;
  // Key bytes run 0xA0, 0xA1, and so on up to 0xAF.
  for (uint32_t i = 0; i < key.keyLength; ++i) key.key[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(bed.handler().importAesKey(bed.serial(), kUserPassword, &key), 0);
  EXPECT_TRUE(startsWithOwnPrefix(key.objectId, key.objectIdLength));
  EXPECT_TRUE(stored(bed.token(), key));
  EXPECT_TRUE(bed.handler().getAesKeyList(bed.serial()).empty());

  VelqorSymmetricKey withId = aliasKey("with id");
  withId.keyLength = 32;
  withId.objectIdLength = 2;
  withId.objectId[0] = 0x0B;
  ASSERT_EQ(bed.handler().importAesKey(bed.serial(), kUserPassword, &withId), 0);
  EXPECT_EQ(withId.objectIdLength, 2u);
}

// Every listed length is refused with -1 by both generate and import, including 20 and 31. A
// 129-byte object id is refused too, and the unchanged exchange count shows no call reached the
// token.
TEST(AesKeys, RefusesKeyLengthsOtherThan16To32BeforeAskingTheToken) {
  Bed bed;
  size_t before = exchangeCount(bed.token());
  for (int length : {0, -16, 8, 20, 31, 64, 128}) {
    SCOPED_TRACE(length);
    VelqorSymmetricKey generated = aliasKey("bad");
    EXPECT_EQ(bed.handler().generateAesKey(bed.serial(), kUserPassword, &generated, length), -1);
    VelqorSymmetricKey imported = aliasKey("bad");
    imported.keyLength = static_cast<uint32_t>(length);
    EXPECT_EQ(bed.handler().importAesKey(bed.serial(), kUserPassword, &imported), -1);
  }
  VelqorSymmetricKey longId = aliasKey("long id");
  longId.keyLength = 16;
  longId.objectIdLength = 129;
  EXPECT_EQ(bed.handler().importAesKey(bed.serial(), kUserPassword, &longId), -1);
  EXPECT_EQ(exchangeCount(bed.token()), before);
  EXPECT_TRUE(bed.handler().getAesKeyList(bed.serial()).empty());
}

// Deleting the first of two keys clears only its slot on the token and its cache entry. The second
// key stays in both.
TEST(AesKeys, DeletionClearsTheSlotAndTheCache) {
  Bed bed;
  VelqorSymmetricKey first = aliasKey("first");
  VelqorSymmetricKey second = aliasKey("second");
  ASSERT_EQ(bed.handler().generateAesKey(bed.serial(), kUserPassword, &first, 32), 0);
  ASSERT_EQ(bed.handler().generateAesKey(bed.serial(), kUserPassword, &second, 32), 0);
  ASSERT_EQ(bed.handler().deleteAesKey(bed.serial(), first.credentialId, kUserPassword, false), 0);
  EXPECT_FALSE(stored(bed.token(), first));
  EXPECT_TRUE(stored(bed.token(), second));
  std::vector<VelqorSymmetricKey> listed = bed.handler().getAesKeyList(bed.serial());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(idOf(listed[0].credentialId), idOf(second.credentialId));
}

// Two 16-byte keys fill the block's two records. The third generation returns 40 and leaves the
// cached list at two.
TEST(AesKeys, FullDataBlockReportsStorageFullAndCachesNothing) {
  Bed bed;
  for (const char* alias : {"fits", "fits too"}) {
    VelqorSymmetricKey key = aliasKey(alias);
    ASSERT_EQ(bed.handler().generateAesKey(bed.serial(), kUserPassword, &key, 16), 0);
  }
  VelqorSymmetricKey third = aliasKey("does not fit");
  EXPECT_EQ(bed.handler().generateAesKey(bed.serial(), kUserPassword, &third, 16), 40);
  EXPECT_EQ(bed.handler().getAesKeyList(bed.serial()).size(), 2u);
}

// Enrols a finger through the handler; returns its id (empty on failure).
Bytes enrol(Bed& bed, const char* name, std::vector<int>* remainingSeen = nullptr) {
  unsigned char* id = nullptr;
  int idLength = 0;
  int remaining = 0;
  if (bed.handler().beginEnroll(bed.serial(), kUserPassword, name, &id, &idLength, &remaining) != 0) return {};
  Bytes fingerId(id, id + idLength);
  delete[] id;
  while (remaining > 0) {
    if (bed.handler().continueEnroll(bed.serial(), &remaining, name, fingerId.data(),
                                     static_cast<int>(fingerId.size())) != 0) {
      return {};
    }
    if (remainingSeen != nullptr) remainingSeen->push_back(remaining);
  }
  return fingerId;
}

// Four scripted sample results, all 0. beginEnroll reports 3 left, and each continueEnroll lowers
// it: 2, 1, 0. The list stays empty until the last sample, then holds one record under the name
// from the continue calls ("right thumb"), not "thumb".
TEST(Fingerprints, EnrolmentAddsOneRecordAfterTheLastSample) {
  Bed bed;
  bed.token().scriptFingerSamples({0, 0, 0, 0});
  unsigned char* id = nullptr;
  int idLength = 0;
  int remaining = 0;
  ASSERT_EQ(bed.handler().beginEnroll(bed.serial(), kUserPassword, "thumb", &id, &idLength, &remaining), 0);
  Bytes fingerId(id, id + idLength);
  delete[] id;
  ASSERT_EQ(fingerId.size(), 16u);
  ASSERT_EQ(remaining, 3);
  for (int expected : {2, 1, 0}) {
    ASSERT_EQ(bed.handler().continueEnroll(bed.serial(), &remaining, "right thumb", fingerId.data(), 16), 0);
    EXPECT_EQ(remaining, expected);
    if (expected != 0) {
      EXPECT_TRUE(bed.handler().getFingerList(bed.serial()).empty());
    }
  }
  std::vector<VelqorFingerPrint> cached = bed.handler().getFingerList(bed.serial());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].fingerId, fingerId);
  EXPECT_EQ(cached[0].friendlyName, "right thumb");
  EXPECT_EQ(bed.token().fingerIds(), std::vector<Bytes>{fingerId});
}

// The second scripted result is non-zero, so continueEnroll fails and nothing is cached.
TEST(Fingerprints, ASensorErrorFailsTheEnrolmentAndCachesNothing) {
  Bed bed;
  bed.token().scriptFingerSamples({0, 17});
  unsigned char* id = nullptr;
  int idLength = 0;
  int remaining = 0;
  ASSERT_EQ(bed.handler().beginEnroll(bed.serial(), kUserPassword, "index", &id, &idLength, &remaining), 0);
  Bytes fingerId(id, id + idLength);
  delete[] id;
  EXPECT_NE(bed.handler().continueEnroll(bed.serial(), &remaining, "index", fingerId.data(), 16), 0);
  EXPECT_TRUE(bed.handler().getFingerList(bed.serial()).empty());
}

TEST(Fingerprints, ListRenameDeleteOneAndAll) {
  Bed bed;
  Bytes thumb = enrol(bed, "thumb");
  Bytes index = enrol(bed, "index");
  Bytes ring = enrol(bed, "ring");
  ASSERT_FALSE(thumb.empty());
  ASSERT_FALSE(ring.empty());

  // initFingerList reads the token's records into the cache in enrolment order.
  ASSERT_EQ(bed.handler().initFingerList(bed.serial()), 0);
  std::vector<VelqorFingerPrint> listed = bed.handler().getFingerList(bed.serial());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].fingerId, thumb);
  EXPECT_EQ(listed[0].friendlyName, "thumb");
  EXPECT_EQ(listed[2].friendlyName, "ring");

  // setFingerInfo writes to the token, but the cache keeps the old name until initFingerList reads
  // again.
  ASSERT_EQ(bed.handler().setFingerInfo(bed.serial(), index.data(), 16, "middle"), 0);
  EXPECT_EQ(bed.handler().getFingerList(bed.serial())[1].friendlyName, "index");  // until the next read
  ASSERT_EQ(bed.handler().initFingerList(bed.serial()), 0);
  EXPECT_EQ(bed.handler().getFingerList(bed.serial())[1].friendlyName, "middle");

  // deleteFinger removes both the token record and the cache entry without a fresh read. The
  // remaining fingers keep their order.
  ASSERT_EQ(bed.handler().deleteFinger(bed.serial(), kUserPassword, thumb.data(), 16), 0);
  listed = bed.handler().getFingerList(bed.serial());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].fingerId, index);
  EXPECT_EQ(bed.token().fingerIds(), (std::vector<Bytes>{index, ring}));

  ASSERT_EQ(bed.handler().deleteAllFinger(bed.serial(), kUserPassword), 0);
  EXPECT_TRUE(bed.token().fingerIds().empty());
  EXPECT_TRUE(bed.handler().getFingerList(bed.serial()).empty());
}

// Ids must be 16 bytes and non-null. Lengths 17, -1 and 32 and a null pointer are all refused, and
// the exchange count shows no traffic.
TEST(Fingerprints, RefusesBadFingerIdsBeforeAskingTheToken) {
  Bed bed;
  Bytes id(32, 0x11);
  int remaining = 0;
  size_t before = exchangeCount(bed.token());
  EXPECT_EQ(bed.handler().deleteFinger(bed.serial(), kUserPassword, id.data(), 17), -1);
  EXPECT_EQ(bed.handler().deleteFinger(bed.serial(), kUserPassword, id.data(), -1), -1);
  EXPECT_EQ(bed.handler().deleteFinger(bed.serial(), kUserPassword, nullptr, 16), -1);
  EXPECT_EQ(bed.handler().setFingerInfo(bed.serial(), id.data(), 32, "x"), -1);
  EXPECT_EQ(bed.handler().continueEnroll(bed.serial(), &remaining, "x", id.data(), 32), -1);
  EXPECT_EQ(exchangeCount(bed.token()), before);
}

// Without init the list is empty and deleteAllFinger refuses with -1. initFingerList still returns
// 0 and leaves the list empty.
TEST(Fingerprints, ListBeforeAnyReadIsEmptyAndWithoutInterfaceOperationsRefuse) {
  EmulatedHandler bed({handler_e2e::newerToken()});
  EXPECT_TRUE(bed.handler().getFingerList(bed.serial()).empty());
  EXPECT_EQ(bed.handler().deleteAllFinger(bed.serial(), kUserPassword), -1);
  EXPECT_EQ(bed.handler().initFingerList(bed.serial()), 0);
  EXPECT_TRUE(bed.handler().getFingerList(bed.serial()).empty());
}

// With true the host generator is used and works without init; four 32-byte draws all differ. With
// false the handler needs the token interface, so it refuses here.
TEST(RandomNumbers, HostGeneratorNeedsNoToken) {
  EmulatedHandler bed({handler_e2e::newerToken()});  // not initialised: no device interface
  std::set<Bytes> seen;
  for (int i = 0; i < 4; ++i) {
    Bytes buffer(32, 0);
    ASSERT_EQ(bed.handler().generateRamdomNumber(bed.serial(), 32, buffer.data(), true), 0);
    seen.insert(buffer);
  }
  EXPECT_EQ(seen.size(), 4u);
  Bytes buffer(8);
  EXPECT_EQ(bed.handler().generateRamdomNumber(bed.serial(), 8, buffer.data(), false), -1);
}

// 48 of the 64 bytes are requested; only those are written, so the last 16 stay zero. The token's
// last exchange has command id 27.
TEST(RandomNumbers, TokenGeneratorFillsExactlyTheLengthAskedFor) {
  Bed bed;
  Bytes buffer(64, 0);
  ASSERT_EQ(bed.handler().generateRamdomNumber(bed.serial(), 48, buffer.data(), false), 0);
  EXPECT_NE(Bytes(buffer.begin(), buffer.begin() + 48), Bytes(48, 0));
  EXPECT_EQ(Bytes(buffer.begin() + 48, buffer.end()), Bytes(16, 0));
  EXPECT_EQ(bed.token().lastExchange()->commandId, 27);
}

// A negative length is refused by both generators, and a null buffer by the token generator.
TEST(RandomNumbers, RefusesANegativeLengthOrNoBuffer) {
  Bed bed;
  Bytes buffer(8);
  EXPECT_EQ(bed.handler().generateRamdomNumber(bed.serial(), -1, buffer.data(), true), -1);
  EXPECT_EQ(bed.handler().generateRamdomNumber(bed.serial(), -1, buffer.data(), false), -1);
  EXPECT_EQ(bed.handler().generateRamdomNumber(bed.serial(), 8, nullptr, false), -1);
}

}  // namespace
}  // namespace handler_objects
