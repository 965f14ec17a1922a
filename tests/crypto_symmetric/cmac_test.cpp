// AES-CMAC: RFC 4493 and SP 800-38B vectors, OpenSSL's CMAC as oracle, refused keys.
#include "crypto/CryptoCMAC.h"
#include "tests/crypto_symmetric/TestBytes.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>

using namespace symtest;

namespace {

// Key and 64-byte message shared by the four examples, each MAC being taken over a prefix of the
// message.
const char* const kRfc4493Key = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kRfc4493Message =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad"
    "2b417be66c3710";

struct Rfc4493Case {
  size_t length;
  const char* tag;
};

TEST(CryptoCMAC, Rfc4493Examples) {
  // Prefixes of 0, 16, 40 and 64 bytes: empty, one whole block, a partial last block (2.5 blocks),
  // and four whole blocks.
  const Rfc4493Case cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                               {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                               {40, "dfa66747de9ae63030ca32611497c827"},
                               {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  Bytes key = unhex(kRfc4493Key);
  const Bytes all = unhex(kRfc4493Message);
  for (const auto& c : cases) {
    Bytes message(all.begin(), all.begin() + c.length);
    EXPECT_EQ(hex(CryptoCMAC::getCMAC(key, message)), c.tag) << c.length;
  }
}

// Parameterised over vector file names, with one instance per AES key size.
class NistCmacFile : public ::testing::TestWithParam<const char*> {};

TEST_P(NistCmacFile, EveryRecordMatches) {
  const std::string path = vectorsFolder() + "CMAC/" + GetParam();
  // Skipped, not failed, when the vector files are not installed.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "vector file not installed: " << path;
  const auto records = readVectorFile(path);
  // A present file that yields no records fails, rather than passing with nothing checked.
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    Bytes key = unhex(record.get("KEY"));
    Bytes message = unhex(record.get("MESSAGE"));
    // Compared as text against hex's lowercase digits, with COUNT naming the failing record.
    EXPECT_EQ(hex(CryptoCMAC::getCMAC(key, message)), record.get("OUTPUT")) << record.get("COUNT");
  }
}

INSTANTIATE_TEST_SUITE_P(Sp80038b, NistCmacFile,
                         ::testing::Values("nist-800-38b-aes128.txt", "nist-800-38b-aes192.txt",
                                           "nist-800-38b-aes256.txt"));

Bytes opensslCmac(const Bytes& key, const Bytes& message) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  // Cipher chosen by key length: 16 and 24 bytes pick AES-128 and AES-192, and anything else picks
  // AES-256.
  const char* cipher = key.size() == 16 ? "AES-128-CBC" : key.size() == 24 ? "AES-192-CBC" : "AES-256-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
                         OSSL_PARAM_construct_end()};
  Bytes tag(16);
  size_t length = 0;
  EVP_MAC_init(context, key.data(), key.size(), params);
  EVP_MAC_update(context, message.data(), message.size());
  EVP_MAC_final(context, tag.data(), &length, tag.size());
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  return tag;
}

TEST(CryptoCMAC, MatchesOpenSslOverLengthsAroundBlockEdges) {
  for (size_t keyLength : {16, 24, 32}) {
    // Lengths 0 to 70 cross the block edges at 16, 32, 48 and 64, where CMAC switches between its
    // complete-block and padded-block subkeys.
    for (size_t length = 0; length <= 70; ++length) {
      Bytes key(keyLength), message(length);
      RAND_bytes(key.data(), key.size());
      if (length > 0) RAND_bytes(message.data(), message.size());
      EXPECT_EQ(hex(CryptoCMAC::getCMAC(key, message)), hex(opensslCmac(key, message)))
          << "key " << keyLength << " length " << length;
    }
  }
}

TEST(CryptoCMAC, RefusedKeyLengthsGiveEmptyTag) {
  Bytes message = text("abc");
  // Key lengths other than 16, 24 and 32, from 0 up to 64, are each expected to give an empty tag.
  for (size_t keyLength : {0, 1, 15, 17, 23, 33, 64}) {
    Bytes key(keyLength, 0x11);
    EXPECT_TRUE(CryptoCMAC::getCMAC(key, message).empty()) << keyLength;
  }
}

}  // namespace
