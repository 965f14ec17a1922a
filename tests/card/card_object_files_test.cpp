// The layout of the card's object files (key and certificate index entries, public-key files, the
// algorithm table) and the interface's whole-file reads and writes with their caches.
#include <gtest/gtest.h>

#include "card/CardObjectFiles.h"
#include "card/EcCurveParams.h"
#include "tests/card/ChipOnFakeReader.h"

namespace card_test {
namespace {

using namespace cardobjects;

// Random part of the credential id handed to makeKeyEntry and makeCertEntry; the tests below show
// its first byte replaced by the slot-derived reference, so only bytes 1 to 15 come back
// unchanged.
const uint8_t kRandomId[16] = {0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Each algorithm name maps to a numeric code, a key size in bits and a key type byte, RSA names to
// 0x05 and EC names to 0x0C; the lookup is exact and case-sensitive, so "es256", "RS1024" and the
// empty string give zero for all three.
TEST(CardObjectLayout, AlgorithmTable) {
  struct Row {
    const char* name;
    uint32_t code;
    int bits;
    uint8_t type;
  };
  const Row rows[] = {{"RS128", 1, 1024, 0x05}, {"RS256", 2, 2048, 0x05}, {"RS384", 3, 3072, 0x05},
                      {"RS512", 4, 4096, 0x05}, {"ES256", 5, 256, 0x0C},   {"ES384", 6, 384, 0x0C},
                      {"ES521", 7, 521, 0x0C},  {"RS1024", 0, 0, 0},       {"es256", 0, 0, 0},
                      {"", 0, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(algorithmCode(row.name), row.code);
    EXPECT_EQ(keySizeForAlgorithm(row.name), row.bits);
    EXPECT_EQ(keyTypeForAlgorithm(row.name), row.type);
  }
}

TEST(CardObjectLayout, KeyEntryFieldsAndDefaults) {
  // Slot 2 gets reference 0x27, since slot 0 is 0x25 in the populated chip; no object id is
  // passed, key usage is 3 and the algorithm is ES384.
  const KeyEntry entry = makeKeyEntry(2, kRandomId, "My key", nullptr, 0, 3, "ES384");
  EXPECT_EQ(entry[0], kInUse);
  // Bytes 1 to 4, straight after the status byte, hold the reference 0x27 followed by three zero
  // bytes.
  EXPECT_EQ(Bytes(entry.begin() + 1, entry.begin() + 5), fromHex("27000000"));
  EXPECT_EQ(credentialIdOf(entry.data())[0], 0x27);  // the reference replaces the first random byte
  EXPECT_TRUE(std::equal(kRandomId + 1, kRandomId + 16, credentialIdOf(entry.data()) + 1));
  EXPECT_EQ(keyLabelOf(entry.data()), "My key");
  // With a null object id of length 0, the entry stores the one-byte reference as its object id.
  EXPECT_EQ(keyObjectIdOf(entry.data()), fromHex("27"));  // default object id: the reference
  // The two bytes at offset 150 read 1 then 0, the length of the one-byte default object id, low
  // byte first.
  EXPECT_EQ(entry[150], 1);
  EXPECT_EQ(entry[151], 0);
  EXPECT_EQ(keyUsageOf(entry.data()), 3);
  EXPECT_EQ(algorithmNameOf(entry.data()), "ES384");

  // id is preset to 9 to show that fillKeyPair leaves it alone while it fills label, object id
  // length, algorithm code (6 for ES384 per the table) and usage.
  VelqorKeyPair record;
  record.id = 9;
  fillKeyPair(entry.data(), record);
  EXPECT_EQ(record.id, 9u);
  EXPECT_STREQ(record.label, "My key");
  EXPECT_EQ(record.objectIdLength, 1u);
  EXPECT_EQ(record.algorithm, 6u);
  EXPECT_EQ(record.keyUsage, 3u);
}

// Labels and object ids are cut to 128 bytes each, for key and certificate entries alike, and the
// cut never spills into the following fields.
TEST(CardObjectLayout, LabelsAndObjectIdsAreCutToTheirFields) {
  struct Case {
    size_t labelLength;
    size_t storedLabel;
    int objectIdLength;
    size_t storedObjectId;
  };
  // Each case is {label length passed, label length stored, object id length passed, object id
  // length stored}; e.g. a 500-byte label keeps 128 and a 400-byte object id keeps 128, while 128
  // and 129 sit on the cap.
  const Case cases[] = {{0, 0, 1, 1}, {128, 128, 128, 128}, {129, 128, 129, 128}, {500, 128, 400, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labelLength);
    const std::string label(c.labelLength, 'L');
    const Bytes objectId(static_cast<size_t>(c.objectIdLength), 0x5A);
    KeyEntry key = makeKeyEntry(0, kRandomId, label, objectId.data(), c.objectIdLength, 1, "RS256");
    EXPECT_EQ(keyLabelOf(key.data()).size(), c.storedLabel);
    EXPECT_EQ(key[kKeyLabelOffset + kMaxLabel], 0);  // the 129th byte stays the terminator
    EXPECT_EQ(keyObjectIdOf(key.data()).size(), c.storedObjectId);
    EXPECT_EQ(algorithmNameOf(key.data()), "RS256");  // the neighbour field is intact
    // Certificate entries take the slot, random id, certificate length, label and object id, and
    // apply the same 128-byte caps.
    CertEntry cert = makeCertEntry(3, kRandomId, 1500, label, objectId.data(), c.objectIdLength);
    EXPECT_EQ(certificateLabelOf(cert.data()).size(), c.storedLabel);
    EXPECT_EQ(certificateObjectIdOf(cert.data()).size(), c.storedObjectId);
    VelqorKeyPair record;
    fillKeyPair(key.data(), record);
    EXPECT_EQ(std::string(record.label), std::string(c.storedLabel, 'L'));
  }
}

// The readers must not trust lengths read from the entry: a stored object-id length of 0xFFFF
// reads as 128 bytes, a label with no terminator as 128 characters, and an algorithm field with no
// terminator as its 17 bytes, which run to the entry's end.
TEST(CardObjectLayout, StoredLengthsBeyondTheirFieldsAreClamped) {
  KeyEntry key = makeKeyEntry(0, kRandomId, "x", nullptr, 0, 1, "RS256");
  key[kKeyObjectIdLengthOffset] = 0xFF;
  key[kKeyObjectIdLengthOffset + 1] = 0xFF;
  std::fill(key.begin() + kKeyLabelOffset, key.begin() + kKeyLabelOffset + kLabelField, 'A');  // no terminator
  std::fill(key.begin() + kAlgorithmNameOffset, key.end(), 'R');
  EXPECT_EQ(keyObjectIdOf(key.data()).size(), 128u);
  EXPECT_EQ(keyLabelOf(key.data()).size(), 128u);
  EXPECT_EQ(algorithmNameOf(key.data()).size(), 17u);
  VelqorKeyPair record;
  fillKeyPair(key.data(), record);
  EXPECT_EQ(record.algorithm, 0u);  // an unknown name is code 0, not a failure
  EXPECT_EQ(std::string(record.label).size(), 128u);
}

// Slot 0's certificate id starts 00 F0 and points at file 0xF000; the 1500-byte length sits at
// bytes 17 and 18 as DC 05, low byte first (0x05DC = 1500).
TEST(CardObjectLayout, CertificateEntryDefaultsAndDeletion) {
  CertEntry entry = makeCertEntry(0, kRandomId, 1500, "Cert", nullptr, 0);
  EXPECT_EQ(Bytes(entry.begin() + 1, entry.begin() + 3), fromHex("00F0"));
  EXPECT_EQ(certificateFileOf(certificateIdOf(entry.data())), 0xF000);
  EXPECT_EQ(certificateLengthOf(entry.data()), 1500);
  EXPECT_EQ(Bytes(entry.begin() + 17, entry.begin() + 19), fromHex("DC05"));
  // Without an object id, the certificate entry stores the id's first two bytes, slot then 0xF0.
  EXPECT_EQ(certificateObjectIdOf(entry.data()), fromHex("00F0"));
  // A negative object id length is treated like none, and slot 9 still lands in byte 1.
  EXPECT_EQ(makeCertEntry(9, kRandomId, 1, "", nullptr, -1)[1], 9);

  // Clearing zeroes the status, id, length, label and object id bytes but leaves the stored
  // object-id length of 2 in place.
  clearCertEntry(entry.data());
  EXPECT_EQ(entry[0], 0);
  EXPECT_EQ(certificateLengthOf(entry.data()), 0);
  EXPECT_EQ(certificateLabelOf(entry.data()), "");
  EXPECT_TRUE(std::all_of(entry.begin() + 1, entry.begin() + 17, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(entry[kCertObjectIdLengthOffset], 2);  // kept, as the card's own tools leave it
  EXPECT_TRUE(std::all_of(entry.begin() + kCertObjectIdOffset, entry.end(), [](uint8_t b) { return b == 0; }));
}

// A default KeyIdInfo has no slot in use; slots 0, 1 and 3 are filled, and a slot counts as in use
// only when its status byte is kInUse (0xA7).
TEST(CardObjectLayout, IndexSlotsAndLookups) {
  KeyIdInfo image;
  EXPECT_EQ(image.firstFree(), 0);
  for (size_t slot : {0u, 1u, 3u}) {
    KeyEntry entry = makeKeyEntry(slot, kRandomId, "", nullptr, 0, 1, "RS256");
    std::copy(entry.begin(), entry.end(), image.entry(slot));
  }
  image.entry(2)[0] = 0xA6;  // anything but A7 is free
  EXPECT_EQ(image.firstFree(), 2);
  // inUseEntries copies the in-use entries in slot order, so the third one is slot 3 with
  // reference 0x28; findInUse returns the slot number or -1, and findKey returns a pointer into
  // the cache or nullptr.
  std::vector<KeyEntry> cache = image.inUseEntries();
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache[2][1], 0x28);
  Bytes id(kRandomId, kRandomId + 16);
  id[0] = 0x28;
  EXPECT_EQ(image.findInUse(id.data()), 3);
  EXPECT_NE(findKey(cache, id.data()), nullptr);
  // 0x27 is slot 2's reference, but slot 2 is not in use, so neither lookup finds it.
  id[0] = 0x27;
  EXPECT_EQ(image.findInUse(id.data()), -1);
  EXPECT_EQ(findKey(cache, id.data()), nullptr);
  for (size_t slot = 0; slot < KeyIdInfo::kSlots; ++slot) image.entry(slot)[0] = kInUse;
  EXPECT_EQ(image.firstFree(), -1);
  // 1788 is six 298-byte key entries; 2780 holds ten 278-byte certificate entries.
  EXPECT_EQ(KeyIdInfo::kLength, 1788u);
  EXPECT_EQ(CertInfo::kLength, 2780u);
}

// A key of 1 to 528 bytes is written into a 530-byte image behind a two-byte length; an empty key
// or one of 529 bytes yields an empty image, so nothing is written.
TEST(CardObjectLayout, PublicKeyFiles) {
  struct Case {
    size_t keyLength;
    bool written;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{65, true}, Case{528, true}, Case{529, false}}) {
    SCOPED_TRACE(c.keyLength);
    Bytes key(c.keyLength, 0x42);
    Bytes image = publicKeyFileImage(key);
    ASSERT_EQ(!image.empty(), c.written);
    if (!c.written) continue;
    EXPECT_EQ(image.size(), 530u);
    Bytes back;
    ASSERT_TRUE(parsePublicKeyFile(image.data(), image.size(), &back));
    EXPECT_EQ(back, key);
  }
  struct Stored {
    const char* header;
    size_t imageLength;
    bool accepted;
  };
  // Headers are the stored length, low byte first: 0000 is 0 and 1102 is 529, both refused; 1002
  // is 528 and 0100 is 1, both accepted; 1000 is 16, which needs an 18-byte image, so 17 is
  // refused; a one-byte image cannot hold the header.
  const Stored stored[] = {{"0000", 530, false}, {"1102", 530, false}, {"1002", 530, true},
                           {"0100", 530, true},  {"1000", 17, false},  {"1000", 18, true}, {"01", 1, false}};
  for (const Stored& s : stored) {
    SCOPED_TRACE(s.header);
    Bytes image(s.imageLength, 0x33);
    Bytes header = fromHex(s.header);
    std::copy(header.begin(), header.end(), image.begin());
    Bytes back;
    EXPECT_EQ(parsePublicKeyFile(image.data(), image.size(), &back), s.accepted);
  }
}

// Records exist only for 256, 384 and 521 bits; any other size gives an empty record.
TEST(CardObjectLayout, CurveParameterRecords) {
  struct Case {
    int bits;
    size_t length;
    const char* start;
  };
  const Case cases[] = {
      {256, 240, "0C 0020 FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"},
      {384, 352, "0C 0030 FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFE FFFFFFFF 00000000 00000000 FFFFFFFF"},
      {521, 478, "0C 0042 01FF"},
      {224, 0, ""},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const Bytes record = cardkeys::eccCurveParams(c.bits);
    ASSERT_EQ(record.size(), c.length);
    if (c.length == 0) continue;
    const Bytes start = fromHex(c.start);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + static_cast<long>(start.size())), start);
    // Byte 0 is the type 0x0C and bytes 1 and 2 are the field length, high byte first: 32 for 256
    // bits, 48 for 384, 66 for 521.
    const size_t field = (record[1] << 8) | record[2];
    // Three length-prefixed field-sized values follow the type byte, so for 256 bits the base
    // point starts at 1 + 3 × 34 = 103, with length 65 (0x0041) and the uncompressed-point byte
    // 0x04.
    const size_t basePoint = 1 + 3 * (2 + field);
    EXPECT_EQ(Bytes(record.begin() + static_cast<long>(basePoint), record.begin() + static_cast<long>(basePoint) + 3),
              (Bytes{static_cast<uint8_t>((2 * field + 1) >> 8), static_cast<uint8_t>((2 * field + 1) & 0xFF), 0x04}));
    // Past the base point and one more field-sized value, at 103 + 2 + 65 + 2 + 32 = 204 for 256
    // bits, the record holds 00 01 followed by the field length again.
    const size_t cofactor = basePoint + 2 + (2 * field + 1) + 2 + field;
    EXPECT_EQ(Bytes(record.begin() + static_cast<long>(cofactor), record.begin() + static_cast<long>(cofactor) + 4),
              (Bytes{0x00, 0x01, static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field & 0xFF)}));
  }
}

// The interface's index reads and writes against the chip.
TEST(CardObjectFiles, WritesRefillTheCacheAndFailuresLeaveIt) {
  // The populated chip starts with two keys and two certificates; ensureDeviceReady must succeed
  // before the index reads.
  ChipOnFakeReader bench(chipConfig(ChipState::Populated));
  bench.list();
  ASSERT_TRUE(bench.card->ensureDeviceReady(kSerial));
  KeyIdInfo keys;
  ASSERT_TRUE(bench.card->getKeyPairInfo(kSerial, &keys));
  EXPECT_EQ(keys.inUseEntries().size(), 2u);
  EXPECT_EQ(algorithmNameOf(keys.entry(0)), "RS256");
  EXPECT_EQ(algorithmNameOf(keys.entry(1)), "ES256");
  // fillKeyPairInfoCache stores the in-use entries in the session, two here.
  ASSERT_TRUE(bench.card->fillKeyPairInfoCache(kSerial));
  EXPECT_EQ(bench.card->findSession(kSerial).objectCaches.keyPairInfoCache.size(), 2u);

  // Freeing slot 1 and writing the index back also refills the cache from what was written,
  // leaving one entry; the chip's byte at kKeyEntrySize is slot 1's status.
  keys.entry(1)[0] = 0;
  ASSERT_TRUE(bench.card->setKeyPairInfo(kSerial, keys));
  EXPECT_EQ(bench.card->findSession(kSerial).objectCaches.keyPairInfoCache.size(), 1u);
  EXPECT_EQ((*bench.chip.fileContent(kKeyIndexFile))[kKeyEntrySize], 0);

  // The chip answers its UPDATE BINARY (0xD6) commands with 6A80, so the next write fails and the
  // cache must keep its one entry instead of reflecting slot 0 being cleared.
  bench.chip.addFault({ChipFaultKind::StatusWord, 0xD6, -1, 0x6A80});
  keys.entry(0)[0] = 0;
  EXPECT_FALSE(bench.card->setKeyPairInfo(kSerial, keys));
  EXPECT_EQ(bench.card->findSession(kSerial).objectCaches.keyPairInfoCache.size(), 1u);
  EXPECT_TRUE(bench.log.contains("CCID setKeyPairInfo: updateEF failed"));
  bench.chip.clearFaults();
  ASSERT_TRUE(bench.card->ensureDeviceReady(kSerial));  // the plain error cost the channel

  CertInfo certs;
  ASSERT_TRUE(bench.card->getCertificateInfo(kSerial, &certs));
  EXPECT_EQ(certs.inUseEntries().size(), 2u);
  ASSERT_TRUE(bench.card->fillCertificateInfoCache(kSerial));
  bench.card->clearObjectCaches(kSerial);
  EXPECT_TRUE(bench.card->findSession(kSerial).objectCaches.keyPairInfoCache.empty());
  EXPECT_TRUE(bench.card->findSession(kSerial).objectCaches.certificateInfoCache.empty());

  Bytes publicKey;
  // File 0xF00B holds a 65-byte key starting with 0x04; 0xF00C is written with the 528-byte
  // maximum and read back whole.
  ASSERT_EQ(bench.card->getKeyPairPublicKey(kSerial, 0xF00B, &publicKey), 0);
  EXPECT_EQ(publicKey.size(), 65u);
  EXPECT_EQ(publicKey[0], 0x04);
  ASSERT_TRUE(bench.card->setKeyPairPublicKey(kSerial, 0xF00C, Bytes(528, 0x11)));
  ASSERT_EQ(bench.card->getKeyPairPublicKey(kSerial, 0xF00C, &publicKey), 0);
  EXPECT_EQ(publicKey, Bytes(528, 0x11));
  EXPECT_EQ(bench.card->getKeyPairPublicKey(kSerial, 0xF00D, &publicKey), -701);  // never written: length 0
  EXPECT_TRUE(bench.log.contains("CCID getKeyPairPublicKey: invalid public key length"));
}

}  // namespace
}  // namespace card_test
