// Key pairs and certificates that need the user PIN, against the virtual chip: generation of every
// algorithm and import of RSA keys with their public keys checked by OpenSSL, the commands on the
// card, the key store limit, entry changes and deletions.
#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include "card/CardObjectFiles.h"
#include "tests/card/CardPublicKeys.h"
#include "tests/card/PlainCommands.h"
#include "transport/ImportKeyComponents.h"

namespace card_test {
namespace {

// ISO 7816 instruction bytes of the commands counted and picked out below.
constexpr uint8_t kVerify = 0x20;
constexpr uint8_t kDelete = 0xE4;
constexpr uint8_t kCreate = 0xE0;
constexpr uint8_t kLoad = 0xD1;
constexpr uint8_t kGenerate = 0x46;
constexpr uint8_t kUpdateBinary = 0xD6;
const char* const kPassword = "794013";  // the chip's initial user PIN

// Owns the buffer that the interface returns through `unsigned char**` and frees it with
// `delete[]` when the test ends.
struct NewId {
  unsigned char* bytes = nullptr;
  int length = 0;
  ~NewId() { delete[] bytes; }
  // An empty id when the call handed back no buffer, so failed calls compare as empty.
  Bytes id() const { return bytes == nullptr ? Bytes{} : Bytes(bytes, bytes + length); }
};

int generate(ChipOnFakeReader& bench, const std::string& algorithm, int usage, NewId* out,
             const std::string& password = kPassword, const std::string& label = "Generated",
             const Bytes& objectId = {}) {
  // An empty `objectId` is passed as null with length 0, so the interface picks the object id
  // itself.
  return bench.card->generateKeyPair(kSerial, label, usage, algorithm, password,
                                     objectId.empty() ? nullptr : objectId.data(), static_cast<int>(objectId.size()),
                                     &out->bytes, &out->length);
}

Bytes keyIndex(const ChipOnFakeReader& bench) { return *bench.chip.fileContent(cardobjects::kKeyIndexFile); }

// Reads the entry for `id` and returns its public-key bytes; `record` keeps the other fields for
// the caller.
Bytes storedPublicKey(ChipOnFakeReader& bench, const Bytes& id, VelqorKeyPair* record) {
  EXPECT_EQ(bench.card->getKeyDetails(kSerial, id.data(), record), 0);
  return Bytes(record->publicKey, record->publicKey + record->publicKeyLength);
}

// A signature of the key over a SHA-256 hash, checked by OpenSSL against the stored public key.
bool signsVerifiably(ChipOnFakeReader& bench, const Bytes& id, EVP_PKEY* publicKey) {
  const Bytes hash(32, 0x5C);
  unsigned char* signature = nullptr;
  int length = 0;
  // The id length is fixed at 16, the length every returned id has in these tests.
  const int result = bench.card->sign(kSerial, id.data(), 16, kPassword, hash.data(), 32, &signature, &length);
  const Bytes made = result == 0 ? Bytes(signature, signature + length) : Bytes{};
  // Freed whether or not signing worked; on failure `signature` is still null.
  delete[] signature;
  return result == 0 && verifies(publicKey, hash, made);
}

TEST(CardKeyGeneration, EveryAlgorithmGivesTheChipsKey) {
  struct Case {
    const char* algorithm;
    uint32_t code;
    size_t publicKeyLength;
  };
  // RSA public keys are the modulus: 1024/8=128 up to 4096/8=512 bytes. EC keys are uncompressed
  // points, 1+2×32=65, 1+2×48=97 and 1+2×66=133 bytes.
  const Case cases[] = {{"RS128", 1, 128}, {"RS256", 2, 256}, {"RS384", 3, 384}, {"RS512", 4, 512},
                        {"ES256", 5, 65},  {"ES384", 6, 97},  {"ES521", 7, 133}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    ChipOnFakeReader bench;
    bench.list();
    NewId id;
    ASSERT_EQ(generate(bench, c.algorithm, 3, &id), 0);
    ASSERT_EQ(id.length, 16);
    // On a fresh chip the first free slot gives ids starting with 25.
    EXPECT_EQ(id.id()[0], 0x25);
    VelqorKeyPair record;
    const Bytes publicKey = storedPublicKey(bench, id.id(), &record);
    EXPECT_EQ(publicKey.size(), c.publicKeyLength);
    EXPECT_EQ(record.algorithm, c.code);
    EXPECT_EQ(record.keyUsage, 3u);
    EXPECT_STREQ(record.label, "Generated");
    // With no object id given, the entry's object id is the slot byte alone.
    EXPECT_EQ(Bytes(record.objectId, record.objectId + record.objectIdLength), Bytes{0x25});
    EXPECT_TRUE(sameKey(publicKey, c.algorithm, bench.chip.keyPublicKeyInfo(0x25)));
    // Generation leaves exactly one entry in the session's key cache, the new key.
    EXPECT_EQ(bench.card->findSession(kSerial).objectCaches.keyPairInfoCache.size(), 1u);
    EXPECT_TRUE(signsVerifiably(bench, id.id(), cardPublicKey(publicKey, c.algorithm).get()));
  }
}

TEST(CardKeyGeneration, TheCommandsOnTheCard) {
  struct Case {
    const char* algorithm;
    int usage;
    const char* create;
    size_t parameterRecord;  // 0: no parameters loaded
    const char* loadHeader;
  };
  const Case cases[] = {
      {"RS256", 1, "E5 05 0800 020202020202 00", 0, ""},
      {"RS256", 3, "A5 05 0800 020202020202 00", 0, ""},
      {"ES256", 3, "A5 0C 0100 020202020202 00", 240, "8CD101A5"},
      {"ES521", 1, "E5 0C 0209 020202020202 00", 478, "8CD101E5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " usage " + std::to_string(c.usage));
    ChipOnFakeReader bench;
    bench.list();
    std::vector<PlainCommand> sent;
    recordPlainCommands(bench, &sent);
    NewId id;
    ASSERT_EQ(generate(bench, c.algorithm, c.usage, &id), 0);
    std::vector<uint8_t> order;
    for (const PlainCommand& command : sent) {
      // SELECT, READ BINARY and UPDATE BINARY are left out, so only the key commands and their
      // order remain.
      if (command.ins != 0xA4 && command.ins != 0xB0 && command.ins != kUpdateBinary) order.push_back(command.ins);
    }
    const std::vector<uint8_t> expected =
        c.parameterRecord == 0 ? std::vector<uint8_t>{kVerify, kDelete, kCreate, kGenerate}
                               : std::vector<uint8_t>{kVerify, kDelete, kCreate, kLoad, kGenerate};
    EXPECT_EQ(order, expected);
    const PlainCommand deletion = withInstruction(sent, kDelete).at(0);
    EXPECT_EQ(deletion.header(), fromHex("0CE40A00"));
    // The DELETE names the slot's file, 0025, the same slot that gives the returned id its 25.
    EXPECT_EQ(deletion.data, fromHex("0025"));
    const PlainCommand creation = withInstruction(sent, kCreate).at(0);
    EXPECT_EQ(creation.header(), fromHex("8CE00200"));
    // The first creation byte follows the key usage (E5 for usage 1, A5 for usage 3); the rest
    // follows the algorithm.
    EXPECT_EQ(creation.data, fromHex(c.create));
    if (c.parameterRecord != 0) {
      const PlainCommand load = withInstruction(sent, kLoad).at(0);
      EXPECT_EQ(load.header(), fromHex(c.loadHeader));
      EXPECT_EQ(load.data.size(), c.parameterRecord);
    }
    EXPECT_EQ(withInstruction(sent, kGenerate).at(0).header(), fromHex("0C460025"));
    // The public-key file, then the whole key index in two blocks: 530 bytes, 900 + 888 bytes.
    std::vector<size_t> writes;
    for (const PlainCommand& write : withInstruction(sent, kUpdateBinary)) writes.push_back(write.data.size());
    // The key index is 6 entries of 298 bytes, 1788 in all, written as 900+888 after the 530-byte
    // public-key file.
    EXPECT_EQ(writes, (std::vector<size_t>{530, 900, 888}));
  }
}

TEST(CardKeyGeneration, AFullKeyStoreSendsNoVerify) {
  ChipOnFakeReader bench(chipConfig(ChipState::Populated));
  Bytes image = keyIndex(bench);
  // Sets the first byte of each of the six 298-byte entries; the interface then reports the store
  // full.
  for (size_t slot = 0; slot < 6; ++slot) image[slot * 298] = 0xA7;
  ASSERT_TRUE(bench.chip.setFileContent(cardobjects::kKeyIndexFile, image));
  bench.list();
  NewId id;
  // The full store is found before the password check, so no try is spent.
  EXPECT_EQ(generate(bench, "RS256", 3, &id), 40);
  EXPECT_EQ(bench.chip.commandCount(kVerify), 0);
  EXPECT_EQ(id.bytes, nullptr);
  EXPECT_TRUE(bench.log.contains("CCID generateKeyPair: key store is full"));
  // Empty components still give 40, not -200: the store check comes first here too.
  ImportKeyComponents key{};
  EXPECT_EQ(bench.card->importExternalKey(kSerial, &key, "", 3, "RS256", kPassword, nullptr, 0, &id.bytes, &id.length,
                                          nullptr),
            40);
  EXPECT_TRUE(bench.log.contains("CCID importExternalKey: key store is full"));
  EXPECT_EQ(bench.chip.commandCount(kVerify), 0);
}

TEST(CardKeyGeneration, RefusalsAndWhatTheyLeave) {
  struct Case {
    const char* name;
    const char* algorithm;
    const char* password;
    std::optional<ChipFault> fault;
    int result;
    int deletes;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"wrong password", "RS256", "000000", std::nullopt, -202, 0, "CCID generateKeyPair: verifyPin failed"},
      {"unknown algorithm", "RS1024", kPassword, std::nullopt, 5, 1,
       "CCID generateKeyPair: algorithm not supported: RS1024"},
      {"create refused", "RS256", kPassword, ChipFault{ChipFaultKind::StatusWord, kCreate, 1, 0x6A89}, -207, 1,
       "CCID generateKeyPair: createKeyFile failed"},
      {"parameters refused", "ES384", kPassword, ChipFault{ChipFaultKind::StatusWord, kLoad, 1, 0x6A80}, -207, 1,
       "CCID generateKeyPair: loadECCCurveParams failed"},
      {"generation refused", "ES256", kPassword, ChipFault{ChipFaultKind::StatusWord, kGenerate, 1, 0x6985}, -207, 1,
       "CCID generateKey: failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChipOnFakeReader bench;
    bench.list();
    const Bytes before = keyIndex(bench);
    if (c.fault) bench.chip.addFault(*c.fault);
    NewId id;
    EXPECT_EQ(generate(bench, c.algorithm, 3, &id, c.password), c.result);
    EXPECT_EQ(id.bytes, nullptr);
    EXPECT_EQ(bench.chip.commandCount(kDelete), c.deletes);
    // On every refusal the key index is left as it was and no key is cached.
    EXPECT_EQ(keyIndex(bench), before);
    EXPECT_TRUE(bench.card->findSession(kSerial).objectCaches.keyPairInfoCache.empty());
    EXPECT_TRUE(bench.log.contains(c.line));
  }
}

TEST(CardKeyGeneration, AClosedSingleSignOnWindowAsksForThePassword) {
  ChipOnFakeReader bench;
  Bytes info = *bench.chip.fileContent(0xE002);
  // With this byte set to 1, a successful password check lets later calls pass an empty password
  // until the window expires.
  info[119] = 1;
  ASSERT_TRUE(bench.chip.setFileContent(0xE002, info));
  bench.list();
  ASSERT_EQ(bench.card->validateTokenPassword(kSerial, kPassword, 0), 0);
  // 1 801 000 ms is 30 minutes and one second after the check.
  bench.clockMs += 1801000;
  NewId id;
  // With an empty password and the window closed, generation stops with 49 before creating
  // anything.
  EXPECT_EQ(generate(bench, "ES256", 3, &id, ""), 49);
  EXPECT_TRUE(bench.log.contains("CCID generateKeyPair: SSO cache expired, re-authentication required"));
  EXPECT_EQ(bench.chip.commandCount(kCreate), 0);
}

// An RSA key of OpenSSL's as the handler hands it over.
Bytes keyInfo(EVP_PKEY* key) {
  // The first call only measures the DER length; the second writes it.
  int length = i2d_PUBKEY(key, nullptr);
  Bytes out(static_cast<size_t>(length));
  unsigned char* at = out.data();
  // `i2d_PUBKEY` advances the pointer it is given, so a copy is passed and `out` keeps its start.
  i2d_PUBKEY(key, &at);
  return out;
}

TEST(CardKeyImport, RsaKeysOfEverySizeAreLoaded) {
  struct Case {
    int bits;
    const char* algorithm;
  };
  for (const Case& c : {Case{1024, "RS128"}, Case{2048, "RS256"}, Case{4096, "RS512"}}) {
    SCOPED_TRACE(c.algorithm);
    ChipOnFakeReader bench(chipConfig(ChipState::Populated));
    bench.list();
    std::vector<PlainCommand> sent;
    recordPlainCommands(bench, &sent);
    RsaKey key = rsaKey(c.bits);
    const Bytes objectId = fromHex("0102030405");
    NewId id;
    ASSERT_EQ(bench.card->importExternalKey(kSerial, &key.components, "Imported", 1, c.algorithm, kPassword,
                                            objectId.data(), static_cast<int>(objectId.size()), &id.bytes, &id.length,
                                            nullptr),
              0);
    EXPECT_EQ(id.id()[0], 0x27);  // slots 0 and 1 hold the populated keys
    VelqorKeyPair record;
    const Bytes publicKey = storedPublicKey(bench, id.id(), &record);
    EXPECT_EQ(publicKey, Bytes(key.components.modulus, key.components.modulus + key.components.modulusLength));
    EXPECT_TRUE(sameKey(publicKey, c.algorithm, keyInfo(key.key.get())));
    EXPECT_TRUE(signsVerifiably(bench, id.id(), key.key.get()));
    EXPECT_EQ(Bytes(record.objectId, record.objectId + record.objectIdLength), objectId);
    EXPECT_EQ(record.keyUsage, 1u);
    const PlainCommand load = withInstruction(sent, kLoad).at(0);
    EXPECT_EQ(load.header(), fromHex("8CD101E7"));
    const size_t n = key.components.modulusLength;
    // The load record is a 05 tag byte, a two-byte modulus length, the modulus, then a two-byte
    // length and the private exponent. For 2048 bits n is 256, so bytes 1 and 2 are 01 00.
    ASSERT_EQ(load.data.size(), 1 + 2 + n + 2 + key.components.privateExponentLength);
    EXPECT_EQ(load.data[0], 0x05);
    EXPECT_EQ(load.data[1] << 8 | load.data[2], static_cast<int>(n));
    EXPECT_TRUE(std::equal(load.data.begin() + 3, load.data.begin() + 3 + static_cast<long>(n), key.components.modulus));
  }
}

TEST(CardKeyImport, RefusedNamesAndSizes) {
  RsaKey key = rsaKey(2048);
  struct Case {
    const char* algorithm;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {"RS384", -200, "CCID importExternalKey: modulus length mismatch: 256 vs expected 384"},
      {"ES256", 5, "CCID importExternalKey: ECC key import not supported, use generateKeyPair"},
      {"DSA", 5, "CCID importExternalKey: algorithm not supported: DSA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    ChipOnFakeReader bench;
    bench.list();
    NewId id;
    EXPECT_EQ(bench.card->importExternalKey(kSerial, &key.components, "", 3, c.algorithm, kPassword, nullptr, 0,
                                            &id.bytes, &id.length, nullptr),
              c.result);
    EXPECT_TRUE(bench.log.contains(c.line));
    // No case got as far as creating a key file.
    EXPECT_EQ(bench.chip.commandCount(kCreate), 0);
    EXPECT_EQ(id.bytes, nullptr);
  }
  ChipOnFakeReader bench;
  bench.list();
  NewId id;
  // Null components are refused as invalid parameters before the algorithm is checked.
  EXPECT_EQ(bench.card->importExternalKey(kSerial, nullptr, "", 3, "RS256", kPassword, nullptr, 0, &id.bytes,
                                          &id.length, nullptr),
            -200);
  EXPECT_TRUE(bench.log.contains("CCID importExternalKey: invalid parameters"));
}

class KeysOnAPopulatedChip : public ::testing::Test {
 protected:
  KeysOnAPopulatedChip() : bench(chipConfig(ChipState::Populated)) {
    bench.list();
    // The populated chip's first credential, an RSA key, used as the target of the entry tests.
    rsaId = bench.chip.credentials()[0].id;
  }
  ChipOnFakeReader bench;
  Bytes rsaId;
};

TEST_F(KeysOnAPopulatedChip, LabelsAreCutAt128AndAnEmptyChangeWritesTheEntryBack) {
  for (size_t length : {128u, 129u}) {
    SCOPED_TRACE(length);
    ASSERT_EQ(bench.card->setCredentialInfo(kSerial, rsaId.data(), 16, std::string(length, 'K'), kPassword, nullptr, 0),
              0);
    VelqorKeyPair record;
    storedPublicKey(bench, rsaId, &record);
    // A 129-character label is stored cut to 128.
    EXPECT_EQ(std::string(record.label), std::string(128, 'K'));
  }
  const Bytes before = keyIndex(bench);
  const int writes = bench.chip.commandCount(kUpdateBinary);
  // An empty label keeps the stored one. The index is still written back unchanged, in its two
  // blocks.
  EXPECT_EQ(bench.card->setCredentialInfo(kSerial, rsaId.data(), 16, "", kPassword, nullptr, 0), 0);
  EXPECT_EQ(keyIndex(bench), before);
  EXPECT_EQ(bench.chip.commandCount(kUpdateBinary), writes + 2);  // the index in two blocks
  const Bytes objectId(130, 0x0B);
  // A 130-byte object id is stored cut to 128, and the empty label keeps the 128 Ks.
  ASSERT_EQ(bench.card->setCredentialInfo(kSerial, rsaId.data(), 16, "", kPassword, objectId.data(), 130), 0);
  VelqorKeyPair record;
  storedPublicKey(bench, rsaId, &record);
  EXPECT_EQ(record.objectIdLength, 128u);
  EXPECT_EQ(std::string(record.label), std::string(128, 'K'));
}

TEST_F(KeysOnAPopulatedChip, EntryChangesCheckThePasswordAndTheId) {
  const Bytes before = keyIndex(bench);
  EXPECT_EQ(bench.card->setCredentialInfo(kSerial, rsaId.data(), 16, "x", "000000", nullptr, 0), -202);
  EXPECT_TRUE(bench.log.contains("CCID setCredentialInfo: verifyPin failed"));
  Bytes unknown = rsaId;
  unknown[15] ^= 0xFF;
  EXPECT_EQ(bench.card->setCredentialInfo(kSerial, unknown.data(), 16, "x", kPassword, nullptr, 0), -204);
  // A short id cannot match any 16-byte entry, so it gives not-found; a zero length gives invalid
  // parameters (-200).
  EXPECT_EQ(bench.card->setCredentialInfo(kSerial, rsaId.data(), 8, "x", kPassword, nullptr, 0), -204);
  EXPECT_EQ(bench.card->setCredentialInfo(kSerial, rsaId.data(), 0, "x", kPassword, nullptr, 0), -200);
  EXPECT_EQ(keyIndex(bench), before);
}

TEST_F(KeysOnAPopulatedChip, ADeletedEntryIsNotListedAndItsSlotIsReused) {
  const int verifies = bench.chip.commandCount(kVerify);
  Bytes unknown = rsaId;
  unknown[1] ^= 0xFF;
  EXPECT_EQ(bench.card->deleteCredential(kSerial, unknown.data(), 16, kPassword), -204);
  // The id is checked against the index before any VERIFY is sent.
  EXPECT_EQ(bench.chip.commandCount(kVerify), verifies);  // unknown ids cost no try
  const Bytes before = keyIndex(bench);
  EXPECT_EQ(bench.card->deleteCredential(kSerial, rsaId.data(), 16, "000000"), -202);
  EXPECT_EQ(keyIndex(bench), before);

  const Bytes publicKeyFile = *bench.chip.fileContent(0xF00A);
  ASSERT_EQ(bench.card->deleteCredential(kSerial, rsaId.data(), 16, kPassword), 0);
  const Bytes after = keyIndex(bench);
  // Deleting clears only the entry's first byte; the public-key file stays on the card.
  EXPECT_EQ(after[0], 0x00);
  EXPECT_TRUE(std::equal(after.begin() + 1, after.begin() + 298, before.begin() + 1));  // the rest stays
  EXPECT_EQ(*bench.chip.fileContent(0xF00A), publicKeyFile);
  NewId ids;
  ASSERT_EQ(bench.card->getCredentialList(kSerial, &ids.bytes, &ids.length), 0);
  EXPECT_EQ(ids.length, 1);
  // Only the second populated key is still listed.
  EXPECT_EQ(ids.bytes[0], 0x26);

  NewId id;
  ASSERT_EQ(generate(bench, "ES256", 2, &id, kPassword, "New"), 0);
  // The freed slot 25 is the first free one again.
  EXPECT_EQ(id.id()[0], 0x25);
  const Bytes reused = keyIndex(bench);
  EXPECT_EQ(std::string(reused.begin() + 21, reused.begin() + 24), "New");
  // The short new label is followed by zeros, so nothing of the old, longer label is left in the
  // entry.
  EXPECT_TRUE(std::all_of(reused.begin() + 24, reused.begin() + 150, [](uint8_t b) { return b == 0; }));
}

TEST_F(KeysOnAPopulatedChip, CertificateDeletion) {
  NewId ids;
  ASSERT_EQ(bench.card->getCertificateList(kSerial, &ids.bytes, &ids.length), 0);
  const Bytes first(ids.bytes, ids.bytes + 16);
  const Bytes indexBefore = *bench.chip.fileContent(cardobjects::kCertIndexFile);
  const int verifies = bench.chip.commandCount(kVerify);
  Bytes unknown = first;
  unknown[7] ^= 0x01;
  // Unknown certificate ids give -205 with no VERIFY sent.
  EXPECT_EQ(bench.card->deleteCertificate(kSerial, unknown.data(), 16, kPassword), -205);
  EXPECT_EQ(bench.chip.commandCount(kVerify), verifies);
  EXPECT_TRUE(bench.log.contains("CCID deleteCertificate: certificate not found"));
  EXPECT_EQ(bench.card->deleteCertificate(kSerial, first.data(), 16, "000000"), -202);
  EXPECT_EQ(*bench.chip.fileContent(cardobjects::kCertIndexFile), indexBefore);

  const Bytes der = *bench.chip.fileContent(0xF000);
  ASSERT_EQ(bench.card->deleteCertificate(kSerial, first.data(), 16, kPassword), 0);
  const Bytes index = *bench.chip.fileContent(cardobjects::kCertIndexFile);
  // The deleted entry's first 148 bytes are zeroed, but the certificate's DER file is left as it
  // was.
  EXPECT_TRUE(std::all_of(index.begin(), index.begin() + 148, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(index[148], 2);  // the object id length stays
  EXPECT_EQ(*bench.chip.fileContent(0xF000), der);
  NewId left;
  ASSERT_EQ(bench.card->getCertificateList(kSerial, &left.bytes, &left.length), 0);
  EXPECT_EQ(left.length, 1);
  VelqorCertificate record;
  // The deleted certificate cannot be read by its old id, though its file is still there.
  EXPECT_EQ(bench.card->getCertificate(kSerial, first.data(), &record), -205);
}

}  // namespace
}  // namespace card_test
