#pragma once
// The token-object records that the device interfaces fill in place and the handler caches: key
// pairs, certificate objects and AES keys. Plain structures, copied member-wise.
#include <cstddef>
#include <cstdint>

struct VelqorKeyPair {
  uint32_t id = 0;  // position in the token's key-pair list, from 1
  uint8_t credentialId[16] = {};
  uint8_t publicKey[1024] = {};
  uint32_t publicKeyLength = 0;
  uint8_t objectId[128] = {};
  uint32_t objectIdLength = 0;
  char label[132] = {};
  uint32_t keyUsage = 0;   // 1 signing, 2 decryption, 3 both
  uint32_t algorithm = 0;  // 1-4 RSA 1024-4096, 5-7 EC P-256/384/521, 0 unknown
  bool ownCredential = false;
};

struct VelqorCertificate {
  uint32_t id = 0;
  uint8_t certificateId[16] = {};
  uint8_t certificate[3072] = {};
  uint32_t certificateLength = 0;
  uint8_t objectId[128] = {};
  uint32_t objectIdLength = 0;
  char label[129] = {};
  uint8_t secondPartId[16] = {};
  uint32_t secondPartIdLength = 0;
};

// Also the storage format of an AES key in a token's data block (432 bytes, numbers little-endian),
// so its layout is fixed.
struct VelqorSymmetricKey {
  uint32_t tag = 0;  // 167 in every record stored in a data block
  uint32_t keyId = 0;
  uint8_t credentialId[16] = {};
  uint8_t key[128] = {};
  uint32_t keyLength = 0;
  uint8_t objectId[128] = {};
  uint32_t objectIdLength = 0;
  char alias[132] = {};
  uint32_t keyUsage = 0;
  uint32_t algorithm = 0;
  bool ownCredential = false;
  uint8_t padding[3] = {};
};

static_assert(sizeof(VelqorSymmetricKey) == 432, "the data-block slot layout is fixed");
static_assert(offsetof(VelqorSymmetricKey, key) == 24, "the data-block slot layout is fixed");
static_assert(offsetof(VelqorSymmetricKey, objectId) == 156, "the data-block slot layout is fixed");
static_assert(offsetof(VelqorSymmetricKey, alias) == 288, "the data-block slot layout is fixed");
static_assert(offsetof(VelqorSymmetricKey, ownCredential) == 428, "the data-block slot layout is fixed");
