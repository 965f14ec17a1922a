/*
 * Checks the key derivation functions against OpenSSL. passwordToBmpString turns a UTF-8 password
 * into big-endian UTF-16 with a two-byte terminator. pkcs12Kdf must match PKCS12_key_gen_uni, and
 * pbkdf2 must match PKCS5_PBKDF2_HMAC, across hashes, purpose ids, salt and password lengths,
 * output sizes and iteration counts. Salts are random on each run, so agreement is checked rather
 * than fixed outputs, except for one known PBKDF2 vector. The refusal cases pin the accepted hash
 * names and the limits on output length and iteration count.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include "crypto/pkcs12/P12KeyDerivation.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using tests::Bytes;
using tests::fromHex;

// Pairs the hash name the code takes with the OpenSSL digest that computes the expected output.
struct HashCase {
  const char16_t* name;
  const EVP_MD* (*md)();
};
const HashCase kHashes[] = {{u"SHA1", EVP_sha1}, {u"SHA256", EVP_sha256}, {u"SHA384", EVP_sha384},
                            {u"SHA512", EVP_sha512}};

Bytes randomBytes(size_t n) {
  Bytes out(n);
  // A zero length returns an empty salt without calling RAND_bytes.
  if (n) RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

TEST(PasswordToBmpString, BigEndianWithTerminator) {
  EXPECT_EQ(passwordToBmpString("ab"), fromHex("00 61 00 62 00 00"));
  EXPECT_EQ(passwordToBmpString("\xC3\xA9"), fromHex("00 E9 00 00"));          // e acute
  EXPECT_EQ(passwordToBmpString("\xE2\x82\xAC"), fromHex("20 AC 00 00"));      // euro sign
  // A character beyond the BMP becomes two UTF-16 units, and an invalid byte or a cut sequence
  // each become FFFD.
  EXPECT_EQ(passwordToBmpString("\xF0\x9F\x98\x80"), fromHex("D8 3D DE 00 00 00"));  // beyond the BMP
  EXPECT_EQ(passwordToBmpString("\xFF" "a"), fromHex("FF FD 00 61 00 00"));    // invalid byte
  EXPECT_EQ(passwordToBmpString("\xC3"), fromHex("FF FD 00 00"));             // cut sequence
}

TEST(PasswordToBmpString, NullAndEmptyGiveNothing) {
  // Null and empty both give no bytes, not even the terminator; the
  // EmptyPasswordContributesNoBlock test relies on that.
  EXPECT_TRUE(passwordToBmpString(nullptr).empty());
  EXPECT_TRUE(passwordToBmpString("").empty());
}

TEST(Pkcs12Kdf, MatchesOpenSslForEveryHashIdAndLength) {
  for (const HashCase& hash : kHashes) {
    for (unsigned char id : {kP12KeyMaterial, kP12Iv, kP12MacKey}) {
      // The salt and password lengths span none, part of one block and several blocks, and output
      // sizes 5, 24 and 100 span part of one hash output to several.
      for (size_t saltLength : {0u, 8u, 20u, 130u}) {
        for (const char* password : {"ab", "correct horse battery staple, long enough for two blocks of 64 bytes"}) {
          const Bytes salt = randomBytes(saltLength);
          const Bytes bmp = passwordToBmpString(password);
          for (size_t wanted : {5u, 24u, 100u}) {
            for (uint32_t iterations : {1u, 3u}) {
              Bytes expected(wanted);
              // PKCS12_key_gen_uni takes non-const pointers and int lengths, hence the casts; it
              // returns 1 on success.
              ASSERT_EQ(PKCS12_key_gen_uni(const_cast<unsigned char*>(bmp.data()), static_cast<int>(bmp.size()),
                                           const_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size()), id,
                                           static_cast<int>(iterations), static_cast<int>(wanted), expected.data(),
                                           hash.md()),
                        1);
              EXPECT_EQ(pkcs12Kdf(hash.name, id, bmp.data(), bmp.size(), salt.data(), salt.size(), iterations, wanted),
                        expected);
            }
          }
        }
      }
    }
  }
}

TEST(Pkcs12Kdf, EmptyPasswordContributesNoBlock) {
  const Bytes salt = randomBytes(8);
  Bytes expected(20);
  ASSERT_EQ(PKCS12_key_gen_uni(nullptr, 0, const_cast<unsigned char*>(salt.data()), 8, 3, 1, 20, expected.data(),
                               EVP_sha1()),
            1);
  EXPECT_EQ(pkcs12Kdf(u"SHA1", 3, nullptr, 0, salt.data(), salt.size(), 1, 20), expected);
  EXPECT_EQ(pkcs12Kdf(u"SHA1", 3, nullptr, 0, salt.data(), salt.size(), 0, 20), expected) << "0 hashes once";
}

TEST(Pkcs12Kdf, RefusesWhatItCannotDo) {
  const Bytes salt = randomBytes(8);
  const Bytes bmp = passwordToBmpString("x");
  // MD5 and SHA224 are not accepted names, a zero output length gives nothing, and 10000001
  // iterations is over the limit.
  EXPECT_TRUE(pkcs12Kdf(u"MD5", 1, bmp.data(), bmp.size(), salt.data(), 8, 1, 16).empty());
  EXPECT_TRUE(pkcs12Kdf(u"SHA224", 1, bmp.data(), bmp.size(), salt.data(), 8, 1, 16).empty());
  EXPECT_TRUE(pkcs12Kdf(u"SHA1", 1, bmp.data(), bmp.size(), salt.data(), 8, 1, 0).empty());
  EXPECT_TRUE(pkcs12Kdf(u"SHA1", 1, bmp.data(), bmp.size(), salt.data(), 8, 10000001, 16).empty());
}

TEST(Pbkdf2, MatchesOpenSsl) {
  for (const HashCase& hash : kHashes) {
    // 65 and 130 exceed even one SHA-512 output, so every hash needs several PBKDF2 blocks.
    for (size_t wanted : {16u, 24u, 32u, 65u, 130u}) {
      const Bytes salt = randomBytes(16);
      const std::string password = "pässword";
      for (uint64_t iterations : {1u, 2u, 50u}) {
        Bytes expected(wanted);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                    static_cast<int>(salt.size()), static_cast<int>(iterations), hash.md(),
                                    static_cast<int>(wanted), expected.data()),
                  1);
        // pbkdf2 takes the raw UTF-8 bytes of the password, unlike pkcs12Kdf, which takes the BMP
        // form.
        EXPECT_EQ(pbkdf2(hash.name, reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                         salt.data(), salt.size(), iterations, wanted),
                  expected);
      }
    }
  }
}

TEST(Pbkdf2, Rfc6070Vector) {
  const std::string password = "password";
  const std::string salt = "salt";
  EXPECT_EQ(pbkdf2(u"SHA1", reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                   reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), 4096, 20),
            fromHex("4b007901b765489abead49d926f721d065a429c1"));
}

TEST(Pbkdf2, EmptyPasswordAndRefusals) {
  const Bytes salt = randomBytes(8);
  Bytes expected(32);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("", 0, salt.data(), 8, 3, EVP_sha256(), 32, expected.data()), 1);
  EXPECT_EQ(pbkdf2(u"SHA256", nullptr, 0, salt.data(), salt.size(), 3, 32), expected);
  EXPECT_TRUE(pbkdf2(u"SHA256", nullptr, 0, salt.data(), salt.size(), 3, 0).empty());
  EXPECT_TRUE(pbkdf2(u"MD5", nullptr, 0, salt.data(), salt.size(), 3, 16).empty());
  // One past kP12MaxIterations gives an empty result.
  EXPECT_TRUE(pbkdf2(u"SHA256", nullptr, 0, salt.data(), salt.size(), kP12MaxIterations + 1, 16).empty());
}

}  // namespace
