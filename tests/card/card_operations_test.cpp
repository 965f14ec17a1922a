// A card token's private-key operations, random numbers and settings against the virtual chip:
// signatures checked by OpenSSL over the hash lengths, the commands the host asks for (opened
// with the chip's channel keys), deciphering with its padding rules, GET CHALLENGE lengths,
// renaming, the single-sign-on switch, zeroization and initialisation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "card/CardObjectFiles.h"
#include "card/Pkcs1Type2.h"
#include "card/SsoCacheFile.h"
#include "platform/elevation.h"
#include "tests/card/CardPublicKeys.h"
#include "tests/card/ChipOnFakeReader.h"
#include "tests/card/DeviceInfoBytes.h"
#include "tests/card/OpenSslChecks.h"
#include "tests/card/PlainCommands.h"

namespace card_test {
namespace {

constexpr uint8_t kVerify = 0x20;
constexpr uint8_t kManageEnvironment = 0x22;
constexpr uint8_t kPerformOperation = 0x2A;
constexpr uint8_t kUpdateBinary = 0xD6;
// The password the tests sign, decrypt and validate with; zeroizeKey and initializeToken also
// accept it as the administrator password.
const char* const kPassword = "794013";

// Gives deterministic, non-constant test data: byte i is seed + 7*i truncated to 8 bits, so
// patterned(3, 0x20) gives 20 27 2E, and values wrap past 0xFF. Different seeds keep the hashes
// within a loop distinct.
Bytes patterned(size_t length, uint8_t seed) {
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(seed + 7 * i);
  return out;
}

// Signs and hands the signature back as bytes; the result code in `result`.
Bytes signWith(PKCS11CCIDDeviceInterface& card, const Bytes& id, const Bytes& hash, int* result,
               const std::string& password = kPassword) {
  // out starts as null, so the delete[] below does nothing when sign fails and hands nothing back.
  // The card allocates the signature and the caller frees it. The credential id is passed as
  // exactly 16 bytes, so `id` must hold at least 16.
  unsigned char* out = nullptr;
  int length = 0;
  *result = card.sign(kSerial, id.data(), 16, password, hash.data(), static_cast<int>(hash.size()), &out, &length);
  Bytes signature;
  // Only a zero result makes `out` and `length` meaningful. On any other code the returned bytes
  // stay empty, which suits callers that only need the result code.
  if (*result == 0) signature.assign(out, out + length);
  delete[] out;
  return signature;
}

// Uses the same pattern as signWith for decrypt: a 16-byte id, always kPassword, and the card's
// buffer freed here.
Bytes decryptWith(PKCS11CCIDDeviceInterface& card, const Bytes& id, const Bytes& cipher, int* result) {
  unsigned char* out = nullptr;
  int length = 0;
  *result =
      card.decrypt(kSerial, id.data(), 16, kPassword, cipher.data(), static_cast<int>(cipher.size()), &out, &length);
  Bytes plain;
  if (*result == 0) plain.assign(out, out + length);
  // A failed decrypt must not hand back a buffer; checking it here covers every padding case that
  // ends in an error.
  EXPECT_TRUE(*result == 0 || out == nullptr);
  delete[] out;
  return plain;
}

// A fixture over a chip in the Populated state, whose credentials supply the RSA and EC keys that
// the tests sign and decrypt with.
class PopulatedChip : public ::testing::Test {
 protected:
  PopulatedChip() : bench(chipConfig(ChipState::Populated)) {
    // The process counts as not elevated for the whole test. The destructor gives the platform's
    // own answer back by clearing the override.
    platform::elevation::setOverride(false);
    // list() lets the host find the token before any card call. The credentials below are taken
    // straight from the virtual chip.
    bench.list();
    // A credential named RS256 lands in `rsa` and every other one in `ec`; with several of a kind,
    // the last one wins.
    for (const velqor::chip::ChipCredential& c : bench.chip.credentials()) {
      (c.algorithmName == "RS256" ? rsa : ec) = c;
    }
  }
  ~PopulatedChip() override { platform::elevation::setOverride(std::nullopt); }

  ChipOnFakeReader bench;
  velqor::chip::ChipCredential rsa;
  velqor::chip::ChipCredential ec;
};

// Each key signs one hash of every length. Besides the OpenSSL check, the test reads back the two
// commands the host sends: MANAGE SECURITY ENVIRONMENT with an algorithm reference chosen by hash
// length and key type, then the operation carrying the hash itself.
TEST_F(PopulatedChip, SignaturesVerifyForEveryHashLength) {
  struct Expected {
    size_t hashLength;
    uint8_t rsaReference;
    uint8_t ecReference;
  };
  // The expected algorithm references per hash length, one column per key type. They are taken as
  // the chip expects them and are not derived here.
  const std::vector<Expected> table = {{20, 0x0A, 0x11}, {28, 0x27, 0x25}, {32, 0x28, 0x21},
                                       {48, 0x29, 0x22}, {64, 0x2A, 0x26}};
  std::vector<PlainCommand> commands;
  // Every plain command the host sends from now on is appended to `commands`. The list is cleared
  // per row, so each row sees only its own sign call.
  recordPlainCommands(bench, &commands);
  for (const velqor::chip::ChipCredential* key : {&rsa, &ec}) {
    PublicKey publicKey = publicKeyOf(key->publicKeyInfo);
    ASSERT_TRUE(publicKey);
    for (const Expected& row : table) {
      SCOPED_TRACE(key->algorithmName + " hash " + std::to_string(row.hashLength));
      commands.clear();
      const Bytes hash = patterned(row.hashLength, static_cast<uint8_t>(row.hashLength));
      int result = -1;
      Bytes signature = signWith(*bench.card, key->id, hash, &result);
      ASSERT_EQ(result, 0);
      EXPECT_TRUE(verifies(publicKey.get(), hash, signature));
      const bool isEc = key == &ec;
      // The sizes follow the keys: 64 bytes for the EC key, 2 * ((256 + 7) / 8), and 256 bytes for
      // the RSA key's 2048-bit modulus.
      EXPECT_EQ(signature.size(), isEc ? 64u : 256u);
      std::vector<PlainCommand> environment = withInstruction(commands, kManageEnvironment);
      ASSERT_EQ(environment.size(), 1u);
      EXPECT_EQ(environment[0].p1, 0x81);
      EXPECT_EQ(environment[0].p2, 0xB6);
      const uint8_t reference = isEc ? row.ecReference : row.rsaReference;
      // The data field is tag 91, length 2, the algorithm reference, then the key reference with
      // its top bit set. For keyReference 0x25 that last byte is 0x25 | 0x80 = 0xA5.
      EXPECT_EQ(environment[0].data, (Bytes{0x91, 0x02, reference, static_cast<uint8_t>(key->keyReference | 0x80)}));
      std::vector<PlainCommand> operation = withInstruction(commands, kPerformOperation);
      ASSERT_EQ(operation.size(), 1u);
      EXPECT_EQ(operation[0].data, hash);
      // Le is 256 for both key types, although the EC signature that comes back holds only 64
      // bytes.
      EXPECT_EQ(operation[0].le, 256u);
    }
  }
  // The example of slot 0 with SHA-256: 91 02 28 A5.
  EXPECT_EQ(rsa.keyReference, 0x25);
}

// A fresh bench in its default state generates one key per algorithm name and signs every hash
// length with it. Each signature's length is checked, and OpenSSL verifies it against the public
// key read back through getKeyDetails.
TEST(GeneratedKeys, SignaturesVerifyForEverySizeAndHashLength) {
  ChipOnFakeReader bench;
  bench.list();
  // Six slots: every size but P-256, which the populated chip's key covers.
  for (const char* algorithm : {"RS128", "RS256", "RS384", "RS512", "ES384", "ES521"}) {
    SCOPED_TRACE(algorithm);
    unsigned char* idBytes = nullptr;
    int idLength = 0;
    ASSERT_EQ(bench.card->generateKeyPair(kSerial, "Signing", 3, algorithm, kPassword, nullptr, 0, &idBytes, &idLength),
              0);
    // The id is copied before the card's buffer is freed with delete[].
    const Bytes id(idBytes, idBytes + idLength);
    delete[] idBytes;
    VelqorKeyPair record;
    ASSERT_EQ(bench.card->getKeyDetails(kSerial, id.data(), &record), 0);
    PublicKey publicKey =
        cardPublicKey(Bytes(record.publicKey, record.publicKey + record.publicKeyLength), algorithm);
    ASSERT_TRUE(publicKey);
    const bool ec = algorithm[0] == 'E';
    // This is the expected signature length. For EC it is two coordinates of ceil(bits/8) bytes
    // each, so a 521-bit size gives (521 + 7) / 8 = 66 and 132 bytes. For RSA it is the modulus
    // length, 256 bytes for 2048 bits.
    const size_t longest = ec ? 2 * ((static_cast<size_t>(cardobjects::keySizeForAlgorithm(algorithm)) + 7) / 8)
                              : static_cast<size_t>(cardobjects::keySizeForAlgorithm(algorithm)) / 8;
    for (size_t hashLength : {20u, 28u, 32u, 48u, 64u}) {
      SCOPED_TRACE(hashLength);
      // Adding id[1] to the seed makes each generated key sign different hashes.
      const Bytes hash = patterned(hashLength, static_cast<uint8_t>(hashLength + id[1]));
      int result = -1;
      const Bytes signature = signWith(*bench.card, id, hash, &result);
      ASSERT_EQ(result, 0);
      EXPECT_EQ(signature.size(), longest);
      EXPECT_TRUE(verifies(publicKey.get(), hash, signature));
    }
  }
}

// Keys made on the host with OpenSSL are imported, and each signature is verified with the host's
// own key object. The check therefore does not rest on the public key the card stores.
TEST(ImportedKeys, SignaturesVerifyForEverySizeAndHashLength) {
  ChipOnFakeReader bench;
  bench.list();
  for (const auto& [bits, algorithm] : {std::pair<int, const char*>{1024, "RS128"}, {2048, "RS256"},
                                        {3072, "RS384"}, {4096, "RS512"}}) {
    SCOPED_TRACE(algorithm);
    RsaKey key = rsaKey(bits);
    unsigned char* idBytes = nullptr;
    int idLength = 0;
    ASSERT_EQ(bench.card->importExternalKey(kSerial, &key.components, "Imported", 3, algorithm, kPassword, nullptr, 0,
                                            &idBytes, &idLength, nullptr),
              0);
    const Bytes id(idBytes, idBytes + idLength);
    delete[] idBytes;
    for (size_t hashLength : {20u, 28u, 32u, 48u, 64u}) {
      SCOPED_TRACE(hashLength);
      // The seed is truncated to 8 bits. Every size here is a multiple of 256 (1024 + 20 = 1044,
      // and 1044 mod 256 = 20), so the seed reduces to hashLength.
      const Bytes hash = patterned(hashLength, static_cast<uint8_t>(bits + hashLength));
      int result = -1;
      const Bytes signature = signWith(*bench.card, id, hash, &result);
      ASSERT_EQ(result, 0);
      // An RSA signature is as long as the modulus, bits / 8 bytes: 128 for 1024 bits up to 512
      // for 4096.
      EXPECT_EQ(signature.size(), static_cast<size_t>(bits / 8));
      EXPECT_TRUE(verifies(key.key.get(), hash, signature));
    }
  }
}

// The four table cases must fail on checks the host makes itself, so neither VERIFY nor MANAGE
// SECURITY ENVIRONMENT may reach the chip. The wrong password afterwards shows where the next
// barrier lies.
TEST_F(PopulatedChip, RefusalsBeforeAnyPasswordReachesTheCard) {
  struct Case {
    const char* name;
    Bytes id;
    size_t hashLength;
    int result;
  };
  Bytes unknown = rsa.id;
  unknown[15] ^= 0xFF;  // same key reference, not in the key index
  // Byte 0 of the id is zeroed, which is the case the table calls key reference 0.
  Bytes zeroReference = rsa.id;
  zeroReference[0] = 0;
  // An id the host cannot use gives -200. A hash length with no algorithm reference gives 5: 33
  // fails for RSA and 31 for EC, since neither is among 20, 28, 32, 48 and 64.
  const std::vector<Case> cases = {
      {"a credential id the key index does not hold", unknown, 32, -200},
      {"key reference 0", zeroReference, 32, -200},
      {"a hash length without an algorithm reference", rsa.id, 33, 5},
      {"a hash of 31 bytes", ec.id, 31, 5},
  };
  std::vector<PlainCommand> commands;
  recordPlainCommands(bench, &commands);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands.clear();
    int result = 0;
    signWith(*bench.card, c.id, Bytes(c.hashLength, 0x5A), &result);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(withInstruction(commands, kVerify).empty());
    EXPECT_TRUE(withInstruction(commands, kManageEnvironment).empty());
  }
  commands.clear();
  int result = 0;
  // A wrong password costs exactly one VERIFY, and the failure stops the sign before the security
  // environment is set.
  signWith(*bench.card, rsa.id, Bytes(32, 1), &result, "000000");
  EXPECT_EQ(result, -202);
  EXPECT_EQ(withInstruction(commands, kVerify).size(), 1u);
  EXPECT_TRUE(withInstruction(commands, kManageEnvironment).empty());
  EXPECT_TRUE(bench.log.contains("CCID sign: verifyPin failed"));
}

// With single sign-on on, an empty password stands for the cached one. Signing fails until a real
// password has been given once, then works for either key until the window runs out.
TEST_F(PopulatedChip, SigningWithAnEmptyPasswordUsesSingleSignOn) {
  ASSERT_EQ(bench.card->setSingleSignOn(kSerial, 1), 0);
  int result = 0;
  signWith(*bench.card, rsa.id, Bytes(32, 1), &result, "");
  EXPECT_EQ(result, -202);  // nothing cached yet
  signWith(*bench.card, rsa.id, Bytes(32, 1), &result);
  EXPECT_EQ(result, 0);
  signWith(*bench.card, ec.id, Bytes(32, 2), &result, "");
  EXPECT_EQ(result, 0);
  // 1,801,000 ms is 1801 s, past the 1800 s window, so the next empty password returns 49 instead
  // of a signature.
  bench.clockMs += 1801000;
  signWith(*bench.card, ec.id, Bytes(32, 2), &result, "");
  EXPECT_EQ(result, 49);
  EXPECT_TRUE(bench.log.contains("CCID sign: SSO cache expired, re-authentication required"));
}

// The RSA key must decrypt what OpenSSL encrypts with PKCS#1 v1.5 padding. 245 is the longest
// message a 256-byte block can carry next to the 11 bytes of padding overhead.
TEST_F(PopulatedChip, DecryptsOpenSslCiphertexts) {
  PublicKey publicKey = publicKeyOf(rsa.publicKeyInfo);
  for (size_t length : {1u, 32u, 245u}) {
    SCOPED_TRACE(length);
    const Bytes message = patterned(length, 3);
    const Bytes cipher = rsaEncrypt(publicKey.get(), message, RSA_PKCS1_PADDING);
    // Each ciphertext is one full 256-byte modulus, whatever the message length.
    ASSERT_EQ(cipher.size(), 256u);
    int result = -1;
    EXPECT_EQ(decryptWith(*bench.card, rsa.id, cipher, &result), message);
    EXPECT_EQ(result, 0);
  }
  EXPECT_TRUE(bench.log.contains("CCID decrypt: stripped PKCS#1 v1.5 padding, plainLen=245"));
}

// Raw blocks are encrypted without padding, so the card sees exactly the layout built here. The
// cases show it accepts only 00 02, at least eight nonzero padding bytes and a 00 separator, and
// answers -108 otherwise.
TEST_F(PopulatedChip, DecipheredBlocksMustCarryGoodPadding) {
  struct Case {
    const char* name;
    std::function<Bytes()> block;
    int result;
    Bytes plain;
  };
  // typeTwo builds 00 02, `padding` bytes of 0x9C, the 00 separator and the message. Each case
  // sizes it to 256 bytes, for example 2 + 250 + 1 + 3.
  auto typeTwo = [](size_t padding, const Bytes& message) {
    Bytes block = {0x00, 0x02};
    block.insert(block.end(), padding, 0x9C);
    block.push_back(0x00);
    block.insert(block.end(), message.begin(), message.end());
    return block;
  };
  // Seven padding bytes put the separator at index 9 (2 + 7 + 1 + 246 = 256), one byte short of
  // the minimum.
  const std::vector<Case> cases = {
      {"250 padding bytes and 3 message bytes", [&] { return typeTwo(250, {1, 2, 3}); }, 0, {1, 2, 3}},
      {"eight padding bytes and an empty message", [&] { return typeTwo(253, {}); }, 0, {}},
      {"seven padding bytes: 00 at index 9", [&] { return typeTwo(7, patterned(246, 1)); }, -108, {}},
      {"no separator",
       [&] {
         Bytes block = typeTwo(253, {});
         // Replacing the final 00 with 0x11 leaves only nonzero bytes after 00 02, so the block
         // has no separator.
         block.back() = 0x11;
         return block;
       },
       -108, {}},
      {"type 1 block",
       [&] {
         Bytes block = typeTwo(250, {1, 2, 3});
         // This is the same layout with 01 as the block type.
         block[1] = 0x01;
         return block;
       },
       -108, {}},
  };
  PublicKey publicKey = publicKeyOf(rsa.publicKeyInfo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block = c.block();
    ASSERT_EQ(block.size(), 256u);
    const Bytes cipher = rsaEncrypt(publicKey.get(), block, RSA_NO_PADDING);
    ASSERT_EQ(cipher.size(), 256u);
    int result = -1;
    EXPECT_EQ(decryptWith(*bench.card, rsa.id, cipher, &result), c.plain);
    EXPECT_EQ(result, c.result);
  }
  EXPECT_TRUE(bench.log.contains("CCID decrypt: invalid PKCS#1 v1.5 padding"));
  // The commands: MSE 41 B8 with 83 01 25, DECIPHER with the ciphertext as it is and Le 512.
  std::vector<PlainCommand> commands;
  // Recording starts only after the padding cases, so the lists below hold this one decrypt's
  // commands.
  recordPlainCommands(bench, &commands);
  const Bytes cipher = rsaEncrypt(publicKey.get(), {7}, RSA_PKCS1_PADDING);
  int result = -1;
  decryptWith(*bench.card, rsa.id, cipher, &result);
  std::vector<PlainCommand> environment = withInstruction(commands, kManageEnvironment);
  ASSERT_EQ(environment.size(), 1u);
  EXPECT_EQ(environment[0].p1, 0x41);
  EXPECT_EQ(environment[0].p2, 0xB8);
  EXPECT_EQ(environment[0].data, (Bytes{0x83, 0x01, 0x25}));
  std::vector<PlainCommand> operation = withInstruction(commands, kPerformOperation);
  ASSERT_EQ(operation.size(), 1u);
  EXPECT_EQ(operation[0].p1, 0x80);
  EXPECT_EQ(operation[0].p2, 0x86);
  EXPECT_EQ(operation[0].data, cipher);
  // The deciphering command asks for Le 512, more than the 256-byte block it sends.
  EXPECT_EQ(operation[0].le, 512u);
}

// unpadType2 checks a block against an expected length and, on success, gives the offset where the
// message starts. On failure it must set the offset to 0.
TEST(Pkcs1TypeTwo, PaddingTable) {
  // The filler 0x5C is nonzero, so the separator is the only 00 after the header. An index past
  // the end, such as 999, leaves the block without one.
  auto block = [](size_t length, size_t separator) {
    Bytes b(length, 0x5C);
    b[0] = 0x00;
    b[1] = 0x02;
    if (separator < length) b[separator] = 0x00;
    return b;
  };
  struct Case {
    const char* name;
    Bytes block;
    size_t expectedLength;
    bool good;
    size_t offset;
  };
  Bytes leadingOne = block(256, 100);
  leadingOne[0] = 0x01;
  // Index 10 leaves eight padding bytes, indices 2 to 9, and the message starts at 11. Index 9
  // leaves seven and fails. A separator at 255 gives offset 256, an empty message. A 100-byte
  // block fails against the expected 256.
  const std::vector<Case> cases = {
      {"separator at index 10", block(256, 10), 256, true, 11},
      {"separator at index 252", block(256, 252), 256, true, 253},
      {"separator last", block(256, 255), 256, true, 256},
      {"separator at index 9", block(256, 9), 256, false, 0},
      {"separator at index 2", block(256, 2), 256, false, 0},
      {"no separator", block(256, 999), 256, false, 0},
      {"first byte 01", leadingOne, 256, false, 0},
      {"another length than the modulus", block(100, 20), 256, false, 0},
      {"a 1024-bit block", block(128, 20), 128, true, 21},
      {"shorter than the smallest padding", block(10, 999), 10, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 77 is a value no case expects, so every case proves the offset is written, 0 included.
    size_t offset = 77;
    EXPECT_EQ(pkcs1::unpadType2(c.block.data(), c.block.size(), c.expectedLength, &offset), c.good);
    EXPECT_EQ(offset, c.offset);
  }
}

// Lengths 1 to 1024 succeed and 1025 gives -108. Zero, a negative length or 2049 is refused with
// -200, as is a null buffer.
TEST_F(PopulatedChip, RandomNumbersOfTheAskedLength) {
  struct Case {
    int length;
    int result;
  };
  const std::vector<Case> cases = {{1, 0}, {16, 0}, {255, 0}, {256, 0}, {1024, 0}, {1025, -108}, {0, -200},
                                   {-4, -200}, {2049, -200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The buffer is longer than any length and prefilled with 0xEE, so a write past `length` shows
    // as a changed byte.
    Bytes buffer(2100, 0xEE);
    EXPECT_EQ(bench.card->generateRamdomNumber(kSerial, c.length, buffer.data()), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(std::all_of(buffer.begin() + c.length, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
      // A single random byte equals 0xEE one time in 256. Only from 16 bytes on is an all-0xEE
      // result too unlikely to be chance.
      if (c.length >= 16) {
        EXPECT_FALSE(std::all_of(buffer.begin(), buffer.begin() + c.length, [](uint8_t b) { return b == 0xEE; }));
      }
    }
  }
  EXPECT_EQ(bench.card->generateRamdomNumber(kSerial, 8, nullptr), -200);
}

// A name over 64 bytes is refused before any command is sent. An accepted name is written to the
// DeviceInfo file and read back through getDeviceInfo.
TEST(CardSettings, RenamingTakesUpTo64Bytes) {
  ChipOnFakeReader bench(chipConfig(ChipState::Provisioned));  // user password never changed
  bench.list();
  // pcsc.sent records every command passed to the reader, so an unchanged size means the check
  // happened on the host.
  const size_t sent = bench.pcsc.sent.size();
  EXPECT_EQ(bench.card->setTokenName(kSerial, std::string(65, 'B')), -200);
  EXPECT_EQ(bench.pcsc.sent.size(), sent);
  EXPECT_TRUE(bench.log.contains("CCID setTokenName: token name too long"));
  EXPECT_EQ(bench.card->setTokenName(kSerial, std::string(64, 'A')), 0);
  EXPECT_EQ(bench.card->getDeviceInfo(kSerial)->tokenName, std::string(64, 'A'));
  EXPECT_EQ(infoByte(bench, 65), 0);
  EXPECT_EQ(bench.card->setTokenName(kSerial, "Short"), 0);
  EXPECT_EQ(bench.card->getDeviceInfo(kSerial)->tokenName, "Short");
  EXPECT_EQ(infoByte(bench, 6), 0);  // the longer name's rest is gone
  EXPECT_EQ(infoByte(bench, 64), 0);
}

// This is not a fixture test, so it sets and clears the elevation override itself. Mode 2 is
// stored as given in byte 119, and a password check then writes the cache file and a nonzero
// reference time in bytes 108 to 115.
TEST(CardSettings, SingleSignOnSwitch) {
  platform::elevation::setOverride(false);
  ChipOnFakeReader bench(chipConfig(ChipState::Provisioned));
  bench.list();
  EXPECT_EQ(bench.card->setSingleSignOn(kSerial, 2), 0);
  EXPECT_EQ(infoByte(bench, 119), 2);
  ASSERT_EQ(bench.card->validateTokenPassword(kSerial, kPassword, 0), 0);
  ASSERT_TRUE(std::ifstream(ssocache::path(kSerial)).good());
  // fileContent reads the chip's copy directly, not the host's view of DeviceInfo.
  const Bytes image = *bench.chip.fileContent(kDeviceInfoFile);
  const Bytes reference(image.begin() + 108, image.begin() + 116);
  EXPECT_NE(reference, Bytes(8, 0));
  platform::elevation::setOverride(true);  // switching off deletes the file also when elevated
  EXPECT_EQ(bench.card->setSingleSignOn(kSerial, 0), 0);
  EXPECT_FALSE(std::ifstream(ssocache::path(kSerial)).good());
  EXPECT_EQ(infoByte(bench, 119), 0);
  // Switching off clears the mode byte and all eight reference-time bytes.
  for (size_t i = 108; i < 116; ++i) EXPECT_EQ(infoByte(bench, i), 0);
  platform::elevation::setOverride(std::nullopt);
}

// Zeroization needs the administrator password. A wrong one raises the failure count in byte 375
// to 1. The right one resets it, wipes both index files and removes the keys at references 0x25
// and 0x26.
TEST_F(PopulatedChip, ZeroizationForgetsEveryKeyAndCertificate) {
  EXPECT_EQ(bench.card->zeroizeKey(kSerial, "wrong-admin"), -202);
  EXPECT_EQ(infoByte(bench, 375), 1);
  EXPECT_TRUE(bench.log.contains("CCID zeroizeKey: validateSOPassword failed"));

  EXPECT_EQ(bench.card->zeroizeKey(kSerial, kPassword), 0);
  EXPECT_EQ(infoByte(bench, 375), 0);
  // Only the leading 2780 bytes of file 0xE000 and 1788 bytes of 0xE001 are checked for zeros.
  const Bytes certIndex = *bench.chip.fileContent(0xE000);
  const Bytes keyIndex = *bench.chip.fileContent(0xE001);
  EXPECT_TRUE(std::all_of(certIndex.begin(), certIndex.begin() + 2780, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(keyIndex.begin(), keyIndex.begin() + 1788, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(bench.chip.keyPublicKeyInfo(0x25).empty());
  EXPECT_TRUE(bench.chip.keyPublicKeyInfo(0x26).empty());
  // A credential id a caller kept no longer signs, and no password is sent for it.
  const int verifies = bench.chip.commandCount(kVerify);
  int result = 0;
  signWith(*bench.card, rsa.id, Bytes(32, 1), &result);
  EXPECT_EQ(result, -200);
  EXPECT_EQ(bench.chip.commandCount(kVerify), verifies);
}

// Everything changed first must return to delivered values after initializeToken with the
// administrator password: the user password, the name, single sign-on with its cache file, and
// byte 117.
TEST_F(PopulatedChip, InitialisationBringsBackTheDeliveredState) {
  ASSERT_EQ(bench.card->changeTokenPin(kSerial, kPassword, "13572468"), 0);
  ASSERT_EQ(bench.card->setTokenName(kSerial, "Mine"), 0);
  ASSERT_EQ(bench.card->setSingleSignOn(kSerial, 1), 0);
  ASSERT_EQ(bench.card->validateTokenPassword(kSerial, "13572468", 0), 0);
  ASSERT_TRUE(std::ifstream(ssocache::path(kSerial)).good());
  // Byte 117 is set by hand, as changeSOPassword does when the administrator password changes.
  setInfoBytes(bench, {{117, 1}});

  EXPECT_EQ(bench.card->initializeToken(kSerial, "wrong-admin"), -202);
  EXPECT_EQ(bench.card->initializeToken(kSerial, kPassword), 0);
  DeviceInfo* info = bench.card->getDeviceInfo(kSerial);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->tokenName, "VelqorKey");
  EXPECT_EQ(info->info215, 0u);
  EXPECT_EQ(info->info60, 0u);
  // The tries go back to 8, the full count the pins tests start from.
  EXPECT_EQ(info->userPasswordRetries, 8u);
  EXPECT_EQ(info->singleSignOn, 0u);
  EXPECT_FALSE(std::ifstream(ssocache::path(kSerial)).good());
  EXPECT_TRUE(bench.chip.keyPublicKeyInfo(0x25).empty());
  // The default user password is back, and object operations wait for its change.
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, "13572468", 0), -202);
  EXPECT_EQ(bench.card->validateTokenPassword(kSerial, kPassword, 0), 0);
  int result = 0;
  signWith(*bench.card, rsa.id, Bytes(32, 1), &result);
  // Object operations return -209 while the user password is still the default one, even though
  // the key is gone. Only after the change does the missing key show as -200.
  EXPECT_EQ(result, -209);
  EXPECT_EQ(bench.card->changeTokenPin(kSerial, kPassword, "24682468"), 0);
  signWith(*bench.card, rsa.id, Bytes(32, 1), &result, "24682468");
  EXPECT_EQ(result, -200);  // the key is gone
}

}  // namespace
}  // namespace card_test
