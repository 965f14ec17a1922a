// Import and export through the table against the fake core: public keys kept whole, AES keys stored
// on the token, keys held by the key object with their own IV, and hostile blobs refused.
#include <cstring>

#include "tests/provider/KspFixture.h"

namespace tests {
namespace {

using Bytes = std::vector<BYTE>;

// Appends the value as four bytes, lowest byte first, which is the byte order of the blob header
// fields.
void putLe32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Builds a public blob from six little-endian 32-bit fields (magic, bit length, exponent byte
// count, modulus byte count, two zeros), then the exponent bytes, then (bits + 7) / 8 modulus
// bytes of 0xC0 ^ i. For 2048 bits and exponent {0x03} that is 24 + 1 + 256 = 281 bytes.
Bytes rsaPublicBlob(uint32_t bits, const Bytes& exponent) {
  Bytes blob;
  for (uint32_t v : {static_cast<uint32_t>(BCRYPT_RSAPUBLIC_MAGIC), bits, static_cast<uint32_t>(exponent.size()),
                     (bits + 7) / 8, 0u, 0u}) {
    putLe32(blob, v);
  }
  blob.insert(blob.end(), exponent.begin(), exponent.end());
  for (uint32_t i = 0; i < (bits + 7) / 8; ++i) blob.push_back(static_cast<BYTE>(0xC0 ^ i));
  return blob;
}

class KspImportFixture : public KspFixture {
 protected:
  // Clears key first so a failed import leaves it 0. Every nonzero handle is recorded in opened,
  // even when the status is an error.
  SECURITY_STATUS import(const char16_t* type, Bytes blob, NCRYPT_KEY_HANDLE& key, NCRYPT_KEY_HANDLE with = 0) {
    key = 0;
    SECURITY_STATUS status = table->ImportKey(provider, with, type, nullptr, &key, blob.data(),
                                              static_cast<DWORD>(blob.size()), 0);
    if (key) opened.push_back(key);
    return status;
  }
  // Makes two calls: the first only asks for the size, the second fills a buffer of that size. An
  // empty result means either call failed; pass status to get the code.
  Bytes exportKey(NCRYPT_KEY_HANDLE key, const char16_t* type, SECURITY_STATUS* status = nullptr) {
    DWORD size = 0;
    SECURITY_STATUS result = table->ExportKey(provider, key, 0, type, nullptr, nullptr, 0, &size, 0);
    Bytes out(size);
    if (result == 0) result = table->ExportKey(provider, key, 0, type, nullptr, out.data(), size, &size, 0);
    if (status) *status = result;
    return result == 0 ? out : Bytes();
  }
};

TEST_F(KspImportFixture, PublicKeysKeepTheirExponent) {
  Bytes blob = rsaPublicBlob(2048, {0x03});
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(import(u"RSAPUBLICBLOB", blob, key), 0);
  EXPECT_EQ(exportKey(key, u"RSAPUBLICBLOB"), blob);
  // A validated PIN is stored for the fake token first, so Encrypt runs with a PIN already
  // recorded.
  provider::pinStates().storeValidatedPin(kFakeSerial, "1234");
  BYTE input[8] = {1};
  Bytes output(256);
  DWORD size = 0;
  ASSERT_EQ(table->Encrypt(provider, key, input, 8, nullptr, output.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG), 0);
  // The fake keeps the DER key it was given. Its last three bytes, 02 01 03, are a one-byte DER
  // INTEGER with value 3, so the imported exponent reached the token unchanged.
  const Bytes& der = fake::core().encryptKeys.back();
  const Bytes tail{0x02, 0x01, 0x03};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), der.end() - 3)) << "the encryption uses exponent 3";
  NCRYPT_KEY_HANDLE odd = 0;
  // A 1536-bit blob with exponent bytes 1, 0, 1 is refused as not supported rather than as bad
  // data.
  EXPECT_EQ(import(u"RSAPUBLICBLOB", rsaPublicBlob(1536, {1, 0, 1}), odd), NTE_NOT_SUPPORTED);
}

TEST_F(KspImportFixture, LegacyExportOfA2048BitKey) {
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  Bytes legacy = exportKey(key, u"CAPIPUBLICBLOB");
  // 276 is 20 header bytes plus the 256-byte modulus of a 2048-bit key.
  ASSERT_EQ(legacy.size(), 276u);
  EXPECT_EQ(Bytes(legacy.begin(), legacy.begin() + 8), (Bytes{0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00}));
  VelqorKeyPair pair = fake::makeKeyPair(kRsaId, 2, 3);
  // The legacy modulus is stored in reverse byte order: legacy[20] is the last byte of the pair's
  // public key and legacy[275] is its first byte.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(legacy[20 + i], pair.publicKey[255 - i]);
  NCRYPT_KEY_HANDLE back = 0;
  // Importing the legacy blob and exporting it as a CNG blob must give the same bytes as the
  // original key's CNG export.
  ASSERT_EQ(import(u"CAPIPUBLICBLOB", legacy, back), 0);
  Bytes cng = exportKey(back, u"RSAPUBLICBLOB");
  EXPECT_EQ(cng, exportKey(key, u"RSAPUBLICBLOB")) << "the legacy blob's modulus comes back big-endian";
}

TEST_F(KspImportFixture, UnexportableKeysAndTypes) {
  NCRYPT_KEY_HANDLE rsa = openKey(kRsaId);
  NCRYPT_KEY_HANDLE ec = openKey(kEcId);
  SECURITY_STATUS status = 0;
  // A private blob of an RSA key, an EC blob of an RSA key and an RSA blob of an EC key are all
  // refused as not supported.
  exportKey(rsa, u"PRIVATEBLOB", &status);
  EXPECT_EQ(status, NTE_NOT_SUPPORTED);
  exportKey(rsa, u"ECCPUBLICBLOB", &status);
  EXPECT_EQ(status, NTE_NOT_SUPPORTED);
  exportKey(ec, u"RSAPUBLICBLOB", &status);
  EXPECT_EQ(status, NTE_NOT_SUPPORTED) << "an EC key is no RSA blob";
}

TEST_F(KspImportFixture, HostileBlobsAreBadData) {
  Bytes huge = rsaPublicBlob(2048, {1, 0, 1});
  // Offset 12 is the modulus byte count. It is overwritten with a length far beyond the end of the
  // blob.
  std::memcpy(&huge[12], "\xF0\xFF\xFF\xFF", 4);
  Bytes shortBlob = rsaPublicBlob(2048, {1, 0, 1});
  // Cut to 200 bytes, shorter than the 24-byte header plus the 3 exponent bytes and 256 modulus
  // bytes the header announces.
  shortBlob.resize(200);
  Bytes wrongMagic = rsaPublicBlob(2048, {1, 0, 1});
  // Changes the top byte of the magic so it no longer matches.
  wrongMagic[3] = '2';
  Bytes keyData;
  putLe32(keyData, BCRYPT_KEY_DATA_BLOB_MAGIC);
  putLe32(keyData, 1);
  // A key data blob whose length field is huge but which carries no key bytes at all.
  putLe32(keyData, 0xFFFFFFF0u);
  // Each blob, including an 11-byte legacy blob and 16 bytes of opaque data, must fail as bad data
  // and leave the handle 0.
  const struct {
    const char16_t* type;
    Bytes blob;
  } cases[] = {{u"RSAPUBLICBLOB", huge},      {u"PUBLICBLOB", shortBlob}, {u"RSAPUBLICBLOB", wrongMagic},
               {u"CAPIPUBLICBLOB", Bytes(11)}, {u"KeyDataBlob", keyData}, {u"OpaqueKeyBlob", Bytes(16, 1)}};
  for (const auto& c : cases) {
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(import(c.type, c.blob, key), NTE_BAD_DATA);
    EXPECT_EQ(key, 0u);
  }
  // No hostile blob got as far as an AES import on the token.
  EXPECT_EQ(fake::core().importAesCalls, 0);
}

TEST_F(KspImportFixture, KeyDataBlobsByKeySize) {
  // Key lengths of 16, 24 and 32 bytes are stored with the algorithm codes 8, 11 and 10 that the
  // test expects. A 20-byte key is refused as not supported before the token is called.
  const struct {
    uint32_t size;
    SECURITY_STATUS status;
    uint32_t type;
  } cases[] = {{16, 0, 8}, {24, 0, 11}, {32, 0, 10}, {20, NTE_NOT_SUPPORTED, 0}};
  for (const auto& c : cases) {
    Bytes blob;
    putLe32(blob, BCRYPT_KEY_DATA_BLOB_MAGIC);
    putLe32(blob, 1);
    putLe32(blob, c.size);
    // The header is three 32-bit fields (magic, version 1, key length), followed by c.size key
    // bytes of 0x42.
    blob.resize(12 + c.size, 0x42);
    int before = fake::core().importAesCalls;
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(import(u"KeyDataBlob", blob, key), c.status) << c.size;
    if (c.status == 0) {
      EXPECT_EQ(fake::core().aesKeys[kFakeSerial].back().algorithm, c.type);
    } else {
      EXPECT_EQ(fake::core().importAesCalls, before) << "refused before the token";
    }
  }
}

TEST_F(KspImportFixture, OpaqueBlobCarriesItsIv) {
  VelqorSymmetricKey kek;
  kek.algorithm = 8;
  kek.keyLength = 16;
  std::memset(kek.key, 0x11, 16);
  VelqorSymmetricKey other = kek;
  std::memset(other.key, 0x99, 16);
  // Two keys are stored on the token, with the one filled with 0x11 listed last.
  fake::core().aesKeys[kFakeSerial] = {other, kek};
  // The blob is 48 bytes: 16 bytes of 0x1F, then 32 bytes of 0x2E. The first 16 must arrive as the
  // IV, and the remaining 32 give a key stored with the same code as the 32-byte key data case.
  Bytes blob(16, 0x1F);
  blob.resize(48, 0x2E);
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(import(u"OpaqueKeyBlob", blob, key), 0);
  ASSERT_GE(fake::core().lastIv.size(), 2u);
  EXPECT_EQ(fake::core().lastIv.back(), Bytes(16, 0x1F));
  EXPECT_EQ(fake::core().aesKeys[kFakeSerial].back().algorithm, 10u) << "32 unwrapped bytes";
}

TEST_F(KspImportFixture, EncryptedKeysNeedAnImportKey) {
  // Without an import key, OpaqueTransport fails as a bad key and any other type as not supported.
  // With an import key, even an unknown type name is taken as an encrypted key. Once the first
  // byte is 20, a known type fails as not supported.
  Bytes blob(33, 0x42);
  blob[0] = 24;
  NCRYPT_KEY_HANDLE key = 0;
  EXPECT_EQ(import(u"OpaqueTransport", blob, key), NTE_BAD_KEY);
  EXPECT_EQ(import(u"Whatever", blob, key), NTE_NOT_SUPPORTED);
  NCRYPT_KEY_HANDLE unwrapping = openKey(kSmallId);
  EXPECT_EQ(import(u"Whatever", blob, key, unwrapping), 0) << "any type with an import key is an encrypted key";
  blob[0] = 20;
  EXPECT_EQ(import(u"PKCS8_PRIVATEKEY", blob, key, unwrapping), NTE_NOT_SUPPORTED);
}

TEST_F(KspImportFixture, SymmetricKeysDecryptWithTheirOwnIv) {
  provider::pinStates().storeValidatedPin(kFakeSerial, "1234");
  NCRYPT_KEY_HANDLE unwrapping = openKey(kSmallId);
  // The first byte equals the number of bytes after it: 24 of 25 for one key and 16 of 17 for the
  // other.
  Bytes des(25, 0x42);
  des[0] = 24;
  Bytes aes(17, 0x11);
  aes[0] = 16;
  NCRYPT_KEY_HANDLE desKey = 0;
  NCRYPT_KEY_HANDLE aesKey = 0;
  ASSERT_EQ(import(u"OpaqueTransport", des, desKey, unwrapping), 0);
  ASSERT_EQ(import(u"OpaqueTransport", aes, aesKey, unwrapping), 0);
  Bytes iv16(16, 0xA1);
  Bytes iv8(8, 0xB2);
  // The key built from 24 bytes takes only an 8-byte IV and refuses a 16-byte one. The 16-byte key
  // takes a 16-byte IV.
  EXPECT_EQ(table->SetKeyProperty(provider, desKey, u"IV", iv16.data(), 16, 0), NTE_INVALID_PARAMETER);
  ASSERT_EQ(table->SetKeyProperty(provider, desKey, u"IV", iv8.data(), 8, 0), 0);
  ASSERT_EQ(table->SetKeyProperty(provider, aesKey, u"IV", iv16.data(), 16, 0), 0);
  Bytes cipher(32, 0x77);
  Bytes plain(32);
  DWORD size = 0;
  ASSERT_EQ(table->Decrypt(provider, desKey, cipher.data(), 32, nullptr, plain.data(), 32, &size, 0), 0);
  // The fake records the IV of each decryption. Each must be the IV set on its own key, even
  // though the other key's IV was set later.
  EXPECT_EQ(fake::core().lastIv.back(), iv8);
  ASSERT_EQ(table->Decrypt(provider, aesKey, cipher.data(), 32, nullptr, plain.data(), 32, &size, 0), 0);
  EXPECT_EQ(fake::core().lastIv.back(), iv16) << "each key keeps its own IV";
  EXPECT_EQ(size, 32u);
  std::u16string ecb = u"ChainingModeECB";
  // 15 characters plus the string's terminating zero make 16 UTF-16 units, which is 32 bytes.
  ASSERT_EQ(table->SetKeyProperty(provider, aesKey, u"ChainingMode", reinterpret_cast<BYTE*>(&ecb[0]), 32, 0), 0);
  // After switching to ECB, decryption is refused as not supported.
  EXPECT_EQ(table->Decrypt(provider, aesKey, cipher.data(), 32, nullptr, plain.data(), 32, &size, 0),
            NTE_NOT_SUPPORTED);
}

}  // namespace
}  // namespace tests
