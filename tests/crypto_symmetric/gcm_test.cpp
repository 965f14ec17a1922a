// AES-GCM on both routes of CryptoAES (the platform's for 12-byte nonces, the own GCM otherwise):
// the test cases of the GCM paper (McGrew, Viega), the NIST CAVS files, OpenSSL as oracle, and the rule that a
// tag that does not verify hands out nothing.
#include "crypto/CryptoAES.h"
#include "crypto/CryptoGCM.h"
#include "crypto/GcmMultiply.h"
#include "tests/crypto_symmetric/TestBytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <random>

using namespace symtest;

namespace {

// Key of the table's cases 3 to 6; standardCases appends 16 hex digits to it for the 24-byte key
// and repeats it for the 32-byte key.
const char* const kK3 = "feffe9928665731c6d6a8f9467308308";
// Sixty-four bytes of plaintext for the cases without AAD; kP4 is the same text minus its last
// four bytes, so those cases end on a partial 12-byte block.
const char* const kP3 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b391aafd255";
const char* const kP4 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b39";
// Twenty bytes of AAD, so the AAD also ends on a partial block.
const char* const kA = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
// The three nonce lengths in the table: 12 bytes, 8 bytes (kIv8) and 60 bytes (kIv60). Only the
// 12-byte one skips the GHASH derivation of the initial counter.
const char* const kIv12 = "cafebabefacedbaddecaf888";
const char* const kIv8 = "cafebabefacedbad";
const char* const kIv60 =
    "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57"
    "a637b39b";

// Every field except name is a hex string, and an empty string stands for an empty input; name
// becomes the gtest parameter name through caseName.
struct GcmCase {
  const char* name;
  std::string key, iv, aad, plaintext, ciphertext, tag;
};

// Test cases 1-18 of "The Galois/Counter Mode of Operation (GCM)" (McGrew, Viega).
std::vector<GcmCase> standardCases() {
  // Lengths are in hex digits: z16 is 16 zero bytes, z24 is 24, z32 is 32, and iv0 is a 12-byte
  // zero nonce.
  const std::string z16(32, '0'), z24(48, '0'), z32(64, '0'), iv0(24, '0');
  // k9 is 16 + 8 = 24 bytes and k15 is 32 bytes, so cases 7 to 12 use 24-byte keys and cases 13 to
  // 18 use 32-byte keys.
  const std::string k3 = kK3, k9 = std::string(kK3) + "feffe9928665731c", k15 = std::string(kK3) + kK3;
  return {
      {"case1", z16, iv0, "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"case2", z16, iv0, "", z16, "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"case3", k3, kIv12, "", kP3,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
       "3d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"case4", k3, kIv12, kA, kP4,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
       "3d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"case5", k3, kIv8, kA, kP4,
       "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e1ebac0f07"
       "c23f4598",
       "3612d2e79e3b0785561be14aaca2fccb"},
      {"case6", k3, kIv60, kA, kP4,
       "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca41703"
       "4c34aee5",
       "619cc5aefffe0bfa462af43c1699d050"},
      {"case7", z24, iv0, "", "", "", "cd33b28ac773f74ba00ed1f312572435"},
      {"case8", z24, iv0, "", z16, "98e7247c07f0fe411c267e4384b0f600", "2ff58d80033927ab8ef4d4587514f0fb"},
      {"case9", k9, kIv12, "", kP3,
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9"
       "ccda2710acade256",
       "9924a7c8587336bfb118024db8674a14"},
      {"case10", k9, kIv12, kA, kP4,
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9"
       "ccda2710",
       "2519498e80f1478f37ba55bd6d27618c"},
      {"case11", k9, kIv8, kA, kP4,
       "0f10f599ae14a154ed24b36e25324db8c566632ef2bbb34f8347280fc4507057fddc29df9a471f75c66541d4d4dad1c9e93a19a58e8b473f"
       "a0f062f7",
       "65dcc57fcf623a24094fcca40d3533f8"},
      {"case12", k9, kIv60, kA, kP4,
       "d27e88681ce3243c4830165a8fdcf9ff1de9a1d8e6b447ef6ef7b79828666e4581e79012af34ddd9e2f037589b292db3e67c036745fa22e7"
       "e9b7373b",
       "dcf566ff291c25bbb8568fc3d376a6d9"},
      {"case13", z32, iv0, "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"case14", z32, iv0, "", z16, "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"case15", k15, kIv12, "", kP3,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {"case16", k15, kIv12, kA, kP4,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
      {"case17", k15, kIv8, kA, kP4,
       "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0feb582d33934a4f0954cc2363bc73f7862ac430e64abe499"
       "f47c9b1f",
       "3a337dbf46a792c45e454913fe2ea8f2"},
      {"case18", k15, kIv60, kA, kP4,
       "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf40fc0c3b780f244452da3ebf1c5d82cdea2418997200ef82e"
       "44ae7e3f",
       "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
  };
}

// The mode of CryptoAES for a key length, or 0 when it has none (AES-192).
int32_t gcmMode(size_t keyLength) { return keyLength == 16 ? 3 : keyLength == 32 ? 4 : 0; }

// OpenSSL reference encryption, the oracle the other routes are compared against. The cipher is
// picked by key size, and any size other than 16 or 24 gets AES-256. No return value is checked,
// so a failing call shows up only as a mismatch in the caller.
Bytes opensslGcmEncrypt(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plaintext, Bytes& tag) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, cipher, nullptr, nullptr, nullptr);
  // The nonce length must be set after the cipher is chosen and before the nonce is loaded,
  // because OpenSSL derives the initial counter when the nonce is given; without this line only
  // 12-byte nonces would come out right.
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), nonce.data());
  int length = 0;
  // A null output pointer makes OpenSSL treat the input as AAD. The call is skipped when there is
  // no AAD, so no pointer from an empty vector is passed.
  if (!aad.empty()) EVP_EncryptUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
  // Sixteen bytes of spare room are given for the final call; GCM adds no bytes there, so the
  // resize afterwards trims back to the plaintext length.
  Bytes ciphertext(plaintext.size() + 16);
  int written = 0;
  if (!plaintext.empty())
    EVP_EncryptUpdate(context, ciphertext.data(), &written, plaintext.data(), static_cast<int>(plaintext.size()));
  // Final continues at the bytes already written and reuses length, whose value is not read.
  EVP_EncryptFinal_ex(context, ciphertext.data() + written, &length);
  ciphertext.resize(plaintext.size());
  tag.assign(16, 0);
  // The tag can be read only after the final call, and it is always taken at its full 16 bytes.
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(context);
  return ciphertext;
}

// CryptoAES one-shot GCM encryption: ciphertext followed by the tag.
int32_t aesGcmEncrypt(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plaintext, Bytes& out) {
  // Room for the ciphertext plus a 16-byte tag. out is trimmed to the reported length only on
  // success, so after a failure it keeps its full zero-filled size.
  out.assign(plaintext.size() + 16, 0);
  uint64_t length = 0;
  // gcmMode gives 0 for a 24-byte key, so callers keep 24-byte keys away from this helper.
  const int32_t result = CryptoAES().aesEncrypt(gcmMode(key.size()), 0, plaintext.data(), plaintext.size(), out.data(),
                                                out.size(), &length, key.data(), nonce.data(),
                                                static_cast<int>(nonce.size()), aad.data(), static_cast<int>(aad.size()));
  if (result == 0) out.resize(length);
  return result;
}

// CryptoAES one-shot GCM decryption of ciphertext||tag into an exactly sized, pre-filled buffer.
int32_t aesGcmDecrypt(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& sealed, Bytes& out,
                      uint64_t& length) {
  // The buffer is exactly the plaintext size and pre-filled with 0xA5 so a refused call can be
  // shown to have written nothing. Example: a 45-byte plaintext seals to 61 bytes and gets 45
  // bytes of 0xA5; input shorter than a tag gets an empty buffer.
  out.assign(sealed.size() >= 16 ? sealed.size() - 16 : 0, 0xA5);
  return CryptoAES().aesDecrypt(gcmMode(key.size()), 0, sealed.data(), sealed.size(), out.data(), out.size(), &length,
                                key.data(), nonce.data(), static_cast<int>(nonce.size()), aad.data(),
                                static_cast<int>(aad.size()));
}

// Runs all 18 cases through OpenSSL, so a typo in the table fails here instead of blaming the code
// under test.
class GcmStandardCase : public ::testing::TestWithParam<GcmCase> {};
// Nonces other than 96 bits, which CryptoAES hands to the own GCM.
class OwnGcmStandardCase : public ::testing::TestWithParam<GcmCase> {};
// 128- and 256-bit keys, the sizes CryptoAES has modes for.
class CryptoAesGcmStandardCase : public ::testing::TestWithParam<GcmCase> {};

// Rebuilds the whole table on each call and keeps only the cases the predicate accepts, in table
// order.
template <typename Keep>
std::vector<GcmCase> standardCasesWhere(Keep keep) {
  std::vector<GcmCase> kept;
  for (const GcmCase& c : standardCases())
    if (keep(c)) kept.push_back(c);
  return kept;
}

TEST_P(GcmStandardCase, OpenSslAgreesWithTheTable) {
  const GcmCase& c = GetParam();
  Bytes tag;
  // The encrypt helper returns the ciphertext and passes the tag out separately, which is why they
  // are compared one after the other.
  EXPECT_EQ(hex(opensslGcmEncrypt(unhex(c.key), unhex(c.iv), unhex(c.aad), unhex(c.plaintext), tag)), c.ciphertext);
  EXPECT_EQ(hex(tag), c.tag);
}

// Calls the own GCM directly with buffers of exactly the right size, then checks that decryption
// with the same tag returns the plaintext.
TEST_P(OwnGcmStandardCase, EncryptsAndDecrypts) {
  const GcmCase& c = GetParam();
  const Bytes key = unhex(c.key), iv = unhex(c.iv), aad = unhex(c.aad), plaintext = unhex(c.plaintext);
  Bytes ciphertext(plaintext.size()), tag(16);
  ASSERT_TRUE(manualGcmEncrypt(key.data(), key.size(), iv.data(), iv.size(), aad.data(), aad.size(), plaintext.data(),
                               plaintext.size(), ciphertext.data(), ciphertext.size(), tag.data()));
  EXPECT_EQ(hex(ciphertext), c.ciphertext);
  EXPECT_EQ(hex(tag), c.tag);
  Bytes decrypted(plaintext.size());
  ASSERT_TRUE(manualGcmDecrypt(key.data(), key.size(), iv.data(), iv.size(), aad.data(), aad.size(), ciphertext.data(),
                               ciphertext.size(), tag.data(), decrypted.data(), decrypted.size()));
  EXPECT_EQ(decrypted, plaintext);
}

// sealed must be the ciphertext followed by the tag. The set keeps 8-, 12- and 60-byte nonces, so
// both CryptoAES routes are exercised.
TEST_P(CryptoAesGcmStandardCase, RoundTripsOnItsRoute) {
  const GcmCase& c = GetParam();
  const Bytes key = unhex(c.key), iv = unhex(c.iv), aad = unhex(c.aad), plaintext = unhex(c.plaintext);
  Bytes sealed;
  ASSERT_EQ(aesGcmEncrypt(key, iv, aad, plaintext, sealed), 0);
  EXPECT_EQ(hex(sealed), c.ciphertext + c.tag);
  Bytes opened;
  uint64_t length = 0;
  ASSERT_EQ(aesGcmDecrypt(key, iv, aad, sealed, opened, length), 0);
  EXPECT_EQ(length, plaintext.size());
  EXPECT_EQ(opened, plaintext);
}

// Gives each instance the case's name (case1 and so on) as its gtest parameter name.
std::string caseName(const ::testing::TestParamInfo<GcmCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Standard, GcmStandardCase, ::testing::ValuesIn(standardCases()), caseName);
// iv.size() counts hex digits, so this keeps every nonce except the 12-byte one: cases 5, 6, 11,
// 12, 17 and 18.
INSTANTIATE_TEST_SUITE_P(Standard, OwnGcmStandardCase,
                         ::testing::ValuesIn(standardCasesWhere([](const GcmCase& c) { return c.iv.size() != 24; })),
                         caseName);
// Drops the 48-digit (24-byte) keys of cases 7 to 12, for which gcmMode has no mode.
INSTANTIATE_TEST_SUITE_P(Standard, CryptoAesGcmStandardCase,
                         ::testing::ValuesIn(standardCasesWhere([](const GcmCase& c) { return c.key.size() != 48; })),
                         caseName);

// NIST CAVS files: only full 128-bit tags exist in this system.
class NistGcmFile : public ::testing::TestWithParam<const char*> {};

// Skips when the file is absent. Each full-tag record is checked on the own GCM when its nonce is
// not 12 bytes, and on CryptoAES when gcmMode has a mode for its key. In encrypt files the record
// is also sealed again.
TEST_P(NistGcmFile, EveryFullTagRecord) {
  const std::string path = vectorsFolder() + "ciphers/AES/GCM/" + GetParam();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "vector file not installed: " << path;
  // Whether the record came from a decrypt file is judged by the file name alone.
  const bool decrypting = std::string(GetParam()).find("Decrypt") != std::string::npos;
  size_t checked = 0;
  for (const auto& record : readVectorFile(path)) {
    // Records with shorter tags are skipped and not counted.
    if (record.section.at("Taglen") != "128") continue;
    const Bytes key = unhex(record.get("Key")), iv = unhex(record.get("IV")), aad = unhex(record.get("AAD"));
    const Bytes ciphertext = unhex(record.get("CT")), tag = unhex(record.get("Tag"));
    // CryptoAES takes the ciphertext and tag as one buffer, the tag last.
    Bytes sealed = ciphertext;
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    // Names the file, record and nonce length in every failure message, so one bad record can be
    // found among thousands.
    const std::string where = std::string(GetParam()) + " Count " + record.get("Count") + " IV bytes " +
                              std::to_string(iv.size());
    // Non-12-byte nonces are tried on the own GCM directly, with an output pre-filled with 0xA5 so
    // a rejected tag must leave every byte untouched.
    if (iv.size() != 12) {
      Bytes out(ciphertext.size(), 0xA5);
      const bool opened = manualGcmDecrypt(key.data(), key.size(), iv.data(), iv.size(), aad.data(), aad.size(),
                                           ciphertext.data(), ciphertext.size(), tag.data(), out.data(), out.size());
      EXPECT_EQ(opened, !record.fail) << where;
      if (record.fail) EXPECT_EQ(out, Bytes(ciphertext.size(), 0xA5)) << where;
      else EXPECT_EQ(hex(out), record.get("PT")) << where;
    }
    if (gcmMode(key.size()) != 0) {
      Bytes out;
      // A sentinel for the length: on a tag failure, aesDecrypt must not touch it.
      uint64_t length = 777;
      const int32_t result = aesGcmDecrypt(key, iv, aad, sealed, out, length);
      // The expected codes are 11 for a record marked fail and 0 otherwise.
      EXPECT_EQ(result, record.fail ? 11 : 0) << where;
      if (record.fail) {
        EXPECT_EQ(out, Bytes(ciphertext.size(), 0xA5)) << where;
        EXPECT_EQ(length, 777u) << where;
      } else {
        EXPECT_EQ(hex(out), record.get("PT")) << where;
      }
      // Only encrypt files are re-sealed: encrypting their PT with the same key, nonce and AAD
      // must reproduce the sealed buffer byte for byte.
      if (!decrypting) {
        Bytes resealed;
        ASSERT_EQ(aesGcmEncrypt(key, iv, aad, unhex(record.get("PT")), resealed), 0) << where;
        EXPECT_EQ(resealed, sealed) << where;
      }
    }
    ++checked;
  }
  // checked counts every full-tag record reached, so a wrong folder layout or a parser that drops
  // records fails here.
  EXPECT_GT(checked, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Cavs, NistGcmFile,
                         ::testing::Values("gcmEncryptExtIV128.rsp", "gcmEncryptExtIV192.rsp", "gcmEncryptExtIV256.rsp",
                                           "gcmDecrypt128.rsp", "gcmDecrypt192.rsp", "gcmDecrypt256.rsp"));

// RAND_bytes is not called for length 0, so the data pointer of an empty vector is never handed to
// it. Its result is not checked.
Bytes randomBytes(size_t length) {
  Bytes bytes(length);
  if (length > 0) RAND_bytes(bytes.data(), static_cast<int>(length));
  return bytes;
}

// The seeded generator fixes only the lengths, while keys, nonces and contents come from
// RAND_bytes and change on each run. A 12-byte nonce takes the platform route and the other
// lengths take the own GCM.
TEST(CryptoAesGcm, MatchesOpenSslOverRandomLengthsOnBothRoutes) {
  std::mt19937 lengths(20240613);
  for (size_t nonceLength : {12, 16, 1, 8, 13, 60}) {
    for (int round = 0; round < 40; ++round) {
      // Odd rounds use 32-byte keys and even rounds 16-byte keys, the two sizes gcmMode has modes
      // for.
      const Bytes key = randomBytes(round % 2 ? 32 : 16), nonce = randomBytes(nonceLength);
      // AAD of 0 to 39 bytes and plaintext of 0 to 299 bytes, so empty inputs and partial final
      // blocks both occur.
      const Bytes aad = randomBytes(lengths() % 40), plaintext = randomBytes(lengths() % 300);
      Bytes tag, sealed;
      Bytes expected = opensslGcmEncrypt(key, nonce, aad, plaintext, tag);
      expected.insert(expected.end(), tag.begin(), tag.end());
      ASSERT_EQ(aesGcmEncrypt(key, nonce, aad, plaintext, sealed), 0);
      ASSERT_EQ(hex(sealed), hex(expected)) << "nonce " << nonceLength << " length " << plaintext.size();
      Bytes opened;
      uint64_t length = 0;
      ASSERT_EQ(aesGcmDecrypt(key, nonce, aad, sealed, opened, length), 0);
      EXPECT_EQ(opened, plaintext);
    }
  }
}

// A changed bit anywhere (ciphertext, AAD, tag) must leave the caller's buffer and length untouched.
TEST(CryptoAesGcm, TagFailuresHandOutNothingOnEitherRoute) {
  // Both routes: a 12-byte and a 16-byte nonce.
  for (size_t nonceLength : {12, 16}) {
    const Bytes key = randomBytes(32), nonce = randomBytes(nonceLength), aad = randomBytes(20);
    const Bytes plaintext = randomBytes(45);
    Bytes sealed;
    ASSERT_EQ(aesGcmEncrypt(key, nonce, aad, plaintext, sealed), 0);
    // A stride of 7 bits moves the flipped bit position within each byte. With 45 + 16 = 61 sealed
    // bytes that is 70 flips, spread over the ciphertext and the tag.
    for (size_t bit = 0; bit < sealed.size() * 8; bit += 7) {
      Bytes tampered = sealed;
      tampered[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      Bytes out;
      uint64_t length = 777;
      EXPECT_EQ(aesGcmDecrypt(key, nonce, aad, tampered, out, length), 11) << nonceLength << " bit " << bit;
      // aesGcmDecrypt pre-fills with 0xA5, so every byte left as 0xA5 means nothing was released.
      EXPECT_EQ(out, Bytes(plaintext.size(), 0xA5));
      EXPECT_EQ(length, 777u);
    }
    Bytes changedAad = aad;
    // The sealed buffer is left as it is and only the AAD changes, so the refusal can come only
    // from the tag check over the AAD.
    changedAad[3] ^= 0x10;
    Bytes out;
    uint64_t length = 777;
    EXPECT_EQ(aesGcmDecrypt(key, nonce, changedAad, sealed, out, length), 11);
    EXPECT_EQ(out, Bytes(plaintext.size(), 0xA5));
  }
}

// The single-byte array gives a valid, non-null pointer, so the first and third calls are refused
// for the zero length alone. The second call pairs a null pointer with a length of 12.
TEST(CryptoAesGcm, EmptyNonceIsRefused) {
  const Bytes key = randomBytes(16), plaintext = randomBytes(10);
  // 10 + 16 bytes: enough room for a 10-byte plaintext and its tag, so room is not what gets these
  // calls refused.
  Bytes out(26);
  uint64_t length = 0;
  const unsigned char nonce[1] = {0};
  CryptoAES aes;
  EXPECT_EQ(aes.aesEncrypt(3, 0, plaintext.data(), plaintext.size(), out.data(), out.size(), &length, key.data(), nonce,
                           0, nullptr, 0),
            11);
  EXPECT_EQ(aes.aesEncrypt(3, 0, plaintext.data(), plaintext.size(), out.data(), out.size(), &length, key.data(),
                           nullptr, 12, nullptr, 0),
            11);
  // The same buffer serves as input and output; its contents do not matter, since the call is
  // expected to be refused before decrypting.
  EXPECT_EQ(aes.aesDecrypt(3, 0, out.data(), out.size(), out.data(), out.size(), &length, key.data(), nonce, 0,
                           nullptr, 0),
            11);
  unsigned char tag[16];
  EXPECT_FALSE(manualGcmEncrypt(key.data(), 16, nonce, 0, nullptr, 0, plaintext.data(), plaintext.size(), out.data(),
                                out.size(), tag));
}

// An empty message with no AAD must seal to a bare 16-byte tag and open to length 0; one byte
// short of a tag is refused.
TEST(CryptoAesGcm, ShortInputsAndEmptyCiphertext) {
  for (size_t nonceLength : {12, 16}) {
    const Bytes key = randomBytes(16), nonce = randomBytes(nonceLength);
    Bytes sealed;
    ASSERT_EQ(aesGcmEncrypt(key, nonce, {}, {}, sealed), 0);
    ASSERT_EQ(sealed.size(), 16u);
    Bytes out;
    uint64_t length = 99;
    EXPECT_EQ(aesGcmDecrypt(key, nonce, {}, sealed, out, length), 0);
    EXPECT_EQ(length, 0u);
    const Bytes shortInput(sealed.begin(), sealed.begin() + 15);
    // The 15-byte input also makes aesGcmDecrypt size out to 0, since the input is shorter than a
    // tag.
    EXPECT_EQ(aesGcmDecrypt(key, nonce, {}, shortInput, out, length), 11);
  }
}

// Uses mode 4, the mode gcmMode gives for the 32-byte keys made here.
TEST(CryptoAesGcm, OutputRoomIsChecked) {
  for (size_t nonceLength : {12, 16}) {
    const Bytes key = randomBytes(32), nonce = randomBytes(nonceLength), plaintext = randomBytes(33);
    CryptoAES aes;
    Bytes tooSmall(plaintext.size() + 15);  // exact heap size: a write past it is caught by the sanitizer
    uint64_t length = 5;
    EXPECT_EQ(aes.aesEncrypt(4, 0, plaintext.data(), plaintext.size(), tooSmall.data(), tooSmall.size(), &length,
                             key.data(), nonce.data(), static_cast<int>(nonceLength), nullptr, 0),
              11);
    // A refused encryption leaves the caller's length as it was.
    EXPECT_EQ(length, 5u);
    Bytes sealed;
    ASSERT_EQ(aesGcmEncrypt(key, nonce, {}, plaintext, sealed), 0);
    // One byte less than the plaintext must be refused even though the tag would verify.
    Bytes smallPlain(plaintext.size() - 1);
    EXPECT_EQ(aes.aesDecrypt(4, 0, sealed.data(), sealed.size(), smallPlain.data(), smallPlain.size(), &length,
                             key.data(), nonce.data(), static_cast<int>(nonceLength), nullptr, 0),
              11);
  }
}

// With no AAD and no plaintext, GHASH covers nothing and is zero, so the tag is just E(K, J0). The
// test rebuilds that value on its own.
TEST(OwnGcm, EmptyMessageTagIsEncryptedJ0) {
  const Bytes key = randomBytes(16), nonce = randomBytes(16);
  unsigned char tag[16];
  ASSERT_TRUE(manualGcmEncrypt(key.data(), 16, nonce.data(), 16, nullptr, 0, nullptr, 0, nullptr, 0, tag));
  // J0 = GHASH(H, nonce || 0^64 || [128]64); H = E(K, 0).
  unsigned char h[16] = {}, j0[16], expected[16];
  int length = 0;
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // With padding off, one 16-byte update yields exactly one block, and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  // Encrypts the zero block in place, so h becomes H.
  EVP_EncryptUpdate(ecb, h, &length, h, 16);
  Bytes block = nonce;
  block.resize(32, 0);
  // The nonce's bit length, 16 × 8 = 128, goes in the low byte of the big-endian 64-bit length at
  // the end of the block.
  block[31] = 128;
  gcmGhash(h, block.data(), block.size(), j0);
  EVP_EncryptUpdate(ecb, expected, &length, j0, 16);
  EVP_CIPHER_CTX_free(ecb);
  EXPECT_EQ(hex(tag, 16), hex(expected, 16));
}

TEST(OwnGcm, MultiplyAndGhashKnownValues) {
  // The multiplicative identity of GF(2^128) in this bit order is 0x80 00 ... 00.
  const Bytes one = unhex("80000000000000000000000000000000");
  const Bytes y = randomBytes(16), x = randomBytes(16);
  unsigned char product[16], other[16];
  // Multiplying by the identity must return y unchanged; the next two calls check that the order
  // of the factors does not matter.
  gcmMultiply(one.data(), y.data(), product);
  EXPECT_EQ(hex(product, 16), hex(y));
  gcmMultiply(x.data(), y.data(), product);
  gcmMultiply(y.data(), x.data(), other);
  EXPECT_EQ(hex(product, 16), hex(other, 16));
  // GHASH of test case 2 of the GCM paper: H = E(0^128, 0^128), C = 0388..., no AAD.
  const Bytes h = unhex("66e94bd4ef8a2c3b884cfa59ca342b2e");
  // One ciphertext block, then the length block: 0 bits of AAD and 0x80 = 128 bits of ciphertext.
  const Bytes data = unhex("0388dace60b6a392f328c2b971b2fe7800000000000000000000000000000080");
  unsigned char ghash[16];
  gcmGhash(h.data(), data.data(), data.size(), ghash);
  EXPECT_EQ(hex(ghash, 16), "f38cbb1ad69223dcc3457ae5b6b0f885");
  // GHASH over no data must be the zero block.
  gcmGhash(h.data(), nullptr, 0, ghash);
  EXPECT_EQ(hex(ghash, 16), std::string(32, '0'));
}

// x^(2^128 - 2), the inverse in GF(2^128), by square and multiply with the function under test.
Bytes gfInverse(const Bytes& x) {
  // Square and multiply: after k rounds the exponent is 2^k − 1, after 127 rounds it is 2^127 − 1,
  // and the final squaring gives 2^128 − 2. The output buffer is also an input here.
  Bytes result = unhex("80000000000000000000000000000000");
  for (int bit = 0; bit < 127; ++bit) {
    gcmMultiply(result.data(), result.data(), result.data());
    gcmMultiply(result.data(), x.data(), result.data());
  }
  gcmMultiply(result.data(), result.data(), result.data());
  return result;
}

// A 16-byte nonce whose J0 ends in the given counter value: J0 = ((N*H) ^ L) * H, solved for N.
Bytes nonceForCounter(const Bytes& key, uint32_t counter) {
  // H = E(K, 0) is computed as in the empty-message test.
  Bytes h(16, 0);
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  int length = 0;
  EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  EVP_EncryptUpdate(ecb, h.data(), &length, h.data(), 16);
  EVP_CIPHER_CTX_free(ecb);
  // The top 96 bits of J0 are random; the last four bytes get the counter in big-endian order,
  // e.g. 0xFFFFFFFE becomes ff ff ff fe.
  Bytes j0 = randomBytes(16);
  for (int i = 0; i < 4; ++i) j0[12 + i] = static_cast<unsigned char>(counter >> (24 - 8 * i));
  const Bytes hInverse = gfInverse(h);
  Bytes nonce(16);
  // GHASH over N and then L gives ((N·H) ⊕ L)·H = J0. This step and the next give N = ((J0·H⁻¹) ⊕
  // L)·H⁻¹.
  gcmMultiply(j0.data(), hInverse.data(), nonce.data());
  // L has only its last byte nonzero, so the XOR touches byte 15 alone.
  nonce[15] ^= 0x80;  // L: the nonce's bit length, 128
  gcmMultiply(nonce.data(), hInverse.data(), nonce.data());
  // The construction is checked, so the wrap test below cannot pass by accident.
  Bytes block = nonce;
  block.resize(32, 0);
  block[31] = 0x80;
  unsigned char check[16];
  gcmGhash(h.data(), block.data(), block.size(), check);
  EXPECT_EQ(hex(check, 16), hex(j0));
  return nonce;
}

// Keys are 16 bytes because nonceForCounter computes H with AES-128. Encryption starts at J0 + 1,
// so 0xFFFFFFFE wraps to 0 at the second of the three blocks and 0xFFFFFFFF wraps at the first.
// OpenSSL is the reference for a wrap confined to the low 32 bits.
TEST(OwnGcm, CounterWrapsInItsLast32BitsOnly) {
  const Bytes key = randomBytes(16), plaintext = randomBytes(48), aad = randomBytes(5);
  for (uint32_t counter : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
    const Bytes nonce = nonceForCounter(key, counter);
    Bytes tag;
    const Bytes expected = opensslGcmEncrypt(key, nonce, aad, plaintext, tag);
    Bytes ciphertext(48), ownTag(16);
    ASSERT_TRUE(manualGcmEncrypt(key.data(), 16, nonce.data(), 16, aad.data(), aad.size(), plaintext.data(), 48,
                                 ciphertext.data(), ciphertext.size(), ownTag.data()));
    EXPECT_EQ(hex(ciphertext), hex(expected)) << std::hex << counter;
    EXPECT_EQ(hex(ownTag), hex(tag));
  }
}

// Whichever implementation gcmMultiply picks here, the other one must agree with it.
TEST(OwnGcm, BothMultipliersAgree) {
  // Without the accelerated multiply there is nothing to compare, so the test is skipped, not
  // passed.
  if (!gcm_multiply::acceleratedAvailable()) GTEST_SKIP() << "no carry-less multiplication on this processor";
  for (int round = 0; round < 2000; ++round) {
    Bytes x = randomBytes(16), y = randomBytes(16);
    // Rounds 0 and 2 make x all zeros, and rounds 1 and 3 make it all 0xFF.
    if (round < 4) std::fill(x.begin(), x.end(), round % 2 ? 0xFF : 0x00);  // extremes
    unsigned char portable[16], accelerated[16];
    gcm_multiply::portable(x.data(), y.data(), portable);
    gcm_multiply::accelerated(x.data(), y.data(), accelerated);
    ASSERT_EQ(hex(portable, 16), hex(accelerated, 16)) << hex(x) << " * " << hex(y);
  }
  // A fixed pair after the random ones, so a failure here is reproducible.
  const Bytes h = unhex("66e94bd4ef8a2c3b884cfa59ca342b2e"), c = unhex("0388dace60b6a392f328c2b971b2fe78");
  unsigned char product[16];
  gcm_multiply::portable(c.data(), h.data(), product);
  unsigned char viaAccelerated[16];
  gcm_multiply::accelerated(c.data(), h.data(), viaAccelerated);
  EXPECT_EQ(hex(product, 16), hex(viaAccelerated, 16));
}

}  // namespace
