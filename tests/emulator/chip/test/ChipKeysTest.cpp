// PINs, key objects and the private-key operations of the chip, checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "tests/emulator/chip/test/ChipHost.h"

namespace velqor::chip::test {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The chip is configured with these passwords, and the tests send their pinHash.
const std::string kUserPassword = "user-pass";
const std::string kAdminPassword = "admin-pass";

// VERIFY data is the first 16 of the 32 SHA-256 bytes of the password.
Bytes pinHash(const std::string& password) {
  Bytes digest = crypto::sha256(Bytes(password.begin(), password.end()));
  digest.resize(16);
  return digest;
}

ChipConfig chipConfig(ChipState state = ChipState::Ready) {
  ChipConfig config;
  config.chipSerial = {'K', 'E', 'Y', 'S'};
  config.tokenSerial = "VKKEYS01";
  config.state = state;
  config.paceKey = hex("00112233445566778899AABBCCDDEEFF");
  config.userPassword = kUserPassword;
  config.adminPassword = kAdminPassword;
  config.pinRetryLimit = 10;
  return config;
}

// open() runs PACE again on the same chip to give a new channel; its ASSERT ends only open(), not
// the test.
struct Fixture {
  explicit Fixture(ChipState state = ChipState::Ready) : chip(chipConfig(state)), host(chip) { open(); }
  void open() {
    std::string failure;
    ASSERT_TRUE(host.pace(*chipConfig().paceKey, &failure)) << failure;
  }
  // P2 names the PIN: 2 for the user's and 1 for the administrator's in these tests.
  ChipHost::Result verify(uint8_t reference, const std::string& password) {
    return host.transmit(0x0C, 0x20, 0x00, reference, pinHash(password), 0);
  }
  ChipHost::Result run(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, uint16_t le = 0) {
    return host.transmit(cla, ins, p1, p2, data, le);
  }
  VirtualChip chip;
  ChipHost host;
};

// The result holds null when the DER does not parse, which callers check with ASSERT_TRUE.
Pkey publicKeyOf(const Bytes& der) {
  const unsigned char* in = der.data();
  return Pkey(d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size())), EVP_PKEY_free);
}

// The hash length picks the digest for the RSA DigestInfo; 32 and any unlisted length fall to
// SHA-256.
const EVP_MD* digestOfLength(size_t length) {
  switch (length) {
    case 20: return EVP_sha1();
    case 28: return EVP_sha224();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: return EVP_sha256();
  }
}

// RSA: PKCS #1 v1.5 with the DigestInfo of the hash; EC: raw r || s turned into DER first.
bool verifies(EVP_PKEY* key, const Bytes& hash, const Bytes& signature) {
  // For EC the raw signature is split into equal halves as r and s, so a 64-byte P-256 signature
  // gives two 32-byte numbers.
  Bytes der = signature;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    const int half = static_cast<int>(signature.size() / 2);
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), half, nullptr), BN_bin2bn(signature.data() + half, half, nullptr));
    unsigned char* out = nullptr;
    int length = i2d_ECDSA_SIG(sig, &out);
    der.assign(out, out + length);
    OPENSSL_free(out);
    ECDSA_SIG_free(sig);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1;
  // RSA needs both the padding and the digest so that OpenSSL checks the DigestInfo around the
  // bare hash.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, digestOfLength(hash.size())) == 1;
  }
  ok = ok && EVP_PKEY_verify(ctx, der.data(), der.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Serialises a named curve as 0C followed by fields with two-byte big-endian lengths: p, a, b, the
// uncompressed generator, the order, a literal 00 01, then a field of 5A bytes. For P-256 every
// number is 32 bytes, so a's value runs from byte 37 to byte 68.
Bytes curveRecord(int nid) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
  // The field size is rounded up to whole bytes: 256 bits give 32 bytes, and 521 bits give 66.
  const size_t length = static_cast<size_t>((EC_GROUP_get_degree(group) + 7) / 8);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
  EC_GROUP_get_curve(group, p, a, b, nullptr);
  Bytes record = {0x0C};
  auto field = [&](const Bytes& value) {
    record.push_back(static_cast<uint8_t>(value.size() >> 8));
    record.push_back(static_cast<uint8_t>(value.size()));
    record.insert(record.end(), value.begin(), value.end());
  };
  auto number = [&](const BIGNUM* value) {
    Bytes out(length);
    BN_bn2binpad(value, out.data(), static_cast<int>(length));
    return out;
  };
  Bytes g(2 * length + 1);
  EC_POINT_point2oct(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_UNCOMPRESSED, g.data(), g.size(), nullptr);
  field(number(p));
  field(number(a));
  field(number(b));
  field(g);
  field(number(EC_GROUP_get0_order(group)));
  record.insert(record.end(), {0x00, 0x01});
  field(Bytes(length, 0x5A));
  BN_free(p);
  BN_free(a);
  BN_free(b);
  EC_GROUP_free(group);
  return record;
}

// Builds eleven bytes: the reference ORed with the security bits, the key type, the size in bits
// big-endian, and fixed trailing bytes; the 10-byte case in Refusals is turned down.
Bytes createData(uint8_t reference, uint8_t security, uint8_t type, uint16_t bits) {
  return {static_cast<uint8_t>(reference | security), type, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits),
          2, 2, 2, 2, 2, 2, 0};
}

// Tries count down from the chip's limit of 10. A wrong PIN leaves 9 (63C9) and a right one
// restores 10; after nine more wrong ones, the tenth wrong answer is already 6983, which then
// refuses even the right PIN.
TEST(ChipPins, VerifyCountsTriesAndBlocksAtTheChipsOwnLimit) {
  Fixture f;
  EXPECT_EQ(f.verify(2, "wrong").inner, 0x63C9);
  EXPECT_EQ(f.chip.pinTriesLeft(2), 9);
  EXPECT_TRUE(f.chip.channelOpen()) << "a wrong PIN is an answer under SM, not an SM failure";
  EXPECT_EQ(f.verify(2, kUserPassword).inner, 0x9000);
  EXPECT_EQ(f.chip.pinTriesLeft(2), 10);
  EXPECT_TRUE(f.chip.pinVerified(2));
  EXPECT_EQ(f.run(0x0C, 0x20, 0x00, 0x02, {}).inner, 0x9000) << "status query of a verified PIN";
  for (int i = 0; i < 9; ++i) f.verify(2, "wrong");
  EXPECT_EQ(f.verify(2, "wrong").inner, 0x6983);
  EXPECT_EQ(f.verify(2, kUserPassword).inner, 0x6983);
  EXPECT_EQ(f.verify(1, kAdminPassword).inner, 0x9000) << "the administrator PIN counts on its own";
  // Reference 7 is refused, and so is data that is not 16 bytes long.
  EXPECT_EQ(f.verify(7, kAdminPassword).inner, 0x6A88);
  EXPECT_EQ(f.run(0x0C, 0x20, 0x00, 0x02, Bytes(8, 1)).inner, 0x6700);
}

// A new PACE run clears the verified state, and a VERIFY sent without secure messaging gets a bare
// status rather than an SM answer.
TEST(ChipPins, VerifiedStateLastsOneChannel) {
  Fixture f;
  ASSERT_EQ(f.verify(2, kUserPassword).inner, 0x9000);
  f.open();
  EXPECT_FALSE(f.chip.pinVerified(2));
  // The header is 00 20 00 02 with Lc 10, for the 16-byte hash appended below.
  Bytes plainVerify = hex("0020000210");
  Bytes reference = pinHash(kUserPassword);
  plainVerify.insert(plainVerify.end(), reference.begin(), reference.end());
  EXPECT_EQ(toHex(f.chip.process(plainVerify)), "6982") << "plain VERIFY";
}

// With P1 01 only new data is sent, and the PIN must be verified first; with P1 00 the old and new
// data are sent (32 bytes), and the old half is checked against the PIN named by P2.
TEST(ChipPins, ChangeNeedsTheVerifiedPin) {
  Fixture f;
  EXPECT_EQ(f.run(0x0C, 0x24, 0x01, 0x82, pinHash("new-pass")).inner, 0x6982);
  ASSERT_EQ(f.verify(2, kUserPassword).inner, 0x9000);
  EXPECT_EQ(f.run(0x0C, 0x24, 0x01, 0x82, pinHash("new-pass")).inner, 0x9000);
  // The old password now counts as a wrong PIN, so one try is used.
  EXPECT_EQ(f.verify(2, kUserPassword).inner, 0x63C9);
  EXPECT_EQ(f.verify(2, "new-pass").inner, 0x9000);
  Bytes both = pinHash("new-pass");
  Bytes next = pinHash("third");
  both.insert(both.end(), next.begin(), next.end());
  EXPECT_EQ(f.run(0x0C, 0x24, 0x00, 0x01, both).inner, 0x63C9) << "old and new data: the old one is checked";
}

TEST(ChipPins, ProvisionedPinsHoldTheInitialReferenceData) {
  ChipConfig config = chipConfig(ChipState::Provisioned);
  // Without a user password, the provisioned chip holds initial reference data that the fixed
  // value below matches.
  config.userPassword.reset();
  VirtualChip chip(config);
  ChipHost host(chip);
  ASSERT_TRUE(host.pace(*config.paceKey));
  EXPECT_EQ(host.transmit(0x0C, 0x20, 0x00, 0x02, hex("5E0C93A7D1F84B26C07E9A3516BD48F2"), 0).inner, 0x9000);
}

// One key type and size, listed with the hash lengths and algorithm references to sign with.
struct KeyCase {
  uint8_t type;
  uint16_t bits;
  std::vector<std::pair<size_t, uint8_t>> hashes;  // hash length, algorithm reference
};

// One Fixture serves every case. Slot 27 is deleted first, with the answer ignored because the
// first round finds nothing there; it is then created, given curve parameters if EC, generated and
// used to sign.
TEST(ChipKeyObjects, GeneratedKeysSignEveryHashLength) {
  const KeyCase cases[] = {
      {0x05, 1024, {{20, 0x0A}, {28, 0x27}, {32, 0x28}, {48, 0x29}, {64, 0x2A}}},
      {0x05, 2048, {{32, 0x28}}},
      {0x0C, 256, {{20, 0x11}, {28, 0x25}, {32, 0x21}, {48, 0x22}, {64, 0x26}}},
      {0x0C, 384, {{48, 0x22}}},
      {0x0C, 521, {{64, 0x26}}},
  };
  Fixture f;
  ASSERT_EQ(f.verify(2, kUserPassword).inner, 0x9000);
  for (const KeyCase& c : cases) {
    const uint8_t reference = 0x27;
    f.run(0x0C, 0xE4, 0x0A, 0x00, {0x00, reference});
    ASSERT_EQ(f.run(0x8C, 0xE0, 0x02, 0x00, createData(reference, 0x80, c.type, c.bits)).inner, 0x9000) << c.bits;
    if (c.type == 0x0C) {
      const int nid = c.bits == 256 ? NID_X9_62_prime256v1 : c.bits == 384 ? NID_secp384r1 : NID_secp521r1;
      // Curve parameters go by D1 with P2 set to 0x80 | reference, which is A7 here.
      ASSERT_EQ(f.run(0x8C, 0xD1, 0x01, 0x80 | reference, curveRecord(nid)).inner, 0x9000) << c.bits;
    }
    // Le 528 is above 200, so the command goes out in extended form.
    ChipHost::Result generated = f.run(0x0C, 0x46, 0x00, reference, {}, 528);
    ASSERT_EQ(generated.inner, 0x9000) << c.bits;
    // RSA returns the modulus, so 2048 bits give 256 bytes; EC returns an uncompressed point, so
    // 521 bits give 1 + 2 × 66 = 133 bytes.
    const size_t expectedLength = c.type == 0x05 ? c.bits / 8u : 1 + 2 * ((c.bits + 7) / 8u);
    EXPECT_EQ(generated.data.size(), expectedLength) << c.bits;
    Pkey key = publicKeyOf(f.chip.keyPublicKeyInfo(reference));
    ASSERT_TRUE(key);
    for (const auto& [length, algorithm] : c.hashes) {
      // Before each signature, the environment names the algorithm and the key as 0x80 |
      // reference.
      ASSERT_EQ(f.run(0x0C, 0x22, 0x81, 0xB6, {0x91, 0x02, algorithm, static_cast<uint8_t>(0x80 | reference)}).inner, 0x9000);
      Bytes hash(length);
      // The bytes depend on bits, so each case signs a different hash; each sum is cut down to a
      // byte.
      for (size_t i = 0; i < length; ++i) hash[i] = static_cast<uint8_t>(i * 7 + c.bits);
      ChipHost::Result signature = f.run(0x0C, 0x2A, 0x9E, 0x9A, hash, 256);
      ASSERT_EQ(signature.inner, 0x9000) << c.bits << " " << length;
      // EC signatures come back as raw r || s, so P-521 gives 132 bytes, which verifies() turns
      // into DER.
      const size_t signatureLength = c.type == 0x05 ? c.bits / 8u : 2 * ((c.bits + 7) / 8u);
      EXPECT_EQ(signature.data.size(), signatureLength);
      EXPECT_TRUE(verifies(key.get(), hash, signature.data)) << c.bits << " " << length;
    }
  }
}

TEST(ChipKeyObjects, ImportedRsaKeySignsAndDeciphers) {
  Fixture f;
  ASSERT_EQ(f.verify(2, kUserPassword).inner, 0x9000);
  // The import record is 05 01 00, the 256-byte modulus, the private exponent's two-byte length,
  // then the exponent itself; d can be shorter than 256 bytes, which is why BN_num_bytes sizes it.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), EVP_PKEY_free);
  BIGNUM *n = nullptr, *d = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d);
  Bytes modulus(256), exponent(static_cast<size_t>(BN_num_bytes(d)));
  BN_bn2binpad(n, modulus.data(), 256);
  BN_bn2bin(d, exponent.data());
  BN_free(n);
  BN_clear_free(d);
  Bytes load = {0x05, 0x01, 0x00};
  load.insert(load.end(), modulus.begin(), modulus.end());
  load.push_back(static_cast<uint8_t>(exponent.size() >> 8));
  load.push_back(static_cast<uint8_t>(exponent.size()));
  load.insert(load.end(), exponent.begin(), exponent.end());

  ASSERT_EQ(f.run(0x8C, 0xE0, 0x02, 0x00, createData(0x25, 0x80, 0x05, 2048)).inner, 0x9000);
  // A second create at the same reference is refused with 6A89.
  EXPECT_EQ(f.run(0x8C, 0xE0, 0x02, 0x00, createData(0x25, 0x80, 0x05, 2048)).inner, 0x6A89);
  ASSERT_EQ(f.run(0x8C, 0xD1, 0x01, 0xA5, load).inner, 0x9000);

  ASSERT_EQ(f.run(0x0C, 0x22, 0x81, 0xB6, {0x91, 0x02, 0x28, 0xA5}).inner, 0x9000);
  Bytes hash(32, 0x42);
  ChipHost::Result signature = f.run(0x0C, 0x2A, 0x9E, 0x9A, hash, 256);
  ASSERT_EQ(signature.inner, 0x9000);
  EXPECT_TRUE(verifies(key.get(), hash, signature.data));

  // OpenSSL encrypts with PKCS #1 v1.5, and the chip returns the whole 256-byte block: 00 02, the
  // padding, a 00 separator, then the message.
  const Bytes message = {'s', 'e', 'c', 'r', 'e', 't'};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  Bytes cipher(256);
  size_t cipherLength = cipher.size();
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &cipherLength, message.data(), message.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  ASSERT_EQ(f.run(0x0C, 0x22, 0x41, 0xB8, {0x83, 0x01, 0x25}).inner, 0x9000);
  ChipHost::Result plain = f.run(0x0C, 0x2A, 0x80, 0x86, cipher, 512);
  ASSERT_EQ(plain.inner, 0x9000);
  ASSERT_EQ(plain.data.size(), 256u) << "the raw block, padding and all";
  EXPECT_EQ(plain.data[0], 0x00);
  EXPECT_EQ(plain.data[1], 0x02);
  EXPECT_EQ(Bytes(plain.data.end() - 7, plain.data.end()), (Bytes{0x00, 's', 'e', 'c', 'r', 'e', 't'}));
  // A 100-byte ciphertext does not match the 256-byte modulus and is refused.
  EXPECT_EQ(f.run(0x0C, 0x2A, 0x80, 0x86, Bytes(100, 1), 512).inner, 0x6700);
}

// The cases share one fixture and run in order, each relying on those before it. Key 26 is
// created, fails while it has no parameters, and then gets P-256 parameters, a key and an
// environment before the last signing checks.
TEST(ChipKeyObjects, Refusals) {
  Fixture f;
  // Before any VERIFY both commands fail, the second because reference 25 holds no key yet.
  EXPECT_EQ(f.run(0x8C, 0xE0, 0x02, 0x00, createData(0x25, 0x80, 0x05, 2048)).inner, 0x6982) << "no PIN";
  EXPECT_EQ(f.run(0x0C, 0x22, 0x81, 0xB6, {0x91, 0x02, 0x28, 0xA5}).inner, 0x6A88) << "no key object";
  ASSERT_EQ(f.verify(2, kUserPassword).inner, 0x9000);
  struct Case {
    std::string name;
    uint8_t cla, ins, p1, p2;
    Bytes data;
    uint16_t inner;
  } cases[] = {
      {"create: bad reference", 0x8C, 0xE0, 0x02, 0x00, createData(0x24, 0x80, 0x05, 2048), 0x6A80},
      {"create: bad size", 0x8C, 0xE0, 0x02, 0x00, createData(0x25, 0x80, 0x05, 1000), 0x6A80},
      {"create: bad type", 0x8C, 0xE0, 0x02, 0x00, createData(0x25, 0x80, 0x07, 2048), 0x6A80},
      {"create: short", 0x8C, 0xE0, 0x02, 0x00, Bytes(10, 2), 0x6700},
      {"delete: unknown", 0x0C, 0xE4, 0x0A, 0x00, {0x00, 0x29}, 0x6A88},
      {"create EC signing only", 0x8C, 0xE0, 0x02, 0x00, createData(0x26, 0xC0, 0x0C, 256), 0x9000},
      {"generate before parameters", 0x0C, 0x46, 0x00, 0x26, {}, 0x6985},
      {"P-384 parameters for P-256", 0x8C, 0xD1, 0x01, 0xE6, curveRecord(NID_secp384r1), 0x6A80},
      {"sign without environment", 0x0C, 0x2A, 0x9E, 0x9A, Bytes(32, 1), 0x6985},
      {"RSA algorithm on an EC key", 0x0C, 0x22, 0x81, 0xB6, {0x91, 0x02, 0x28, 0xA6}, 0x6A80},
      {"decipher with an EC key", 0x0C, 0x22, 0x41, 0xB8, {0x83, 0x01, 0x26}, 0x6A80},
      {"parameters", 0x8C, 0xD1, 0x01, 0xE6, curveRecord(NID_X9_62_prime256v1), 0x9000},
      {"generate", 0x0C, 0x46, 0x00, 0x26, {}, 0x9000},
      {"EC algorithm", 0x0C, 0x22, 0x81, 0xB6, {0x91, 0x02, 0x21, 0xA6}, 0x9000},
      {"hash of another length", 0x0C, 0x2A, 0x9E, 0x9A, Bytes(48, 1), 0x6700},
      {"unknown operation", 0x0C, 0x2A, 0x9E, 0x9B, Bytes(32, 1), 0x6A86},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.run(c.cla, c.ins, c.p1, c.p2, c.data, c.ins == 0x46 ? 528 : 0).inner, c.inner) << c.name;
  }
  Bytes tampered = curveRecord(NID_X9_62_prime256v1);
  // Byte 40 falls inside a's value, which runs from byte 37 to 68 after the 0C byte and p's 2 + 32
  // bytes.
  tampered[40] ^= 0x01;
  EXPECT_EQ(f.run(0x8C, 0xD1, 0x01, 0xA6, tampered).inner, 0x6A80) << "a changed coefficient";
}

// Lengths up to 200 go out in short form, and 256 and above in extended form; 1024 is accepted and
// 1025 refused, and two 16-byte challenges differ.
TEST(ChipChallenge, AnswersTheAskedLength) {
  Fixture f;
  for (uint16_t length : {1, 8, 32, 200, 256, 900, 1024}) {
    ChipHost::Result result = f.run(0x0C, 0x84, 0x00, 0x00, {}, length);
    EXPECT_EQ(result.inner, 0x9000) << length;
    EXPECT_EQ(result.data.size(), length);
  }
  EXPECT_EQ(f.run(0x0C, 0x84, 0x00, 0x00, {}, 1025).inner, 0x6700);
  EXPECT_NE(f.run(0x0C, 0x84, 0x00, 0x00, {}, 16).data, f.run(0x0C, 0x84, 0x00, 0x00, {}, 16).data);
}

// The populated chip lists two credentials, keys 25 and 26. They sit in index file E001, in
// records of 298 bytes, and certificate index E000, in records of 278 bytes, each record starting
// A7; a 00 where a third key record would start ends the list.
TEST(ChipPopulated, KeysAreListedWithPublicKeysAndCertificates) {
  Fixture f(ChipState::Populated);
  std::vector<ChipCredential> credentials = f.chip.credentials();
  ASSERT_EQ(credentials.size(), 2u);
  Bytes keyIndex = *f.chip.fileContent(0xE001);
  Bytes certIndex = *f.chip.fileContent(0xE000);
  for (size_t slot = 0; slot < 2; ++slot) {
    const ChipCredential& credential = credentials[slot];
    EXPECT_EQ(credential.keyReference, 0x25 + slot);
    EXPECT_EQ(keyIndex[slot * 298], 0xA7);
    // Bytes 5 to 20 of a key record hold the credential id.
    EXPECT_EQ(Bytes(keyIndex.begin() + static_cast<long>(slot * 298 + 5), keyIndex.begin() + static_cast<long>(slot * 298 + 21)),
              credential.id);
    // The algorithm name at offset 281 is read up to its terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&keyIndex[slot * 298 + 281])), credential.algorithmName);
    Bytes publicKeyFile = *f.chip.fileContent(static_cast<uint16_t>(0xF00A + slot));
    // Lengths in these files are little-endian: public key file F00A holds 256 bytes for the first
    // key, and F00B holds 65 for the second.
    const size_t length = publicKeyFile[0] | publicKeyFile[1] << 8;
    EXPECT_EQ(length, slot == 0 ? 256u : 65u);
    EXPECT_EQ(certIndex[slot * 278], 0xA7);
    // The certificate length sits little-endian at bytes 17 and 18 of its record, and file F000 +
    // slot holds the DER.
    const size_t certLength = certIndex[slot * 278 + 17] | certIndex[slot * 278 + 18] << 8;
    Bytes certFile = *f.chip.fileContent(static_cast<uint16_t>(0xF000 + slot));
    const unsigned char* in = certFile.data();
    X509* cert = d2i_X509(nullptr, &in, static_cast<long>(certLength));
    ASSERT_TRUE(cert);
    Pkey key = publicKeyOf(credential.publicKeyInfo);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), key.get()), 1);
    X509_free(cert);
  }
  EXPECT_EQ(keyIndex[2 * 298], 0x00);

  ASSERT_EQ(f.verify(2, kUserPassword).inner, 0x9000);
  // Algorithm 21 with key A6, as in Refusals, signs with the second credential's key.
  ASSERT_EQ(f.run(0x0C, 0x22, 0x81, 0xB6, {0x91, 0x02, 0x21, 0xA6}).inner, 0x9000);
  Bytes hash(32, 0x11);
  ChipHost::Result signature = f.run(0x0C, 0x2A, 0x9E, 0x9A, hash, 256);
  ASSERT_EQ(signature.inner, 0x9000);
  EXPECT_TRUE(verifies(publicKeyOf(credentials[1].publicKeyInfo).get(), hash, signature.data));
}

}  // namespace
}  // namespace velqor::chip::test
