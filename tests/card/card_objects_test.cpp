// The card's object operations against the virtual chip: listing and describing key pairs,
// storing, listing and reading certificates, the store limits and the stored lengths the card
// path refuses.
#include <gtest/gtest.h>

#include <memory>

#include "card/CardObjectFiles.h"
#include "tests/card/CardPublicKeys.h"
#include "tests/card/ChipOnFakeReader.h"

namespace card_test {
namespace {

// ISO 7816 VERIFY instruction byte, counted to show that no password check was sent.
constexpr uint8_t kVerify = 0x20;

// An id array handed out by the card path, freed as the handler frees it.
struct HandedOut {
  // Ids arrive as count × 16 bytes in one new[] array; the destructor frees it even when a test
  // stops early, and id(i) slices the i-th 16-byte id.
  unsigned char* bytes = nullptr;
  int count = 0;
  ~HandedOut() { delete[] bytes; }
  Bytes id(int index) const { return Bytes(bytes + index * 16, bytes + index * 16 + 16); }
};

class PopulatedChip : public ::testing::Test {
 protected:
  // Listing devices on construction opens the session that each card call below looks up by
  // kSerial.
  PopulatedChip() : bench(chipConfig(ChipState::Populated)) { bench.list(); }

  // Raw access to the chip's key index file, used to change entries without going through the card
  // calls.
  Bytes keyIndex() const { return *bench.chip.fileContent(cardobjects::kKeyIndexFile); }
  void setKeyIndex(const Bytes& image) { ASSERT_TRUE(bench.chip.setFileContent(cardobjects::kKeyIndexFile, image)); }

  ChipOnFakeReader bench;
};

// getCredentialList returns ids in slot order, each matching the chip's own credential, with first
// byte 0x25 + slot.
TEST_F(PopulatedChip, ListsKeysInSlotOrderAndDescribesThemWithTheChipsPublicKeys) {
  HandedOut ids;
  ASSERT_EQ(bench.card->getCredentialList(kSerial, &ids.bytes, &ids.count), 0);
  const std::vector<velqor::chip::ChipCredential> credentials = bench.chip.credentials();
  ASSERT_EQ(ids.count, 2);
  ASSERT_EQ(credentials.size(), 2u);
  const char* labels[] = {"Chip RSA key", "Chip EC key"};
  const uint32_t codes[] = {2, 5};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ids.id(i), credentials[static_cast<size_t>(i)].id);
    EXPECT_EQ(ids.id(i)[0], 0x25 + i);
    VelqorKeyPair record;
    // The preset 7 must survive getKeyDetails, which fills the other fields from the cached entry
    // and the key's public-key file.
    record.id = 7;
    ASSERT_EQ(bench.card->getKeyDetails(kSerial, ids.bytes + i * 16, &record), 0);
    EXPECT_EQ(Bytes(record.credentialId, record.credentialId + 16), ids.id(i));
    EXPECT_STREQ(record.label, labels[i]);
    EXPECT_EQ(record.algorithm, codes[i]);
    EXPECT_EQ(record.keyUsage, 3u);
    EXPECT_EQ(Bytes(record.objectId, record.objectId + record.objectIdLength), Bytes{static_cast<uint8_t>(0x25 + i)});
    EXPECT_EQ(record.id, 7u);
    const Bytes publicKey(record.publicKey, record.publicKey + record.publicKeyLength);
    EXPECT_TRUE(sameKey(publicKey, credentials[static_cast<size_t>(i)].algorithmName,
                        credentials[static_cast<size_t>(i)].publicKeyInfo));
  }
  // Listing and describing keys needs no password, so no VERIFY reaches the chip.
  EXPECT_EQ(bench.chip.commandCount(kVerify), 0);
}

// The first listing fills the cache; then all six status bytes (entries are 298 bytes apart) are
// set to not-in-use, slot 3 to 0xA6, which is anything but 0xA7.
TEST_F(PopulatedChip, AKeyIndexWithoutEntriesEmptiesTheCache) {
  HandedOut ids;
  ASSERT_EQ(bench.card->getCredentialList(kSerial, &ids.bytes, &ids.count), 0);
  Bytes image = keyIndex();
  for (size_t slot = 0; slot < 6; ++slot) image[slot * 298] = slot == 3 ? 0xA6 : 0x00;
  setKeyIndex(image);
  HandedOut none;
  // The second listing finds no entry, returns -204 with no array and empties the cache, so the id
  // from the first listing is no longer found either.
  EXPECT_EQ(bench.card->getCredentialList(kSerial, &none.bytes, &none.count), -204);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.bytes, nullptr);
  EXPECT_TRUE(bench.card->findSession(kSerial).objectCaches.keyPairInfoCache.empty());
  EXPECT_TRUE(bench.log.contains("CCID getCredentialList: no credentials found"));
  VelqorKeyPair record;
  EXPECT_EQ(bench.card->getKeyDetails(kSerial, ids.bytes, &record), -204);
  EXPECT_TRUE(bench.log.contains("CCID getKeyDetails: credential not found"));
}

// File 0xF00A holds the first key's public key behind a two-byte length, low byte first; 0, 529
// and 0xFFFF are refused with -701 and leave publicKeyLength 0, while 1 and 528 are read.
TEST_F(PopulatedChip, PublicKeyFilesWithABadLengthAreRefused) {
  HandedOut ids;
  ASSERT_EQ(bench.card->getCredentialList(kSerial, &ids.bytes, &ids.count), 0);
  struct Case {
    uint16_t stored;
    int result;
  };
  for (const Case& c : {Case{0, -701}, Case{529, -701}, Case{0xFFFF, -701}, Case{1, 0}, Case{528, 0}}) {
    SCOPED_TRACE(c.stored);
    Bytes file(1024, 0x5A);
    file[0] = static_cast<uint8_t>(c.stored & 0xFF);
    file[1] = static_cast<uint8_t>(c.stored >> 8);
    ASSERT_TRUE(bench.chip.setFileContent(0xF00A, file));
    VelqorKeyPair record;
    EXPECT_EQ(bench.card->getKeyDetails(kSerial, ids.bytes, &record), c.result);
    // On a refused length the whole getKeyDetails call fails, not only its public-key part.
    EXPECT_EQ(record.publicKeyLength, c.result == 0 ? c.stored : 0u);
  }
  EXPECT_TRUE(bench.log.contains("CCID getKeyPairPublicKey: invalid public key length"));
  EXPECT_TRUE(bench.log.contains("CCID getKeyDetails: getKeyPairPublicKey failed"));
}

TEST_F(PopulatedChip, AnUnknownAlgorithmNameIsCodeZero) {
  Bytes image = keyIndex();
  // Bytes 281 to 297 are slot 0's 17-byte algorithm name field; zeroing it first leaves the
  // shorter new name terminated.
  std::fill(image.begin() + 281, image.begin() + 298, 0);
  const std::string name = "XX999";
  std::copy(name.begin(), name.end(), image.begin() + 281);
  setKeyIndex(image);
  VelqorKeyPair record;
  ASSERT_EQ(bench.card->getKeyDetails(kSerial, bench.chip.credentials()[0].id.data(), &record), 0);
  // An unknown name still yields the key, with algorithm code 0.
  EXPECT_EQ(record.algorithm, 0u);
}

// Certificate ids start with the slot and 0xF0, and slot i's DER lives in file 0xF000 + i, which
// is longer than the certificate, so it is cut to the returned length before comparing.
TEST_F(PopulatedChip, CertificatesAreListedAndReadBack) {
  HandedOut ids;
  ASSERT_EQ(bench.card->getCertificateList(kSerial, &ids.bytes, &ids.count), 0);
  ASSERT_EQ(ids.count, 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ids.id(i)[0], i);
    EXPECT_EQ(ids.id(i)[1], 0xF0);
    VelqorCertificate record;
    ASSERT_EQ(bench.card->getCertificate(kSerial, ids.bytes + i * 16, &record), 0);
    const Bytes der(record.certificate, record.certificate + record.certificateLength);
    Bytes file = *bench.chip.fileContent(static_cast<uint16_t>(0xF000 + i));
    file.resize(der.size());
    EXPECT_EQ(der, file);
    const unsigned char* in = der.data();
    // Parsing the returned DER with OpenSSL and matching its public key with the chip's credential
    // ties each certificate to its key.
    std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &in, static_cast<long>(der.size())),
                                                       X509_free);
    ASSERT_NE(parsed, nullptr);
    PublicKey chips = publicKeyOf(bench.chip.credentials()[static_cast<size_t>(i)].publicKeyInfo);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(parsed.get()), chips.get()), 1);
    // The default certificate object id is those same two bytes, slot then 0xF0.
    EXPECT_EQ(Bytes(record.objectId, record.objectId + record.objectIdLength), (Bytes{static_cast<uint8_t>(i), 0xF0}));
  }
  VelqorCertificate unknown;
  // Flipping one bit in the last byte makes an id that no entry holds, so the lookup returns -205.
  Bytes other = ids.id(0);
  other[15] ^= 1;
  EXPECT_EQ(bench.card->getCertificate(kSerial, other.data(), &unknown), -205);
  EXPECT_TRUE(bench.log.contains("CCID getCertificate: certificate not found"));
}

TEST_F(PopulatedChip, AStoredCertificateLengthAboveTheRecordIsNotRead) {
  Bytes image = *bench.chip.fileContent(cardobjects::kCertIndexFile);
  // Bytes 17 and 18 hold the length low byte first: 01 0C is 0x0C01 = 3073, one above the 3072
  // limit; listing still succeeds, but reading refuses with -701 and leaves the length 0.
  image[17] = 0x01;  // 3073 bytes
  image[18] = 0x0C;
  ASSERT_TRUE(bench.chip.setFileContent(cardobjects::kCertIndexFile, image));
  HandedOut ids;
  ASSERT_EQ(bench.card->getCertificateList(kSerial, &ids.bytes, &ids.count), 0);
  VelqorCertificate record;
  EXPECT_EQ(bench.card->getCertificate(kSerial, ids.bytes, &record), -701);
  EXPECT_EQ(record.certificateLength, 0u);
  EXPECT_TRUE(bench.log.contains("CCID getCertificate: stored certificate length 3073 exceeds 3072"));
}

// A fresh chip with an empty store, already listed.
class ReadyChip : public ::testing::Test {
 protected:
  ReadyChip() { bench.list(); }

  // store passes a null object id when the vector is empty, expects a 16-byte id only on success
  // and a null out pointer otherwise, and frees the array with delete[].
  int store(const Bytes& der, const std::string& label, const Bytes& objectId, Bytes* id) {
    unsigned char* out = nullptr;
    int length = 0;
    int result = bench.card->setCertificate(kSerial, "unused", der.data(), static_cast<int>(der.size()), label,
                                            objectId.empty() ? nullptr : objectId.data(),
                                            static_cast<int>(objectId.size()), &out, &length);
    if (result == 0) {
      EXPECT_EQ(length, 16);
      id->assign(out, out + length);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    delete[] out;
    return result;
  }

  ChipOnFakeReader bench;
};

// With an empty store the first certificate goes to slot 0 and file 0xF000, and storing needs no
// VERIFY.
TEST_F(ReadyChip, TheFirstCertificateTakesSlotZeroWithoutAVerify) {
  Bytes der(1500);
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i * 7);
  Bytes id;
  ASSERT_EQ(store(der, "First", {}, &id), 0);
  EXPECT_EQ(id[0], 0x00);
  EXPECT_EQ(id[1], 0xF0);
  Bytes file = *bench.chip.fileContent(0xF000);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 1500), der);
  const Bytes index = *bench.chip.fileContent(cardobjects::kCertIndexFile);
  // Index bytes: status 0xA7 at 0, the returned id at 1 to 16, length 1500 as DC 05, and at 148
  // the object-id length 2 followed by the default id 00 F0.
  EXPECT_EQ(index[0], 0xA7);
  EXPECT_EQ(Bytes(index.begin() + 1, index.begin() + 17), id);
  EXPECT_EQ(Bytes(index.begin() + 17, index.begin() + 19), fromHex("DC05"));  // 1500
  EXPECT_EQ(Bytes(index.begin() + 148, index.begin() + 152), fromHex("0200 00F0"));
  EXPECT_EQ(bench.chip.commandCount(kVerify), 0);
  // Storing refills the certificate cache, so getCertificate finds the new id without a new
  // listing.
  EXPECT_EQ(bench.card->findSession(kSerial).objectCaches.certificateInfoCache.size(), 1u);

  VelqorCertificate record;
  ASSERT_EQ(bench.card->getCertificate(kSerial, id.data(), &record), 0);
  EXPECT_EQ(Bytes(record.certificate, record.certificate + record.certificateLength), der);
  EXPECT_STREQ(record.label, "First");
  EXPECT_EQ(record.objectIdLength, 2u);
}

// Ten slots fill the store; the eleventh call returns 40, sends no UPDATE BINARY (0xD6) and leaves
// the index exactly as it was.
TEST_F(ReadyChip, TenCertificatesFillTheStoreAndTheEleventhWritesNothing) {
  for (int i = 0; i < 10; ++i) {
    Bytes id;
    ASSERT_EQ(store(Bytes(100, static_cast<uint8_t>(i)), "c" + std::to_string(i), {0x01, 0x02}, &id), 0);
    EXPECT_EQ(id[0], i);
  }
  const Bytes indexBefore = *bench.chip.fileContent(cardobjects::kCertIndexFile);
  const int writesBefore = bench.chip.commandCount(0xD6);
  Bytes id;
  EXPECT_EQ(store(Bytes(100, 0xEE), "full", {}, &id), 40);
  EXPECT_TRUE(bench.log.contains("CCID setCertificate: certificate store is full"));
  EXPECT_EQ(bench.chip.commandCount(0xD6), writesBefore);
  EXPECT_EQ(*bench.chip.fileContent(cardobjects::kCertIndexFile), indexBefore);
  HandedOut ids;
  ASSERT_EQ(bench.card->getCertificateList(kSerial, &ids.bytes, &ids.count), 0);
  EXPECT_EQ(ids.count, 10);
}

TEST_F(ReadyChip, CertificateSizesAndArguments) {
  struct Case {
    size_t size;
    int result;
  };
  // 1 and 3072 bytes are stored; 3073 and 4096 return -200 before any write.
  for (const Case& c : {Case{1, 0}, Case{3072, 0}, Case{3073, -200}, Case{4096, -200}}) {
    SCOPED_TRACE(c.size);
    const int writesBefore = bench.chip.commandCount(0xD6);
    Bytes id;
    EXPECT_EQ(store(Bytes(c.size, 0x30), "", {}, &id), c.result);
    if (c.result != 0) {
      EXPECT_EQ(bench.chip.commandCount(0xD6), writesBefore);
    }
  }
  unsigned char* out = nullptr;
  int length = 0;
  const uint8_t der[1] = {0x30};
  // A zero length, a null DER buffer and a null output pointer each return -200, as do null
  // outputs to the list calls and a null id or record for the lookups.
  EXPECT_EQ(bench.card->setCertificate(kSerial, "", der, 0, "", nullptr, 0, &out, &length), -200);
  EXPECT_EQ(bench.card->setCertificate(kSerial, "", nullptr, 1, "", nullptr, 0, &out, &length), -200);
  EXPECT_EQ(bench.card->setCertificate(kSerial, "", der, 1, "", nullptr, 0, nullptr, &length), -200);
  EXPECT_TRUE(bench.log.contains("CCID setCertificate: invalid parameters"));
  EXPECT_EQ(bench.card->getCertificateList(kSerial, nullptr, &length), -200);
  EXPECT_EQ(bench.card->getCredentialList(kSerial, &out, nullptr), -200);
  VelqorKeyPair keyPair;
  EXPECT_EQ(bench.card->getKeyDetails(kSerial, nullptr, &keyPair), -200);
  EXPECT_EQ(bench.card->getCertificate(kSerial, der, nullptr), -200);
}

// An empty store gives -205 for certificates and -204 for keys, a distinct code for each store.
TEST_F(ReadyChip, AnEmptyStoreListsNothing) {
  HandedOut ids;
  EXPECT_EQ(bench.card->getCertificateList(kSerial, &ids.bytes, &ids.count), -205);
  EXPECT_EQ(bench.card->getCredentialList(kSerial, &ids.bytes, &ids.count), -204);
  EXPECT_TRUE(bench.log.contains("CCID getCertificateList: no certificates found"));
}

// A provisioned chip whose user password has not been changed refuses list and store calls with
// -209 and receives no writes.
TEST(CardObjectsGate, RefusedUntilTheUserPasswordIsChanged) {
  ChipOnFakeReader bench(chipConfig(ChipState::Provisioned));
  bench.list();
  HandedOut ids;
  EXPECT_EQ(bench.card->getCredentialList(kSerial, &ids.bytes, &ids.count), -209);
  EXPECT_EQ(bench.card->getCertificateList(kSerial, &ids.bytes, &ids.count), -209);
  const uint8_t der[1] = {0x30};
  EXPECT_EQ(bench.card->setCertificate(kSerial, "", der, 1, "", nullptr, 0, &ids.bytes, &ids.count), -209);
  EXPECT_TRUE(bench.log.contains("CCID setCertificate: user password must be changed before this operation"));
  EXPECT_EQ(bench.chip.commandCount(0xD6), 0);
}

TEST(CardObjectsGate, WithoutAChannelNothingIsRead) {
  ChipOnFakeReader bench;
  // With channel setup failing, the list and lookup calls return -201 instead of a result; any 16
  // bytes serve as the id here.
  bench.derivation = Bytes(16, 0x00);  // PACE fails
  bench.list();
  HandedOut ids;
  EXPECT_EQ(bench.card->getCredentialList(kSerial, &ids.bytes, &ids.count), -201);
  EXPECT_TRUE(bench.log.contains("CCID getCredentialList: device initialization failed"));
  VelqorKeyPair record;
  EXPECT_EQ(bench.card->getKeyDetails(kSerial, bench.chip.paceKey().data(), &record), -201);
}

}  // namespace
}  // namespace card_test

namespace card_test {
namespace {

// Two tokens behind one interface: what one token's list filled is never found for the other.
TEST(CardObjectCaches, EachTokenKeepsItsOwn) {
  // A second virtual chip with its own serials is attached as another reader; the device list is
  // sorted before comparing so that reader order does not matter.
  ChipOnFakeReader bench(chipConfig(ChipState::Populated));
  ChipConfig secondConfig = chipConfig(ChipState::Ready);
  secondConfig.tokenSerial = "VK0000043";
  secondConfig.chipSerial = {'M', 'C', 'X', '0', '0', '0', '8'};
  VirtualChip second(secondConfig);
  bench.pcsc.readers.push_back(fakes::FakeReader{"VelqorKey Reader 00 01", [&second](const Bytes& apdu) {
                                                   return second.process(apdu);
                                                 }});
  std::vector<std::string> serials = bench.card->getConnectedDeviceList();
  std::sort(serials.begin(), serials.end());
  ASSERT_EQ(serials, (std::vector<std::string>{kSerial, "VK0000043"}));

  HandedOut ids;
  // Ids listed on the first token fill only that token's caches; the same ids on the second token
  // give -204 and -205, while the first token still finds them.
  ASSERT_EQ(bench.card->getCredentialList(kSerial, &ids.bytes, &ids.count), 0);
  HandedOut certificates;
  ASSERT_EQ(bench.card->getCertificateList(kSerial, &certificates.bytes, &certificates.count), 0);
  VelqorKeyPair keyPair;
  EXPECT_EQ(bench.card->getKeyDetails("VK0000043", ids.bytes, &keyPair), -204);
  VelqorCertificate certificate;
  EXPECT_EQ(bench.card->getCertificate("VK0000043", certificates.bytes, &certificate), -205);
  EXPECT_EQ(bench.card->getKeyDetails(kSerial, ids.bytes, &keyPair), 0);
  EXPECT_EQ(bench.card->getCertificate(kSerial, certificates.bytes, &certificate), 0);
}

}  // namespace
}  // namespace card_test
