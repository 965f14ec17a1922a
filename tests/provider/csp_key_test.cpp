// CryptoAPI key objects against the fake core: which key pair a key spec takes, key parameters by
// the buffer rule, new key pairs, public-key export and the hostile or unsupported blobs.
#include <gtest/gtest.h>

#include <cstring>

#include "provider/CspObjects.h"
#include "tests/provider/CspFixture.h"

namespace tests {
namespace {

// Exercises the provider's key objects against the fake core. Tests cover choosing a key pair by
// key spec in each container, and reading key parameters under the rule that a short buffer fails
// with ERROR_MORE_DATA while reporting the needed length. They also cover generating key pairs,
// exporting a public key, and importing public, plaintext, session and AES-wrapped blobs, both
// valid and malformed. userKey and tests that make keys push handles onto keys, which TearDown
// destroys before the base teardown; a test that destroys its key itself clears that list. blobOf,
// le32 and publicBlob build import blobs byte by byte.
class CspKeys : public CspFixture {
 protected:
  HCRYPTKEY userKey(DWORD spec) {
    HCRYPTKEY key = 0;
    EXPECT_TRUE(provider::CPGetUserKey(context, spec, &key));
    // The handle is recorded so TearDown destroys it.
    keys.push_back(key);
    return key;
  }
  DWORD keyDword(HCRYPTKEY key, DWORD param) {
    DWORD value = 0;
    DWORD length = 4;
    EXPECT_TRUE(provider::CPGetKeyParam(context, key, param, reinterpret_cast<BYTE*>(&value), &length, 0));
    return value;
  }
  void giveThePin() {
    ASSERT_TRUE(provider::CPSetProvParam(context, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
  }
  void TearDown() override {
    for (HCRYPTKEY key : keys) provider::CPDestroyKey(context, key);
    CspFixture::TearDown();
  }
  std::vector<HCRYPTKEY> keys;
};

// A context per container, and what each key spec gives there.
TEST_F(CspKeys, KeySpecAgainstUsage) {
  // algId 0 marks a spec that must fail with NTE_BAD_KEY. The EC container has no key-exchange
  // key, kSmallId has no signature key, and spec 7 is neither AT_SIGNATURE nor AT_KEYEXCHANGE.
  const struct {
    uint8_t container;
    DWORD spec;
    ALG_ID algId;  // 0: NTE_BAD_KEY
    DWORD bits;
  } cases[] = {
      {kRsaId, AT_SIGNATURE, CALG_RSA_SIGN, 2048}, {kRsaId, AT_KEYEXCHANGE, CALG_RSA_KEYX, 2048},
      {kEcId, AT_SIGNATURE, 0x2200, 256},          {kEcId, AT_KEYEXCHANGE, 0, 0},
      {kSmallId, AT_SIGNATURE, 0, 0},              {kSmallId, AT_KEYEXCHANGE, CALG_RSA_KEYX, 1024},
      {kRsaId, 7, 0, 0},
  };
  for (const auto& c : cases) {
    HCRYPTPROV other = 0;
    ASSERT_TRUE(provider::CPAcquireContext(&other, idText(c.container).c_str(), 0, vtable()));
    HCRYPTKEY key = 0;
    if (c.algId == 0) {
      EXPECT_FAILS_WITH(provider::CPGetUserKey(other, c.spec, &key), NTE_BAD_KEY);
    } else {
      ASSERT_TRUE(provider::CPGetUserKey(other, c.spec, &key)) << int(c.container) << " " << c.spec;
      DWORD value = 0;
      DWORD length = 4;
      EXPECT_TRUE(provider::CPGetKeyParam(other, key, KP_ALGID, reinterpret_cast<BYTE*>(&value), &length, 0));
      EXPECT_EQ(value, c.algId);
      EXPECT_TRUE(provider::CPGetKeyParam(other, key, KP_KEYLEN, reinterpret_cast<BYTE*>(&value), &length, 0));
      EXPECT_EQ(value, c.bits);
      EXPECT_TRUE(provider::CPDestroyKey(other, key));
    }
    EXPECT_TRUE(provider::CPReleaseContext(other, 0));
  }
  // A container query changes nothing any more: a decryption key still does not sign.
  HCRYPTPROV decrypting = 0;
  ASSERT_TRUE(provider::CPAcquireContext(&decrypting, idText(kSmallId).c_str(), 0, vtable()));
  DWORD length = 0;
  EXPECT_TRUE(provider::CPGetProvParam(decrypting, PP_CONTAINER, nullptr, &length, 0));
  HCRYPTKEY key = 0;
  EXPECT_FAILS_WITH(provider::CPGetUserKey(decrypting, AT_SIGNATURE, &key), NTE_BAD_KEY);
  EXPECT_TRUE(provider::CPReleaseContext(decrypting, 0));
}

TEST_F(CspKeys, KeyParametersFollowTheBufferRule) {
  HCRYPTKEY key = userKey(AT_KEYEXCHANGE);
  const struct {
    DWORD param;
    DWORD value;
  } rows[] = {{KP_PERMISSIONS, CRYPT_DECRYPT}, {KP_ALGID, CALG_RSA_KEYX}, {KP_BLOCKLEN, 2048}, {KP_KEYLEN, 2048}};
  for (const auto& row : rows) {
    DWORD length = 0;
    EXPECT_TRUE(provider::CPGetKeyParam(context, key, row.param, nullptr, &length, 0)) << row.param;
    EXPECT_EQ(length, 4u);
    BYTE small[4] = {};
    // Room of 0, 2 or 3 bytes is too small for a DWORD, and each must report 4.
    for (DWORD room : {0u, 2u, 3u}) {
      length = room;
      EXPECT_FAILS_WITH(provider::CPGetKeyParam(context, key, row.param, small, &length, 0), ERROR_MORE_DATA);
      EXPECT_EQ(length, 4u);
    }
    length = 4;
    EXPECT_EQ(keyDword(key, row.param), row.value) << row.param;
  }
  DWORD length = 4;
  BYTE unused[4];
  // KP_IV is not a parameter of a key pair (NTE_BAD_TYPE). KP_CERTIFICATE is NTE_NOT_FOUND until
  // the fake token holds a certificate.
  EXPECT_FAILS_WITH(provider::CPGetKeyParam(context, key, KP_IV, unused, &length, 0), NTE_BAD_TYPE);
  EXPECT_FAILS_WITH(provider::CPGetKeyParam(context, key, KP_CERTIFICATE, nullptr, &length, 0), NTE_NOT_FOUND);

  VelqorCertificate certificate;
  std::strcpy(certificate.label, "signer");
  certificate.certificateLength = 5;
  std::memcpy(certificate.certificate, "\x30\x03\x02\x01\x07", 5);
  // Makes a five-byte certificate the token's only one. KP_CERTIFICATE then returns it under the
  // same buffer rule: 4 bytes of room fails and reports 5.
  fake::core().certificates[kFakeSerial] = {certificate};
  length = 0;
  EXPECT_TRUE(provider::CPGetKeyParam(context, key, KP_CERTIFICATE, nullptr, &length, 0));
  EXPECT_EQ(length, 5u);
  BYTE der[5] = {};
  length = 4;
  EXPECT_FAILS_WITH(provider::CPGetKeyParam(context, key, KP_CERTIFICATE, der, &length, 0), ERROR_MORE_DATA);
  EXPECT_EQ(length, 5u);
  EXPECT_TRUE(provider::CPGetKeyParam(context, key, KP_CERTIFICATE, der, &length, 0));
  EXPECT_EQ(0, std::memcmp(der, "\x30\x03\x02\x01\x07", 5));
}

TEST_F(CspKeys, SetKeyParameterNeverReadsANullPointer) {
  HCRYPTKEY key = userKey(AT_SIGNATURE);
  // A null pointer with KP_ALGID is accepted without being read; with KP_IV it is refused with
  // ERROR_INVALID_PARAMETER.
  EXPECT_TRUE(provider::CPSetKeyParam(context, key, KP_ALGID, nullptr, 0));
  EXPECT_FAILS_WITH(provider::CPSetKeyParam(context, key, KP_IV, nullptr, 0), ERROR_INVALID_PARAMETER);
  BYTE iv[16] = {};
  EXPECT_TRUE(provider::CPSetKeyParam(context, key, KP_IV, iv, 0)) << "a key pair keeps no IV, and says so";
}

TEST_F(CspKeys, GeneratedKeyPairs) {
  HCRYPTKEY key = 0;
  // CPGenKey takes an algorithm id, so passing the key spec AT_SIGNATURE fails with NTE_BAD_ALGID
  // and leaves key at zero.
  EXPECT_FAILS_WITH(provider::CPGenKey(context, AT_SIGNATURE, 0, &key), NTE_BAD_ALGID);
  EXPECT_EQ(key, 0u);
  EXPECT_FAILS_WITH(provider::CPGenKey(context, CALG_RSA_SIGN, 0, nullptr), ERROR_INVALID_PARAMETER);
  // A cancelled PIN prompt stops generation before the fake's generate is called.
  prompt->answer({""});
  EXPECT_FAILS_WITH(provider::CPGenKey(context, CALG_RSA_KEYX, 0, &key), NTE_FAIL);
  EXPECT_EQ(fake::core().generateCalls, 0);
  giveThePin();
  const struct {
    DWORD flags;
    DWORD bits;
  } sizes[] = {{0x10000000, 4096}, {0, 2048}, {0x05000000, 2048}, {0x04000000, 1024}};
  for (const auto& size : sizes) {
    ASSERT_TRUE(provider::CPGenKey(context, CALG_RSA_KEYX, size.flags, &key));
    keys.push_back(key);
    EXPECT_EQ(keyDword(key, KP_KEYLEN), size.bits) << std::hex << size.flags;
    EXPECT_EQ(keyDword(key, KP_ALGID), CALG_RSA_KEYX);
  }
  EXPECT_EQ(fake::core().generateCalls, 4);
}

TEST_F(CspKeys, PublicKeyExport) {
  HCRYPTKEY key = userKey(AT_SIGNATURE);
  DWORD length = 0;
  // An RSA-2048 PUBLICKEYBLOB is an 8-byte BLOBHEADER, a 12-byte RSAPUBKEY and a 256-byte modulus,
  // 276 bytes in all.
  ASSERT_TRUE(provider::CPExportKey(context, key, 0, PUBLICKEYBLOB, 0, nullptr, &length));
  EXPECT_EQ(length, 276u);
  std::vector<BYTE> blob(length);
  length = 275;
  EXPECT_FAILS_WITH(provider::CPExportKey(context, key, 0, PUBLICKEYBLOB, 0, blob.data(), &length), ERROR_MORE_DATA);
  EXPECT_EQ(length, 276u);
  ASSERT_TRUE(provider::CPExportKey(context, key, 0, PUBLICKEYBLOB, 0, blob.data(), &length));
  BLOBHEADER header;
  RSAPUBKEY rsa;
  std::memcpy(&header, blob.data(), 8);
  std::memcpy(&rsa, blob.data() + 8, 12);
  EXPECT_EQ(header.bType, PUBLICKEYBLOB);
  EXPECT_EQ(header.aiKeyAlg, CALG_RSA_SIGN);
  EXPECT_EQ(rsa.magic, RSA1_MAGIC);
  EXPECT_EQ(rsa.bitlen, 2048u);
  EXPECT_EQ(rsa.pubexp, 65537u);
  const VelqorKeyPair& pair = fake::core().keyPairs[kFakeSerial][0];
  // The modulus is the fake's publicKey reversed: blob byte 20 holds publicKey[255].
  for (int i = 0; i < 256; ++i) ASSERT_EQ(blob[20 + i], pair.publicKey[255 - i]) << "the modulus little-endian";
  // PRIVATEKEYBLOB export is denied, and an unknown blob type such as 99 is NTE_BAD_TYPE.
  EXPECT_FAILS_WITH(provider::CPExportKey(context, key, 0, PRIVATEKEYBLOB, 0, nullptr, &length), ERROR_ACCESS_DENIED);
  EXPECT_FAILS_WITH(provider::CPExportKey(context, key, 0, 99, 0, nullptr, &length), NTE_BAD_TYPE);

  HCRYPTPROV small = 0;
  ASSERT_TRUE(provider::CPAcquireContext(&small, idText(kSmallId).c_str(), 0, vtable()));
  HCRYPTKEY smallKey = 0;
  ASSERT_TRUE(provider::CPGetUserKey(small, AT_KEYEXCHANGE, &smallKey));
  // kSmallId's 1024-bit key cannot be exported as a public blob, so the export fails with
  // NTE_BAD_KEY.
  EXPECT_FAILS_WITH(provider::CPExportKey(small, smallKey, 0, PUBLICKEYBLOB, 0, nullptr, &length), NTE_BAD_KEY);
  EXPECT_TRUE(provider::CPDestroyKey(small, smallKey));
  EXPECT_TRUE(provider::CPReleaseContext(small, 0));
}

std::vector<BYTE> blobOf(BYTE type, ALG_ID algorithm, const std::vector<BYTE>& rest) {
  // The header is the type, version 2 and two reserved zero bytes, then the algorithm id
  // little-endian; rest follows unchanged.
  std::vector<BYTE> blob{type, 2, 0, 0};
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(algorithm >> (8 * i)));
  blob.insert(blob.end(), rest.begin(), rest.end());
  return blob;
}

// Least significant byte first: 65537 (0x00010001) gives 01 00 01 00.
std::vector<BYTE> le32(uint32_t value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

// The RSAPUBKEY fields are magic, bit length and exponent, followed by modulusBytes bytes of 0xC5;
// a 2048-bit key needs 256 of them.
std::vector<BYTE> publicBlob(uint32_t bits, uint32_t exponent, size_t modulusBytes) {
  std::vector<BYTE> rest = le32(RSA1_MAGIC);
  for (uint32_t v : {bits, exponent}) {
    std::vector<BYTE> field = le32(v);
    rest.insert(rest.end(), field.begin(), field.end());
  }
  rest.insert(rest.end(), modulusBytes, 0xC5);
  return blobOf(PUBLICKEYBLOB, CALG_RSA_KEYX, rest);
}

TEST_F(CspKeys, BlobSizesAndTypes) {
  HCRYPTKEY unwrap = userKey(AT_KEYEXCHANGE);
  // A PLAINTEXTKEYBLOB body is a 32-bit key length of 16 followed by the key bytes. aes128Long
  // declares 16 bytes but carries 24.
  std::vector<BYTE> aes128 = le32(16);
  aes128.insert(aes128.end(), 16, 0x11);
  std::vector<BYTE> aes128Long = le32(16);
  aes128Long.insert(aes128Long.end(), 24, 0x11);
  // An error of 0 means the import must succeed. Otherwise exactly that error is expected, and the
  // key handle must stay 0. A 1536-bit public key fails while 2048 bits passes. The session-key
  // cases without an unwrapping key, with an unlisted algorithm or with an unknown handle fail
  // before the token is asked to decrypt.
  const struct {
    const char* name;
    std::vector<BYTE> blob;
    HCRYPTKEY with;
    DWORD error;  // 0: accepted
  } cases[] = {
      {"11 bytes", std::vector<BYTE>(11, 0x06), 0, static_cast<DWORD>(NTE_BAD_DATA)},
      {"header only", blobOf(PUBLICKEYBLOB, CALG_RSA_KEYX, {0x52, 0x53, 0x41, 0x31}), 0,
       static_cast<DWORD>(NTE_INVALID_PARAMETER)},
      {"short public header", blobOf(PUBLICKEYBLOB, CALG_RSA_KEYX, {0x52, 0x53, 0x41, 0x31, 0, 8}), 0,
       static_cast<DWORD>(NTE_BAD_DATA)},
      {"modulus cut short", publicBlob(2048, 65537, 255), 0, static_cast<DWORD>(NTE_BAD_DATA)},
      {"1536-bit", publicBlob(1536, 65537, 192), 0, static_cast<DWORD>(NTE_BAD_DATA)},
      {"bad magic", blobOf(PUBLICKEYBLOB, CALG_RSA_KEYX, std::vector<BYTE>(40, 0x41)), 0,
       static_cast<DWORD>(NTE_BAD_DATA)},
      {"2048-bit", publicBlob(2048, 65537, 256), 0, 0},
      {"AES-192", blobOf(PLAINTEXTKEYBLOB, CALG_AES_192, aes128), 0, static_cast<DWORD>(NTE_BAD_ALGID)},
      {"AES-128 of 24 bytes", blobOf(PLAINTEXTKEYBLOB, CALG_AES_128, aes128Long), 0,
       static_cast<DWORD>(NTE_BAD_DATA)},
      {"AES-128", blobOf(PLAINTEXTKEYBLOB, CALG_AES_128, aes128), 0, 0},
      {"private key", blobOf(PRIVATEKEYBLOB, CALG_RSA_KEYX, std::vector<BYTE>(300, 1)), 0,
       static_cast<DWORD>(NTE_BAD_TYPE)},
      {"unknown type", blobOf(0x42, CALG_RSA_KEYX, std::vector<BYTE>(30, 1)), 0, static_cast<DWORD>(NTE_BAD_TYPE)},
      {"session key without unwrapping key", blobOf(SIMPLEBLOB, CALG_AES_128, std::vector<BYTE>(260, 1)), 0,
       static_cast<DWORD>(NTE_BAD_TYPE)},
      {"session key of an unlisted algorithm", blobOf(SIMPLEBLOB, CALG_MD5, std::vector<BYTE>(260, 1)), unwrap,
       static_cast<DWORD>(NTE_BAD_ALGID)},
      {"forged unwrapping key", blobOf(SIMPLEBLOB, CALG_AES_128, std::vector<BYTE>(260, 1)), 0xBAD,
       static_cast<DWORD>(NTE_BAD_UID)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HCRYPTKEY key = 0;
    if (c.error == 0) {
      EXPECT_TRUE(provider::CPImportKey(context, c.blob.data(), static_cast<DWORD>(c.blob.size()), c.with, 0, &key))
          << c.name;
      EXPECT_TRUE(provider::CPDestroyKey(context, key)) << c.name;
    } else {
      EXPECT_FAILS_WITH(
          provider::CPImportKey(context, c.blob.data(), static_cast<DWORD>(c.blob.size()), c.with, 0, &key), c.error);
      EXPECT_EQ(key, 0u) << c.name;
    }
  }
  EXPECT_EQ(fake::core().decryptCalls, 0) << "every session key's algorithm is checked before the token is asked";
}

TEST_F(CspKeys, ImportedPublicKeyKeepsItsExponent) {
  // An exponent of 3 instead of 65537 shows that the import keeps the blob's exponent rather than
  // its own.
  std::vector<BYTE> blob = publicBlob(2048, 3, 256);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(provider::CPImportKey(context, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
  keys.push_back(key);
  std::shared_ptr<provider::CspKey> record = provider::cspKeys().find(key);
  ASSERT_TRUE(record);
  // The stored public key is 292 bytes, and its last three bytes are the exponent as a DER
  // INTEGER: tag 02, length 01, value 03.
  ASSERT_EQ(record->publicKey.size(), 292u);
  EXPECT_EQ(std::vector<BYTE>(record->publicKey.end() - 3, record->publicKey.end()),
            (std::vector<BYTE>{0x02, 0x01, 0x03}))
      << "the exponent kept, as a minimal INTEGER";
  EXPECT_EQ(keyDword(key, KP_ALGID), 2u) << "the core library's RSA code";
  EXPECT_EQ(keyDword(key, KP_KEYLEN), 2048u);
}

// A session key unwrapped by the token: the blob's bytes reach it reversed, and the other byte
// order is tried only when a PIN is already accepted (one import never costs two PIN tries).
TEST_F(CspKeys, SessionKeyImport) {
  HCRYPTKEY unwrap = userKey(AT_KEYEXCHANGE);
  std::vector<BYTE> cipher(256, 0x33);
  cipher.back() = 16;  // the fake's plaintext: as many bytes as the first ciphertext byte says
  // After the session algorithm comes the unwrapping algorithm, CALG_RSA_KEYX, then the 256 cipher
  // bytes.
  std::vector<BYTE> blob = blobOf(SIMPLEBLOB, CALG_AES_128, le32(CALG_RSA_KEYX));
  blob.insert(blob.end(), cipher.begin(), cipher.end());
  HCRYPTKEY key = 0;
  ASSERT_TRUE(provider::CPImportKey(context, blob.data(), static_cast<DWORD>(blob.size()), unwrap, 0, &key));
  keys.push_back(key);
  // The imported session key's KP_ALGID is 8, the same value WrappedAesKeyImport stores as the
  // algorithm of an AES-128 key on the fake token.
  EXPECT_EQ(keyDword(key, KP_ALGID), 8u);
  std::vector<BYTE> wrongLength = blob;
  // Changing the first byte the token sees to 24 makes the unwrapped key 24 bytes, the wrong size
  // for AES-128.
  wrongLength.back() = 24;
  EXPECT_FAILS_WITH(provider::CPImportKey(context, wrongLength.data(), static_cast<DWORD>(wrongLength.size()), unwrap,
                                          0, &key),
                    NTE_BAD_DATA);

  fake::core().decryptCalls = 0;
  // Two failing decrypt results (7) are queued. With no PIN accepted the provider tries one byte
  // order only; after giveThePin it tries both and makes two decrypt calls.
  fake::core().decryptResults = {7, 7};
  EXPECT_FAILS_WITH(provider::CPImportKey(context, blob.data(), static_cast<DWORD>(blob.size()), unwrap, 0, &key),
                    NTE_BAD_DATA);
  EXPECT_EQ(fake::core().decryptCalls, 1) << "no PIN accepted yet: no second try";
  giveThePin();
  fake::core().decryptCalls = 0;
  fake::core().decryptResults = {7, 7};
  EXPECT_FAILS_WITH(provider::CPImportKey(context, blob.data(), static_cast<DWORD>(blob.size()), unwrap, 0, &key),
                    NTE_BAD_DATA);
  EXPECT_EQ(fake::core().decryptCalls, 2);
}

// A key wrapped under one of the token's AES keys: a 16-byte IV, then the CBC ciphertext.
TEST_F(CspKeys, WrappedAesKeyImport) {
  giveThePin();
  std::vector<BYTE> rest(16, 0x1F);           // the IV
  rest.insert(rest.end(), 16, 0x2A);          // the fake "unwraps" to the ciphertext itself
  std::vector<BYTE> blob = blobOf(SYMMETRICWRAPKEYBLOB, CALG_AES_128, rest);
  HCRYPTKEY key = 0;
  EXPECT_FAILS_WITH(provider::CPImportKey(context, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key),
                    NTE_BAD_KEY);  // the token holds no AES key yet
  // Gives the fake token an AES key of sixteen 0x11 bytes. Import then succeeds, and the unwrapped
  // bytes are stored on the token as its second AES key through one import call.
  VelqorSymmetricKey kek;
  std::memset(kek.key, 0x11, 16);
  kek.keyLength = 16;
  kek.algorithm = 8;
  std::memset(kek.credentialId, 0x77, 16);
  fake::core().aesKeys[kFakeSerial] = {kek};
  ASSERT_TRUE(provider::CPImportKey(context, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
  keys.push_back(key);
  EXPECT_EQ(keyDword(key, KP_ALGID), CALG_AES_128);
  ASSERT_EQ(fake::core().lastIv.size(), 1u);
  // The IV handed to the fake is the blob's first 16 bytes.
  EXPECT_EQ(fake::core().lastIv[0], std::vector<BYTE>(16, 0x1F));
  EXPECT_EQ(fake::core().importAesCalls, 1);
  ASSERT_EQ(fake::core().aesKeys[kFakeSerial].size(), 2u);
  EXPECT_EQ(std::vector<BYTE>(fake::core().aesKeys[kFakeSerial][1].key, fake::core().aesKeys[kFakeSerial][1].key + 16),
            std::vector<BYTE>(16, 0x2A));

  std::vector<BYTE> wrongSize = blobOf(SYMMETRICWRAPKEYBLOB, CALG_AES_256, rest);
  EXPECT_FAILS_WITH(provider::CPImportKey(context, wrongSize.data(), static_cast<DWORD>(wrongSize.size()), 0, 0, &key),
                    NTE_BAD_DATA);  // 16 bytes unwrapped for a 32-byte key
  // An IV with no ciphertext after it fails with NTE_BAD_DATA.
  std::vector<BYTE> ivOnly = blobOf(SYMMETRICWRAPKEYBLOB, CALG_AES_128, std::vector<BYTE>(16, 0x1F));
  EXPECT_FAILS_WITH(provider::CPImportKey(context, ivOnly.data(), static_cast<DWORD>(ivOnly.size()), 0, 0, &key),
                    NTE_BAD_DATA);
}

TEST_F(CspKeys, ForgedAndReleasedKeysAreBadUid) {
  HCRYPTKEY key = userKey(AT_SIGNATURE);
  // Cleared so that TearDown does not destroy the key this test releases itself.
  keys.clear();
  DWORD length = 4;
  DWORD value = 0;
  EXPECT_FAILS_WITH(provider::CPGetKeyParam(context, key + 1000, KP_ALGID, reinterpret_cast<BYTE*>(&value), &length, 0),
                    NTE_BAD_UID);
  // Passing the provider handle as a key handle is NTE_BAD_UID, and a zero handle is NTE_BAD_KEY.
  EXPECT_FAILS_WITH(provider::CPGetKeyParam(context, context, KP_ALGID, reinterpret_cast<BYTE*>(&value), &length, 0),
                    NTE_BAD_UID);
  EXPECT_FAILS_WITH(provider::CPGetKeyParam(context, 0, KP_ALGID, reinterpret_cast<BYTE*>(&value), &length, 0),
                    NTE_BAD_KEY);
  EXPECT_TRUE(provider::CPDestroyKey(context, key));
  // A second destroy of the same handle, and a parameter read after release, both fail with
  // NTE_BAD_UID.
  EXPECT_FAILS_WITH(provider::CPDestroyKey(context, key), NTE_BAD_UID);
  EXPECT_FAILS_WITH(provider::CPGetKeyParam(context, key, KP_ALGID, reinterpret_cast<BYTE*>(&value), &length, 0),
                    NTE_BAD_UID);
  // An unknown provider handle is NTE_BAD_UID as well, and key derivation is not supported.
  EXPECT_FAILS_WITH(provider::CPGetUserKey(context + 77, AT_SIGNATURE, &key), NTE_BAD_UID);
  EXPECT_FAILS_WITH(provider::CPDeriveKey(context, CALG_AES_128, 0, 0, &key), NTE_NOT_SUPPORTED);
}

}  // namespace
}  // namespace tests
