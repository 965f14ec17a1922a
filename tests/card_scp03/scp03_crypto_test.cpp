/*
 * Checks the SCP03 helpers against a fixed example session and against OpenSSL, using constant
 * challenges and a MAC key. The expected hex strings pin each step: the session MAC key
 * derivation, the host and card cryptograms, and the external-authenticate command built from
 * them. Other tests lay out the derivation input block and the key check value by hand, compute
 * them with OpenSSL's CMAC and AES-ECB, and compare the results with the project's output. The PUT
 * KEY test checks where each 23-byte key component lands in the command. The last test checks that
 * inputs of the wrong length give empty output or a refusal.
 */
#include "card/Scp03Crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

using scp03::Bytes;

// Reads two characters at a time with std::stoi in base 16. A trailing odd digit is dropped ("0A1"
// gives {0x0A}), and a pair that is not hex throws, so every literal here has an even length.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Takes the left side by value, so the copy is appended to and returned; the derivation tests use
// this to assemble input blocks, and the cryptogram test uses it to make an over-long value.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Emits upper-case digits, high nibble first (0xA3 gives "A3"), so results compare directly
// against the expected strings.
std::string toHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// OpenSSL's AES-CMAC, independent of the project's own.
Bytes opensslCmac(const Bytes& key, const Bytes& message) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-128-CBC";
  // The cipher name selects AES-128 as CMAC's block cipher; a buffer size of 0 lets OpenSSL take
  // the string's own length.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
  Bytes tag(16);
  size_t length = 0;
  // Each call runs only if the one before returned 1; any failure yields an empty vector, which
  // then fails the comparison instead of matching.
  const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
                  EVP_MAC_final(ctx, tag.data(), &length, tag.size()) == 1;
  // Both the context and the fetched MAC are freed whether or not the computation succeeded.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok ? tag : Bytes{};
}

// The GlobalPlatform example session.
const Bytes kMacKey = fromHex("404142434445464748494A4B4C4D4E4F");
const Bytes kHostChallenge = fromHex("0001020304050607");
const Bytes kCardChallenge = fromHex("1011121314151617");
// The host challenge followed by the card challenge, 8 + 8 = 16 bytes; the derivation tests MAC
// this after their fixed header.
const Bytes kContext = fromHex("00010203040506071011121314151617");

// One session traced end to end. The session key is derived from the static key, and both
// cryptograms are computed from the session key. buildExternalAuthenticate is handed the static
// key, and its output carries the host cryptogram C28A6A8B99435E37 right after a five-byte header.
TEST(Scp03Crypto, GlobalPlatformExampleSession) {
  const Bytes sessionMac = scp03::deriveSessionMac(kMacKey, kHostChallenge, kCardChallenge);
  EXPECT_EQ(toHex(sessionMac), "A2E96754F593E7E80E695BEC50A24283");
  EXPECT_EQ(toHex(scp03::computeHostCryptogram(sessionMac, kHostChallenge, kCardChallenge)), "C28A6A8B99435E37");
  EXPECT_EQ(toHex(scp03::computeCardCryptogram(sessionMac, kHostChallenge, kCardChallenge)), "A330F60B35761CBF");
  EXPECT_EQ(toHex(scp03::buildExternalAuthenticate(kHostChallenge, kCardChallenge, kMacKey)),
            "8482000010C28A6A8B99435E37EF7C4BFEA794D7D8");
}

TEST(Scp03Crypto, KeyComponentOfTheExample) {
  EXPECT_EQ(toHex(scp03::buildKeyComponent(fromHex("00112233445566778899AABBCCDDEEFF"), kMacKey)),
            "8811104533BFD23699FC7C142D20BB1A4A191F033544E0");
}

// The derivation's input block, laid out by hand and MACed by OpenSSL: the length field carries
// the output length in bits (00 80 for 16 bytes, 00 40 for 8).
TEST(Scp03Crypto, DeriveDataLayoutMatchesOpenSslCmac) {
  struct Case {
    uint8_t constant;
    size_t length;
    const char* lengthBytes;
  };
  // The output length field is the length in bits: 16 bytes give 0x0080, 8 give 0x0040, and 5 give
  // 40 = 0x0028.
  for (const Case& c : {Case{0x06, 16, "0080"}, Case{0x01, 8, "0040"}, Case{0x00, 8, "0040"}, Case{0x04, 5, "0028"}}) {
    // Eleven zero bytes, the constant, a zero byte, two length bytes, a 01 byte and the 16-byte
    // context: 11 + 1 + 1 + 2 + 1 + 16 = 32, as the assert requires.
    const Bytes input = fromHex("0000000000000000000000") + Bytes{c.constant, 0x00} + fromHex(c.lengthBytes) +
                        Bytes{0x01} + kContext;
    ASSERT_EQ(input.size(), 32u);
    Bytes expected = opensslCmac(kMacKey, input);
    // Only the first c.length bytes of the 16-byte tag are expected, so the 5-byte case keeps just
    // the first five.
    expected.resize(c.length);
    EXPECT_EQ(toHex(scp03::scp03DeriveData(c.constant, kContext, kMacKey, c.length)), toHex(expected))
        << int(c.constant) << "/" << c.length;
  }
}

// Verification recomputes the cryptogram from the static key and challenges. The checks below flip
// the low bit of each of the 8 bytes in turn, then try wrong lengths, then a changed key or host
// challenge; each must be refused.
TEST(Scp03Crypto, CardCryptogramIsCheckedByteForByte) {
  const Bytes good = fromHex("A330F60B35761CBF");
  EXPECT_TRUE(scp03::verifyCardCryptogram(kMacKey, kHostChallenge, kCardChallenge, good));
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(scp03::verifyCardCryptogram(kMacKey, kHostChallenge, kCardChallenge, bad)) << i;
  }
  // Lengths 0, 7 and 9 around the correct 8.
  const std::vector<Bytes> badLengths = {Bytes{}, Bytes(good.begin(), good.end() - 1), good + Bytes{0x00}};
  for (const Bytes& bad : badLengths) {
    EXPECT_FALSE(scp03::verifyCardCryptogram(kMacKey, kHostChallenge, kCardChallenge, bad)) << toHex(bad);
  }
  // The same cryptogram under another key set, or for other challenges, is refused.
  EXPECT_FALSE(scp03::verifyCardCryptogram(fromHex("404142434445464748494A4B4C4D4E40"), kHostChallenge,
                                           kCardChallenge, good));
  // Only the last byte of the host challenge differs from kHostChallenge.
  EXPECT_FALSE(scp03::verifyCardCryptogram(kMacKey, fromHex("0001020304050606"), kCardChallenge, good));
}

TEST(Scp03Crypto, KeyCheckValueIsUnderTheKeyItself) {
  const Bytes key = fromHex("00112233445566778899AABBCCDDEEFF");
  const Bytes component = scp03::buildKeyComponent(key, kMacKey);
  ASSERT_EQ(component.size(), 23u);
  // Byte 19 holds 3, the length of the check value that fills bytes 20 to 22 of the 23.
  EXPECT_EQ(component[19], 0x03);
  // Sixteen 01 bytes under the key, by OpenSSL: AES-128-ECB of one block.
  Bytes block(16, 0x01), encrypted(32);
  int length = 0, finalLength = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  // Padding is off, so one 16-byte block goes in and exactly one comes out.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, encrypted.data(), &length, block.data(), int(block.size())), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, encrypted.data() + length, &finalLength), 1);
  EVP_CIPHER_CTX_free(ctx);
  // The check value is the first three bytes of the clear key's encryption of sixteen 01 bytes,
  // not an encryption under the wrapping key.
  EXPECT_EQ(toHex(Bytes(component.begin() + 20, component.end())), toHex(Bytes(encrypted.begin(), encrypted.begin() + 3)));
}

// The command is a 6-byte header, three components at offsets 6, 29 and 52, and one closing byte:
// 6 + 3 × 23 + 1 = 76.
TEST(Scp03Crypto, PutKeyCarriesTheThreeComponentsInOrder) {
  const Bytes enc = fromHex("00112233445566778899AABBCCDDEEFF");
  const Bytes mac = fromHex("102132435465768798A9BACBDCEDFE0F");
  const Bytes dek = fromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  const Bytes command = scp03::buildPutKey(0x01, 0x01, 0x00, enc, mac, dek, kMacKey);
  ASSERT_EQ(command.size(), 76u);
  // 0x46 = 70 is the version byte plus 3 × 23 component bytes; the first argument is the sixth
  // header byte.
  EXPECT_EQ(toHex(Bytes(command.begin(), command.begin() + 6)), "80D800814601");
  EXPECT_EQ(Bytes(command.begin() + 6, command.begin() + 29), scp03::buildKeyComponent(enc, kMacKey));
  EXPECT_EQ(Bytes(command.begin() + 29, command.begin() + 52), scp03::buildKeyComponent(mac, kMacKey));
  EXPECT_EQ(Bytes(command.begin() + 52, command.begin() + 75), scp03::buildKeyComponent(dek, kMacKey));
  EXPECT_EQ(command.back(), 0x00);
  // Other versions and identifiers land in the header as they are, the identifier with bit 8.
  const Bytes other = scp03::buildPutKey(0x30, 0x02, 0x20, enc, mac, dek, kMacKey);
  // The third argument goes to byte 2 unchanged (0x20). The identifier 0x02 comes out as 0x82 in
  // byte 3.
  EXPECT_EQ(toHex(Bytes(other.begin(), other.begin() + 6)), "80D820824630");
}

// Inputs of the wrong length give nothing to send.
TEST(Scp03Crypto, WrongLengthsAreRefused) {
  // 15 and 17 bytes bracket the 16-byte key; 7 and 9 bracket the 8-byte challenge.
  const Bytes key15(15, 0x11), key17(17, 0x11), challenge7(7, 0x22), challenge9(9, 0x22);
  const Bytes key = kMacKey;
  EXPECT_TRUE(scp03::scp03DeriveData(0x06, kContext, key15, 16).empty());
  EXPECT_TRUE(scp03::scp03DeriveData(0x06, Bytes(15, 0), key, 16).empty());
  // Output lengths 0 and 17 are refused, while 5, 8 and 16 work in the layout test.
  EXPECT_TRUE(scp03::scp03DeriveData(0x06, kContext, key, 0).empty());
  EXPECT_TRUE(scp03::scp03DeriveData(0x06, kContext, key, 17).empty());
  EXPECT_TRUE(scp03::deriveSessionMac(key, challenge7, kCardChallenge).empty());
  EXPECT_TRUE(scp03::deriveSessionMac(key, kHostChallenge, challenge9).empty());
  EXPECT_TRUE(scp03::computeHostCryptogram(key15, kHostChallenge, kCardChallenge).empty());
  EXPECT_TRUE(scp03::buildExternalAuthenticate(kHostChallenge, kCardChallenge, key17).empty());
  EXPECT_TRUE(scp03::buildExternalAuthenticate(challenge7, kCardChallenge, key).empty());
  EXPECT_TRUE(scp03::buildKeyComponent(key15, key).empty());
  EXPECT_TRUE(scp03::buildKeyComponent(key, key17).empty());
  EXPECT_TRUE(scp03::buildPutKey(1, 1, 0, key, key15, key, key).empty());
  EXPECT_TRUE(scp03::buildPutKey(1, 1, 0, key, key, key, Bytes{}).empty());
  // The cryptogram that verifies in the test above is refused here only because the key has 15
  // bytes.
  EXPECT_FALSE(scp03::verifyCardCryptogram(key15, kHostChallenge, kCardChallenge, fromHex("A330F60B35761CBF")));
}

}  // namespace
