/*
 * Checks the decryption layer on its own: removeP12Padding on hand-picked texts, and pbeDecrypt
 * and pbes2Decrypt on hand-built parameter structures with unsupported schemes and malformed
 * shapes. Inputs are written with the TestDer helpers and read back through derReadTlv, so each
 * function gets a DerElement as the parser would hand it over.
 */
#include <gtest/gtest.h>

#include "crypto/pkcs12/P12Decryption.h"
#include "crypto/pkcs12/P12KeyDerivation.h"
#include "tests/crypto_pkcs12/TestDer.h"

namespace {

using namespace p12test;
using tests::fromHex;

TEST(P12Padding, RemovedOnlyWhenWellFormed) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Padding is stripped only when the last byte n lies in 1..16, n is no longer than the text, and
  // the last n bytes all equal n; otherwise the text is left as it is, so "41 42 00" keeps its
  // zero byte.
  for (const Case& c : {Case{"41 42 03 03 03", "41 42"}, Case{"01", ""}, Case{"41 42 00", "41 42 00"},
                        Case{"41 11", "41 11"},                      // above 16
                        Case{"41 02 03", "41 02 03"},                // inconsistent
                        Case{"03 03", "03 03"},                      // longer than the text
                        Case{"", ""}}) {
    Bytes text = fromHex(c.in);
    removeP12Padding(text);
    EXPECT_EQ(text, fromHex(c.out)) << c.in;
  }
  // A full block of sixteen 0x10 bytes is all padding and leaves nothing.
  Bytes full(16, 0x10);
  removeP12Padding(full);
  EXPECT_TRUE(full.empty());
}

// A failed read counts as a test failure and returns a default DerElement.
DerElement read(const Bytes& bytes) {
  DerElement element;
  EXPECT_TRUE(derReadTlv(bytes.data(), bytes.size(), element));
  return element;
}

// Builds SEQUENCE { salt OCTET STRING of eight 0x07 bytes, iterations }; the caller passes the
// whole INTEGER TLV so that malformed counts can be given.
Bytes pbeParameters(const Bytes& iterations) { return sequence({tlv(0x04, Bytes(8, 7)), iterations}); }

TEST(PbeDecrypt, RefusesUnsupportedSchemesAndShapes) {
  const Bytes bmp = passwordToBmpString("pw");
  const Bytes ciphertext(16, 0x55);
  const Bytes parameters = pbeParameters(fromHex("02 01 01"));
  std::vector<unsigned char> plaintext;
  for (const char* oid : {"06 0A 2A 86 48 86 F7 0D 01 0C 01 01",    // RC4-128
                          "06 0A 2A 86 48 86 F7 0D 01 0C 01 05",    // RC2-128
                          "06 09 2A 86 48 86 F7 0D 01 0C 01"}) {    // truncated identifier
    EXPECT_FALSE(pbeDecrypt(read(fromHex(oid)), read(parameters), bmp.data(), bmp.size(), ciphertext.data(),
                            ciphertext.size(), plaintext))
        << oid;
  }
  const Bytes tripleDes = fromHex("06 0A 2A 86 48 86 F7 0D 01 0C 01 03");
  const Bytes rc2 = fromHex("06 0A 2A 86 48 86 F7 0D 01 0C 01 06");
  // Iteration count above the limit, of nine bytes, of zero bytes; salt not an OCTET STRING.
  for (const Bytes& bad : {pbeParameters(fromHex("02 04 00 98 96 81")),
                           pbeParameters(fromHex("02 09 01 00 00 00 00 00 00 00 00")), pbeParameters(fromHex("02 00")),
                           sequence({fromHex("02 01 08"), fromHex("02 01 01")}), sequence({tlv(0x04, Bytes(8, 7))})}) {
    EXPECT_FALSE(pbeDecrypt(read(tripleDes), read(bad), bmp.data(), bmp.size(), ciphertext.data(), ciphertext.size(),
                            plaintext));
  }
  // RC2 needs whole, non-empty blocks.
  EXPECT_FALSE(pbeDecrypt(read(rc2), read(parameters), bmp.data(), bmp.size(), ciphertext.data(), 0, plaintext));
  EXPECT_FALSE(pbeDecrypt(read(rc2), read(parameters), bmp.data(), bmp.size(), ciphertext.data(), 12, plaintext));
  // The 0x55 bytes are not real ciphertext, so success shows only that the shape checks pass; 16
  // bytes are expected back.
  EXPECT_TRUE(pbeDecrypt(read(rc2), read(parameters), bmp.data(), bmp.size(), ciphertext.data(), 16, plaintext));
  EXPECT_EQ(plaintext.size(), 16u);
}

// Builds SEQUENCE { SEQUENCE { kdf OID, SEQUENCE { 8-byte salt, iterations } }, SEQUENCE { cipher
// OID, iv } }.
Bytes pbes2Parameters(const Bytes& kdfOid, const Bytes& iterations, const Bytes& cipherOid, const Bytes& iv) {
  return sequence({sequence({kdfOid, sequence({tlv(0x04, Bytes(8, 1)), iterations})}), sequence({cipherOid, iv})});
}

TEST(Pbes2Decrypt, RefusesUnsupportedSchemesAndShapes) {
  const Bytes pbkdf2Oid = fromHex("06 09 2A 86 48 86 F7 0D 01 05 0C");
  const Bytes scryptOid = fromHex("06 09 2B 06 01 04 01 DA 47 04 0B");
  const Bytes aes256 = fromHex("06 09 60 86 48 01 65 03 04 01 2A");
  const Bytes aes256Gcm = fromHex("06 09 60 86 48 01 65 03 04 01 2E");
  const Bytes iv = tlv(0x04, Bytes(16, 0));
  const Bytes ciphertext(32, 0x42);
  std::vector<unsigned char> plaintext;
  const unsigned char password[] = {'p', 'w'};
  auto decrypt = [&](const Bytes& parameters) {
    return pbes2Decrypt(read(parameters), password, 2, ciphertext.data(), ciphertext.size(), plaintext);
  };
  // PBKDF2 with AES-256-CBC and a 16-byte IV OCTET STRING decrypts; each following case changes
  // one part and must be refused.
  EXPECT_TRUE(decrypt(pbes2Parameters(pbkdf2Oid, fromHex("02 01 01"), aes256, iv)));
  EXPECT_FALSE(decrypt(pbes2Parameters(scryptOid, fromHex("02 01 01"), aes256, iv)));
  EXPECT_FALSE(decrypt(pbes2Parameters(pbkdf2Oid, fromHex("02 01 01"), aes256Gcm, iv)));
  // "02 04 00 98 96 81" encodes 10000001.
  EXPECT_FALSE(decrypt(pbes2Parameters(pbkdf2Oid, fromHex("02 04 00 98 96 81"), aes256, iv)));
  EXPECT_FALSE(decrypt(pbes2Parameters(pbkdf2Oid, fromHex("02 01 01"), aes256, tlv(0x04, Bytes(8, 0)))));
  EXPECT_FALSE(decrypt(pbes2Parameters(pbkdf2Oid, fromHex("02 01 01"), aes256, fromHex("05 00"))));
  // 31 bytes is not a whole number of 16-byte AES blocks.
  EXPECT_FALSE(pbes2Decrypt(read(pbes2Parameters(pbkdf2Oid, fromHex("02 01 01"), aes256, iv)), password, 2,
                            ciphertext.data(), 31, plaintext));
}

}  // namespace
