// What the CryptoAPI provider, the key storage provider and the smart card module contracts share:
// the algorithm identifier type, the key specs, and the CryptoAPI public-key blob header with its
// RSA part (the modulus follows, least significant byte first). Declared once, so that any of
// those headers can be included with any other in any order.
#pragma once

#include "platform/wintypes/WinTypes.h"

using ALG_ID = uint32_t;

constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;

constexpr ALG_ID CALG_RSA_SIGN = 0x00002400;
constexpr ALG_ID CALG_RSA_KEYX = 0x0000A400;

constexpr BYTE PUBLICKEYBLOB = 0x6;
constexpr BYTE CUR_BLOB_VERSION = 2;
constexpr DWORD RSA1_MAGIC = 0x31415352;  // "RSA1" read little-endian

struct BLOBHEADER {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
};
struct RSAPUBKEY {
  DWORD magic;
  DWORD bitlen;
  DWORD pubexp;
};

static_assert(sizeof(ALG_ID) == 4);
static_assert(sizeof(BLOBHEADER) == 8 && offsetof(BLOBHEADER, aiKeyAlg) == 4);
static_assert(sizeof(RSAPUBKEY) == 12 && sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) == 20,
              "a public-key blob's modulus starts at byte 20");
