// The CryptoAPI provider contract as this system's provider speaks it: the pointer-sized handles,
// algorithm identifiers, the records the provider hands out and reads, parameter and blob
// constants and the status codes. Declared here from the published contract with the 64-bit
// Windows sizes; every record size is checked below.
#pragma once

#include "platform/wintypes/KeyBlobs.h"
#include "platform/wintypes/WinErrors.h"
#include "platform/wintypes/WinTypes.h"

using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;

// What the platform hands a provider at acquisition; the provider only checks that it is given.
struct VTableProvStruc;

// Status codes (thread's last error).
constexpr DWORD kCryptStatus(uint32_t code) { return code; }
#ifndef NTE_BAD_UID
#define NTE_BAD_UID static_cast<LONG>(0x80090001u)
#endif
#ifndef NTE_BAD_HASH
#define NTE_BAD_HASH static_cast<LONG>(0x80090002u)
#endif
#ifndef NTE_BAD_ALGID
#define NTE_BAD_ALGID static_cast<LONG>(0x80090008u)
#endif
#ifndef NTE_BAD_FLAGS
#define NTE_BAD_FLAGS static_cast<LONG>(0x80090009u)
#endif
#ifndef NTE_BAD_HASH_STATE
#define NTE_BAD_HASH_STATE static_cast<LONG>(0x8009000Bu)
#endif
#ifndef NTE_KEYSET_ENTRY_BAD
#define NTE_KEYSET_ENTRY_BAD static_cast<LONG>(0x8009001Au)
#endif
#ifndef NTE_PROVIDER_DLL_FAIL
#define NTE_PROVIDER_DLL_FAIL static_cast<LONG>(0x8009001Du)
#endif
#ifndef NTE_BAD_LEN
#define NTE_BAD_LEN static_cast<LONG>(0x80090004u)
#endif
#ifndef NTE_TOKEN_KEYSET_STORAGE_FULL
#define NTE_TOKEN_KEYSET_STORAGE_FULL static_cast<LONG>(0x80090023u)
#endif

// Acquisition flags.
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

// Enumeration flags.
#define CRYPT_FIRST 1u
#define CRYPT_NEXT 2u

// Provider parameters.
#define PP_CLIENT_HWND 1u
#define PP_ENUMALGS 1u
#define PP_ENUMCONTAINERS 2u
#define PP_IMPTYPE 3u
#define PP_NAME 4u
#define PP_VERSION 5u
#define PP_CONTAINER 6u
#define PP_CERTCHAIN 9u
#define PP_PROVTYPE 16u
#define PP_KEYSTORAGE 17u
#define PP_ENUMALGS_EX 22u
#define PP_KEYSET_TYPE 27u
#define PP_ADMIN_PIN 31u
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SIGNATURE_PIN 33u
#define PP_UNIQUE_CONTAINER 36u
#define PP_USE_HARDWARE_RNG 38u
#define PP_KEYSPEC 39u
#define PP_ENUMEX_SIGNING_PROT 40u

// Hash parameters.
#define HP_ALGID 1u
#define HP_HASHVAL 2u
#define HP_HASHSIZE 4u
#define HP_HMAC_INFO 5u

// Key parameters.
#define KP_IV 1u
#define KP_PERMISSIONS 6u
#define KP_ALGID 7u
#define KP_BLOCKLEN 8u
#define KP_KEYLEN 9u
#define KP_CERTIFICATE 26u

// Algorithm identifiers.
#define CALG_SHA1 0x00008004u
#define CALG_SHA_256 0x0000800Cu
#define CALG_SHA_384 0x0000800Du
#define CALG_SHA_512 0x0000800Eu
#define CALG_MD5 0x00008003u
#define CALG_3DES 0x00006603u
#define CALG_AES_128 0x0000660Eu
#define CALG_AES_192 0x0000660Fu
#define CALG_AES_256 0x00006610u

// Blob types.
#define SIMPLEBLOB 0x1u
#define PRIVATEKEYBLOB 0x7u
#define PLAINTEXTKEYBLOB 0x8u
#define PUBLICKEYBLOBEX 0xAu
#define SYMMETRICWRAPKEYBLOB 0xBu

// Key permissions and encryption flags.
#define CRYPT_DECRYPT 0x2u
#define CRYPT_OAEP 0x40u

#define PROV_RSA_FULL 1u
#define CRYPT_IMPL_HARDWARE 1u
#define CRYPT_IMPL_REMOVABLE 8u

struct PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  char szName[20];
};

struct PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  char szName[20];
  DWORD dwLongNameLen;
  char szLongName[40];
};

struct HMAC_INFO {
  ALG_ID HashAlgid;
  BYTE* pbInnerString;
  DWORD cbInnerString;
  BYTE* pbOuterString;
  DWORD cbOuterString;
};

static_assert(sizeof(HCRYPTPROV) == 8 && sizeof(HCRYPTKEY) == 8 && sizeof(HCRYPTHASH) == 8, "pointer-sized");
static_assert(sizeof(PROV_ENUMALGS) == 32);
static_assert(sizeof(PROV_ENUMALGS_EX) == 88);
static_assert(sizeof(HMAC_INFO) == 40);
