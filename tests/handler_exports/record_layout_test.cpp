// The records of the exported interface where their layout is a storage format or a contract with
// the callers: the 432-byte AES key slot, the fixed arrays of the token-object records, the
// provisioning configuration, and the numeric values of the two enumerations.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "handler/VelqorDSCLibrary.h"

namespace {

// Pairs a field's name with the offset the format requires and the offset the compiler actually
// gave it.
struct FieldAt {
  const char* name;
  size_t expected;
  size_t actual;
};

// Stringizes the field for the failure message; offsetof needs the record to be standard-layout.
#define FIELD(type, field, offset) FieldAt{#field, offset, offsetof(type, field)}

}  // namespace

// Each offset is the previous field's end, e.g. credentialId 8+16=24, key 24+128=152, alias
// 288+132=420, and ownCredential ends at 429, leaving three padding bytes up to 432.
TEST(RecordLayout, SymmetricKeyIsTheDataBlockSlotFormat) {
  EXPECT_EQ(sizeof(VelqorSymmetricKey), 432u);
  const FieldAt fields[] = {
      FIELD(VelqorSymmetricKey, tag, 0),          FIELD(VelqorSymmetricKey, keyId, 4),
      FIELD(VelqorSymmetricKey, credentialId, 8), FIELD(VelqorSymmetricKey, key, 24),
      FIELD(VelqorSymmetricKey, keyLength, 152),  FIELD(VelqorSymmetricKey, objectId, 156),
      FIELD(VelqorSymmetricKey, objectIdLength, 284), FIELD(VelqorSymmetricKey, alias, 288),
      FIELD(VelqorSymmetricKey, keyUsage, 420),   FIELD(VelqorSymmetricKey, algorithm, 424),
      FIELD(VelqorSymmetricKey, ownCredential, 428),
  };
  for (const auto& field : fields) EXPECT_EQ(field.actual, field.expected) << field.name;
  EXPECT_EQ(sizeof(VelqorSymmetricKey::credentialId), 16u);
  EXPECT_EQ(sizeof(VelqorSymmetricKey::key), 128u);
  EXPECT_EQ(sizeof(VelqorSymmetricKey::objectId), 128u);
  EXPECT_EQ(sizeof(VelqorSymmetricKey::alias), 132u);
  EXPECT_EQ(sizeof(VelqorSymmetricKey::ownCredential), 1u);
}

// The token stores the slot as raw bytes, so byte order and padding content are part of the
// format.
TEST(RecordLayout, SymmetricKeyStoresLittleEndianNumbersAndZeroPadding) {
  VelqorSymmetricKey key{};
  unsigned char zero[sizeof(VelqorSymmetricKey)] = {};
  EXPECT_EQ(std::memcmp(&key, zero, sizeof(key)), 0) << "a new record is all zero bytes, padding included";

  key.tag = 167;
  // Little-endian storage puts 0x01020304 into the slot as the bytes 4, 3, 2, 1.
  key.keyId = 0x01020304;
  key.algorithm = 10;
  key.ownCredential = true;
  unsigned char stored[sizeof(VelqorSymmetricKey)];
  std::memcpy(stored, &key, sizeof(stored));
  const unsigned char tag[4] = {167, 0, 0, 0};
  const unsigned char keyId[4] = {4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(stored + 0, tag, 4), 0);
  EXPECT_EQ(std::memcmp(stored + 4, keyId, 4), 0);
  EXPECT_EQ(stored[424], 10);
  EXPECT_EQ(stored[428], 1);
  // The three padding bytes after ownCredential must stay as the zero-initialised record left
  // them.
  EXPECT_EQ(stored[429] | stored[430] | stored[431], 0);

  // Copying the bytes back must reproduce them exactly, padding included.
  VelqorSymmetricKey readBack;
  std::memcpy(&readBack, stored, sizeof(readBack));
  EXPECT_EQ(std::memcmp(&readBack, stored, sizeof(stored)), 0);
  static_assert(std::is_trivially_copyable_v<VelqorSymmetricKey>, "copied as bytes to and from the token");
}

// The gaps give the array capacities: credentialId 16 bytes, publicKey 1044-20=1024, objectId 128,
// label 132; the certificate holds 3092-20=3072 bytes and its label 3357-3228=129.
TEST(RecordLayout, TokenObjectRecordsKeepTheirFieldOrderAndCapacities) {
  const FieldAt keyPair[] = {
      FIELD(VelqorKeyPair, id, 0),
      FIELD(VelqorKeyPair, credentialId, 4),
      FIELD(VelqorKeyPair, publicKey, 20),
      FIELD(VelqorKeyPair, publicKeyLength, 1044),
      FIELD(VelqorKeyPair, objectId, 1048),
      FIELD(VelqorKeyPair, objectIdLength, 1176),
      FIELD(VelqorKeyPair, label, 1180),
      FIELD(VelqorKeyPair, keyUsage, 1312),
      FIELD(VelqorKeyPair, algorithm, 1316),
      FIELD(VelqorKeyPair, ownCredential, 1320),
  };
  for (const auto& field : keyPair) EXPECT_EQ(field.actual, field.expected) << "VelqorKeyPair::" << field.name;

  const FieldAt certificate[] = {
      FIELD(VelqorCertificate, id, 0),
      FIELD(VelqorCertificate, certificateId, 4),
      FIELD(VelqorCertificate, certificate, 20),
      FIELD(VelqorCertificate, certificateLength, 3092),
      FIELD(VelqorCertificate, objectId, 3096),
      FIELD(VelqorCertificate, objectIdLength, 3224),
      FIELD(VelqorCertificate, label, 3228),
      FIELD(VelqorCertificate, secondPartId, 3357),
      FIELD(VelqorCertificate, secondPartIdLength, 3376),
  };
  for (const auto& field : certificate)
    EXPECT_EQ(field.actual, field.expected) << "VelqorCertificate::" << field.name;
  static_assert(std::is_trivially_copyable_v<VelqorKeyPair>);
  static_assert(std::is_trivially_copyable_v<VelqorCertificate>);
}

// Offsets give tokenName 65 bytes, model and version 17 each, and flag at 291.
TEST(RecordLayout, ProvisionConfigIsPlainBytes) {
  const FieldAt fields[] = {
      FIELD(P71ProvisionConfig, keyMaterial, 0), FIELD(P71ProvisionConfig, tokenName, 192),
      FIELD(P71ProvisionConfig, model, 257),     FIELD(P71ProvisionConfig, version, 274),
      FIELD(P71ProvisionConfig, flag, 291),
  };
  for (const auto& field : fields) EXPECT_EQ(field.actual, field.expected) << field.name;
  // A size of 292, flag's offset plus one, means flag is a single byte and the record has no
  // trailing padding.
  EXPECT_EQ(sizeof(P71ProvisionConfig), 292u);
}

// Default construction must give empty strings, zero counters and an unsuccessful result, with no
// setup by the caller.
TEST(RecordLayout, NewRecordsAreEmpty) {
  TokenInfo info;
  EXPECT_TRUE(info.serialNumber.empty());
  EXPECT_TRUE(info.label.empty());
  EXPECT_EQ(info.userPasswordRetries, 0u);
  EXPECT_EQ(info.cardInfoValue, 0u);
  P71ProvisionResult result;
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.commandsExecuted + result.commandsFailed, 0u);
  ImportPFXDetails details;
  EXPECT_EQ(details.keyUsage, 0u);
  EXPECT_TRUE(details.modulus.empty());
}

TEST(RecordLayout, EnumerationValues) {
  // Callers rely on both enumerations being 4 bytes wide.
  static_assert(sizeof(EncryptionType) == 4 && sizeof(PaddingMode) == 4, "32-bit enumerations");
  const int encryption[] = {ENCRYPTION_AES_128_CBC, ENCRYPTION_AES_256_CBC, ENCRYPTION_AES_128_GCM,
                            ENCRYPTION_AES_256_GCM, ENCRYPTION_AES_128_ECB, ENCRYPTION_AES_256_ECB,
                            ENCRYPTION_RSA_1024,    ENCRYPTION_RSA_2048,    ENCRYPTION_RSA_3072,
                            ENCRYPTION_RSA_4096};
  // The encryption values run 1 to 10 in exactly the listed order, so ENCRYPTION_AES_128_CBC is 1
  // and ENCRYPTION_RSA_4096 is 10.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(encryption[i], i + 1);
  EXPECT_EQ(PADDING_NONE, 0);
  EXPECT_EQ(PADDING_PKCS1, 1);
  // Only these three padding values are checked: 0, 1 and 4.
  EXPECT_EQ(PADDING_OAEP_SHA1, 4);
}
