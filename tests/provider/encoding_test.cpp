// The provider's small shared helpers: algorithm codes, the hex decoder and the DER writer,
// the SubjectPublicKeyInfo checked by OpenSSL's own reader.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "provider/KeyEncoding.h"

namespace {

using provider::Bytes;

// Codes 1 to 4 map to RSA sizes and 5 to 7 to the three EC curves with their bit sizes; code 0 and
// the out-of-range codes 8 and -1 all expect 0 bits and the name RSA.
TEST(KeyEncoding, AlgorithmCodesGiveSizesAndNames) {
  const struct {
    int32_t code;
    uint32_t bits;
    std::u16string name;
  } cases[] = {{0, 0, u"RSA"},    {1, 1024, u"RSA"},         {2, 2048, u"RSA"},         {3, 3072, u"RSA"},
               {4, 4096, u"RSA"}, {5, 256, u"ECDSA_P256"},   {6, 384, u"ECDSA_P384"},   {7, 521, u"ECDSA_P521"},
               {8, 0, u"RSA"},    {-1, 0, u"RSA"}};
  for (const auto& c : cases) {
    EXPECT_EQ(provider::keyBitsForAlgorithm(c.code), c.bits) << c.code;
    EXPECT_EQ(std::u16string(provider::algorithmNameForKey(c.code)), c.name) << c.code;
  }
}

// The expected bytes fix the decoder's rules: an odd digit count gains a leading zero nibble
// ("0xABC" gives 0A BC), a 0x or 0X prefix and a lone leading x are dropped, "" and "0x" give no
// bytes, and "1g" gives 0x10.
TEST(KeyEncoding, DecodeHexBytes) {
  const struct {
    const char* text;
    Bytes bytes;
  } cases[] = {{"0xABC", {0x0A, 0xBC}}, {"1g", {0x10}},           {"", {}},          {"0X01", {0x01}},
               {"010001", {1, 0, 1}},   {"ff", {0xFF}},           {"x1", {0x01}},    {"0x", {}}};
  for (const auto& c : cases) EXPECT_EQ(provider::decodeHexBytes(c.text), c.bytes) << c.text;
}

// Lengths below 128 take one byte; from 128 up, the first byte is 0x80 plus the count of
// big-endian length bytes that follow, with no leading zero, so 65536 takes 83 01 00 00 and 2^32
// takes five length bytes.
TEST(KeyEncoding, EncodeDerLength) {
  const struct {
    uint64_t length;
    Bytes bytes;
  } cases[] = {{0, {0x00}},           {127, {0x7F}},           {128, {0x81, 0x80}},           {255, {0x81, 0xFF}},
               {256, {0x82, 1, 0}},   {65535, {0x82, 0xFF, 0xFF}}, {65536, {0x83, 1, 0, 0}},
               {0x100000000ull, {0x85, 1, 0, 0, 0, 0}}};
  for (const auto& c : cases) EXPECT_EQ(provider::encodeDerLength(c.length), c.bytes) << c.length;
}

// Leading zero bytes are stripped, then one 0x00 is put back when the top bit of the first
// remaining byte is set, so 80 and 00 80 both encode as 02 02 00 80, while empty input and 00 both
// encode zero.
TEST(KeyEncoding, IntegersAreMinimal) {
  const struct {
    Bytes value;
    Bytes der;
  } cases[] = {{{0x00, 0x00, 0x03}, {0x02, 0x01, 0x03}},
               {{0x01, 0x00, 0x01}, {0x02, 0x03, 0x01, 0x00, 0x01}},
               {{0x80}, {0x02, 0x02, 0x00, 0x80}},
               {{0x00, 0x80}, {0x02, 0x02, 0x00, 0x80}},
               {{}, {0x02, 0x01, 0x00}},
               {{0x00}, {0x02, 0x01, 0x00}}};
  for (const auto& c : cases) EXPECT_EQ(provider::encodeDerUnsignedInteger(c.value), c.der);
}

// The first byte 0xC3 has its top bit set, so the DER INTEGER needs a 0x00 pad; the last byte 0x01
// makes the value odd.
Bytes topBitModulus(size_t size) {
  Bytes modulus(size, 0x5A);
  modulus[0] = 0xC3;
  modulus.back() = 0x01;
  return modulus;
}

// Traced: 257 modulus bytes with the pad plus a 4-byte header make 261, plus 5 for the exponent is
// 266 inside the key SEQUENCE (270), 271 in the BIT STRING with its unused-bits byte (275), plus
// 15 for the algorithm SEQUENCE gives 290 = 0x122, 294 in all.
TEST(KeyEncoding, RsaPublicKeyInfoOfA2048BitModulus) {
  Bytes der = provider::encodeRsaPublicKeyInfo(topBitModulus(256), {0x01, 0x00, 0x01});
  ASSERT_EQ(der.size(), 294u);
  const Bytes head{0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                   0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0F, 0x00, 0x30, 0x82,
                   0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), der.begin()));
  const Bytes tail{0x02, 0x03, 0x01, 0x00, 0x01};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), der.end() - 5));
}

// Every length here fits one long-form byte: 129 + 3 + 5 = 137, 140 with its header, 144 as BIT
// STRING, outer content 159 = 0x9F, so 30 81 9F and 162 in all.
TEST(KeyEncoding, RsaPublicKeyInfoOfA1024BitModulus) {
  Bytes der = provider::encodeRsaPublicKeyInfo(topBitModulus(128), {0x01, 0x00, 0x01});
  ASSERT_EQ(der.size(), 162u);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(der[1], 0x81);
  EXPECT_EQ(der[2], 0x9F);
}

TEST(KeyEncoding, HexAndByteFormsAgree) {
  Bytes modulus = topBitModulus(256);
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t b : modulus) hex += std::string{digits[b >> 4], digits[b & 15]};
  EXPECT_EQ(provider::buildRsaPublicKeyInfo(hex, "010001"), provider::encodeRsaPublicKeyInfo(modulus, {1, 0, 1}));
}

// OpenSSL reads what we write, for moduli with and without the top bit and exponents 3 and 65537.
TEST(KeyEncoding, SubjectPublicKeyInfoParsesWithOpenSsl) {
  for (size_t size : {128u, 256u, 384u, 512u}) {
    for (bool topBit : {true, false}) {
      for (Bytes exponent : {Bytes{0x00, 0x00, 0x03}, Bytes{0x01, 0x00, 0x01}}) {
        Bytes modulus = topBitModulus(size);
        // 0x35 clears the top bit, so the modulus is written without the 0x00 pad.
        if (!topBit) modulus[0] = 0x35;
        Bytes der = provider::encodeRsaPublicKeyInfo(modulus, exponent);
        const unsigned char* cursor = der.data();
        EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
        ASSERT_NE(key, nullptr) << size;
        // The cursor reaching the end shows the whole encoding was consumed, with no trailing
        // bytes.
        EXPECT_EQ(cursor, der.data() + der.size());
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
        Bytes readBack(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, readBack.data());
        // BN_bn2bin writes the minimal big-endian form; the first modulus byte is never zero here,
        // so it must equal the input exactly.
        EXPECT_EQ(readBack, modulus);
        // The exponent 00 00 03 also checks that its leading zeros are stripped into a valid
        // INTEGER; its last byte tells the two cases apart.
        EXPECT_EQ(BN_get_word(e), exponent[2] == 3 ? 3u : 65537u);
        BN_free(n);
        BN_free(e);
        EVP_PKEY_free(key);
      }
    }
  }
}

}  // namespace
