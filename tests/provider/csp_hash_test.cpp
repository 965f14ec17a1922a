// CryptoAPI hash objects: values, sizes, the state after the value is taken, duplicates that carry
// what was hashed, memory that does not grow with the data, and no hashing state left open.
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>

#include "tests/provider/CspFixture.h"

namespace tests {
namespace {

// Checks the provider's hash objects against OpenSSL: digestOf computes a one-shot reference
// digest. The fixture helpers create, feed and value wrap CPCreateHash, CPHashData and a two-call
// HP_HASHVAL read on the shared context. Tests cover ids and sizes of four algorithms, short
// buffers, duplicates, memory while hashing large input, setting a value directly and the refused
// HMAC calls. TearDown requires fake::openHashes to be zero afterwards, so every test must destroy
// each hash it creates, finished or not.
std::vector<BYTE> digestOf(const EVP_MD* md, const std::string& text) {
  // EVP_MAX_MD_SIZE covers any OpenSSL digest; the vector is cut to the length EVP_Digest reports.
  std::vector<BYTE> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &length, md, nullptr);
  out.resize(length);
  return out;
}

class CspHashFixture : public CspFixture {
 protected:
  HCRYPTHASH create(ALG_ID algorithm) {
    HCRYPTHASH hash = 0;
    EXPECT_EQ(provider::CPCreateHash(context, algorithm, 0, 0, &hash), TRUE);
    return hash;
  }
  void feed(HCRYPTHASH hash, const std::string& text) {
    ASSERT_EQ(provider::CPHashData(context, hash, reinterpret_cast<const BYTE*>(text.data()),
                                   static_cast<DWORD>(text.size()), 0),
              TRUE);
  }
  std::vector<BYTE> value(HCRYPTHASH hash) {
    // The first call, with a null buffer, gets the size; the second reads the value into a buffer
    // of exactly that size.
    DWORD length = 0;
    EXPECT_EQ(provider::CPGetHashParam(context, hash, HP_HASHVAL, nullptr, &length, 0), TRUE);
    std::vector<BYTE> out(length);
    EXPECT_EQ(provider::CPGetHashParam(context, hash, HP_HASHVAL, out.data(), &length, 0), TRUE);
    out.resize(length);
    return out;
  }
  void TearDown() override {
    CspFixture::TearDown();
    // Checked after the base teardown: every hashing state the fake opened must have been closed.
    EXPECT_EQ(fake::openHashes, 0) << "every hashing state was finished";
  }
};

TEST_F(CspHashFixture, ValuesSizesAndIdsOfTheFourAlgorithms) {
  const struct {
    ALG_ID id;
    const EVP_MD* (*md)();
    DWORD size;
  } cases[] = {{CALG_SHA1, EVP_sha1, 20}, {CALG_SHA_256, EVP_sha256, 32}, {CALG_SHA_384, EVP_sha384, 48},
               {CALG_SHA_512, EVP_sha512, 64}};
  for (const auto& c : cases) {
    HCRYPTHASH hash = create(c.id);
    feed(hash, "hello ");
    // Two feeds must give the same digest as one digest of "hello world".
    feed(hash, "world");
    DWORD number = 0;
    DWORD length = 4;
    ASSERT_EQ(provider::CPGetHashParam(context, hash, HP_ALGID, reinterpret_cast<BYTE*>(&number), &length, 0), TRUE);
    EXPECT_EQ(number, c.id);
    ASSERT_EQ(provider::CPGetHashParam(context, hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&number), &length, 0),
              TRUE);
    EXPECT_EQ(number, c.size);
    EXPECT_EQ(value(hash), digestOf(c.md(), "hello world"));
    EXPECT_EQ(value(hash), digestOf(c.md(), "hello world")) << "a second read answers the same";
    // Once the value has been read, further data is refused with NTE_BAD_HASH_STATE.
    EXPECT_FAILS_WITH(provider::CPHashData(context, hash, reinterpret_cast<const BYTE*>("x"), 1, 0),
                      NTE_BAD_HASH_STATE);
    EXPECT_EQ(provider::CPDestroyHash(context, hash), TRUE);
  }
  HCRYPTHASH hash = 0;
  // MD5 is not one of the four accepted algorithms, and any nonzero flags are refused. Neither
  // failure writes the handle.
  EXPECT_FAILS_WITH(provider::CPCreateHash(context, CALG_MD5, 0, 0, &hash), NTE_BAD_ALGID);
  EXPECT_FAILS_WITH(provider::CPCreateHash(context, CALG_SHA_256, 0, 1, &hash), NTE_BAD_FLAGS);
  EXPECT_EQ(hash, 0u);
}

TEST_F(CspHashFixture, ShortBuffersLoseNothing) {
  HCRYPTHASH hash = create(CALG_SHA1);
  feed(hash, "abc");
  BYTE small[16];
  DWORD length = sizeof small;
  // 16 bytes is short of SHA-1's 20. The call reports the needed length, and the hash is left
  // intact, so the full read afterwards still matches.
  EXPECT_FAILS_WITH(provider::CPGetHashParam(context, hash, HP_HASHVAL, small, &length, 0), ERROR_MORE_DATA);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(value(hash), digestOf(EVP_sha1(), "abc"));
  DWORD id = 0;
  // HP_ALGID needs four bytes, so three is refused the same way.
  length = 3;
  EXPECT_FAILS_WITH(provider::CPGetHashParam(context, hash, HP_ALGID, reinterpret_cast<BYTE*>(&id), &length, 0),
                    ERROR_MORE_DATA);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(provider::CPDestroyHash(context, hash), TRUE);
}

TEST_F(CspHashFixture, ADuplicateCarriesWhatWasHashed) {
  HCRYPTHASH original = create(CALG_SHA_256);
  feed(original, "ab");
  HCRYPTHASH copy = 0;
  // Duplicating after "ab" copies the running state, so each handle then reaches the digest of
  // "abc" on its own.
  ASSERT_EQ(provider::CPDuplicateHash(context, original, nullptr, 0, &copy), TRUE);
  feed(original, "c");
  feed(copy, "c");
  EXPECT_EQ(value(original), digestOf(EVP_sha256(), "abc"));
  EXPECT_EQ(value(copy), digestOf(EVP_sha256(), "abc"));
  HCRYPTHASH late = 0;
  // Duplicating after the value was taken copies the finished value.
  ASSERT_EQ(provider::CPDuplicateHash(context, original, nullptr, 0, &late), TRUE);
  EXPECT_EQ(value(late), digestOf(EVP_sha256(), "abc")) << "a taken value is copied";
  for (HCRYPTHASH hash : {original, copy, late}) EXPECT_EQ(provider::CPDestroyHash(context, hash), TRUE);
}

// The process's resident memory in bytes.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(CspHashFixture, MemoryDoesNotGrowWithTheAmountHashed) {
  // 64 pieces of 1 MiB each. Memory is sampled after the first piece and after the rest, so the 4
  // MiB limit applies while 63 MiB more are hashed.
  constexpr size_t kPiece = 1 << 20;
  constexpr int kPieces = 64;
  std::vector<BYTE> piece(kPiece);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<BYTE>(i * 131 + 7);
  EVP_MD_CTX* reference = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(reference, EVP_sha256(), nullptr), 1);

  HCRYPTHASH hash = create(CALG_SHA_256);
  ASSERT_EQ(provider::CPHashData(context, hash, piece.data(), kPiece, 0), TRUE);
  // OpenSSL's running context gets the same pieces, giving the reference digest.
  EVP_DigestUpdate(reference, piece.data(), kPiece);
  const size_t before = residentBytes();
  for (int i = 1; i < kPieces; ++i) {
    ASSERT_EQ(provider::CPHashData(context, hash, piece.data(), kPiece, 0), TRUE);
    EVP_DigestUpdate(reference, piece.data(), kPiece);
  }
  const size_t after = residentBytes();
  // A drop in resident memory counts as zero growth.
  EXPECT_LT(after > before ? after - before : 0, size_t{4} << 20) << "63 MiB more hashed";

  std::vector<BYTE> expected(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_DigestFinal_ex(reference, expected.data(), &length);
  EVP_MD_CTX_free(reference);
  expected.resize(length);
  EXPECT_EQ(value(hash), expected);
  EXPECT_EQ(provider::CPDestroyHash(context, hash), TRUE);
}

TEST_F(CspHashFixture, ValueSetAndHmacRefused) {
  HCRYPTHASH hash = create(CALG_SHA_256);
  feed(hash, "dropped");
  std::vector<BYTE> given(32, 0x5C);
  // Setting HP_HASHVAL replaces the digest of "dropped" with the given 32 bytes, which the next
  // read returns.
  ASSERT_EQ(provider::CPSetHashParam(context, hash, HP_HASHVAL, given.data(), 0), TRUE);
  EXPECT_EQ(value(hash), given);
  HMAC_INFO info{CALG_SHA_256, nullptr, 0, nullptr, 0};
  EXPECT_FAILS_WITH(provider::CPSetHashParam(context, hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0),
                    NTE_BAD_TYPE);
  DWORD length = sizeof info;
  EXPECT_FAILS_WITH(provider::CPGetHashParam(context, hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), &length, 0),
                    NTE_BAD_TYPE);
  // CPHashSessionKey is not implemented.
  EXPECT_FAILS_WITH(provider::CPHashSessionKey(context, hash, 0, 0), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(provider::CPDestroyHash(context, hash), TRUE);
  HCRYPTHASH unfinished = create(CALG_SHA_512);
  feed(unfinished, "never finished");
  EXPECT_EQ(provider::CPDestroyHash(context, unfinished), TRUE) << "its hashing state is released too";
}

}  // namespace
}  // namespace tests
