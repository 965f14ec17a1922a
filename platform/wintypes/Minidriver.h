// The smart card module interface as the platform's smart card crypto provider speaks it: the
// records it passes, the card-data record with the provider's callbacks and the module's function
// table, the entry-point prototypes and the constants they use. Declared by us from the published
// contract, with the layout the 64-bit Windows ABI gives them; every size and offset the module
// reads is pinned below.
#pragma once

#include <cstddef>

#include "platform/wintypes/KeyBlobs.h"
#include "platform/wintypes/WinTypes.h"

using PIN_ID = DWORD;
using PIN_SET = DWORD;
using SCARDCONTEXT = ULONG_PTR;
using SCARDHANDLE = ULONG_PTR;
using CARD_KEY_HANDLE = ULONG_PTR;

// ---- Versions, flags and fixed names ----
constexpr DWORD CARD_DATA_VERSION_SIX = 6;
// Together with CARD_DATA_VERSION_SIX, these are the two dwVersion values whose CARD_DATA layout
// is declared below. A version-6 record fills the first 416 bytes of that layout, and a version-7
// record fills all 504.
constexpr DWORD CARD_DATA_VERSION_SEVEN = 7;
constexpr DWORD CARD_SECURE_KEY_INJECTION_NO_CARD_MODE = 0x1;
// This has the same bit, 0x20000000, as CARD_AUTHENTICATE_SESSION_PIN. A flags word is therefore
// read according to the call it is passed to, not by its value alone.
constexpr DWORD CARD_BUFFER_SIZE_ONLY = 0x20000000;
constexpr DWORD CARD_PIN_SILENT_CONTEXT = 0x00000040;
// The two session-PIN flags are separate bits, 0x10000000 and 0x20000000, so a mask tells them
// apart.
constexpr DWORD CARD_AUTHENTICATE_GENERATE_SESSION_PIN = 0x10000000;
constexpr DWORD CARD_AUTHENTICATE_SESSION_PIN = 0x20000000;
constexpr DWORD CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO = 2;
// The four padding kinds are single distinct bits, 1, 2, 4 and 8, so each can be told apart with a
// mask.
constexpr DWORD CARD_PADDING_NONE = 0x1;
constexpr DWORD CARD_PADDING_PKCS1 = 0x2;
constexpr DWORD CARD_PADDING_PSS = 0x4;
constexpr DWORD CARD_PADDING_OAEP = 0x8;
// Through pinSetOf, the role ids 0, 1 and 2 become the PIN set bits 0x1, 0x2 and 0x4.
constexpr PIN_ID ROLE_EVERYONE = 0;
constexpr PIN_ID ROLE_USER = 1;
constexpr PIN_ID ROLE_ADMIN = 2;
// 0xFF sets the bits of PIN ids 0 to 7. That covers the three roles above and five more ids.
constexpr PIN_SET PIN_SET_ALL_ROLES = 0xFF;
// A PIN set holds one bit per PIN id.
constexpr PIN_SET pinSetOf(PIN_ID id) { return static_cast<PIN_SET>(1u << id); }
// These are byte-sized bit values 1 and 2, so both can be set in one byte as 3.
constexpr BYTE CONTAINER_MAP_VALID_CONTAINER = 1;
constexpr BYTE CONTAINER_MAP_DEFAULT_CONTAINER = 2;
constexpr DWORD CP_CACHE_MODE_SESSION_ONLY = 2;
// These are dwVersion values for the records of the matching names below; PIN_INFO and
// PIN_CACHE_POLICY use 6 rather than 1.
constexpr DWORD CARD_CAPABILITIES_CURRENT_VERSION = 1;
constexpr DWORD CARD_FREE_SPACE_INFO_CURRENT_VERSION = 1;
constexpr DWORD CARD_KEY_SIZES_CURRENT_VERSION = 1;
constexpr DWORD CARD_FILE_INFO_CURRENT_VERSION = 1;
constexpr DWORD CONTAINER_INFO_CURRENT_VERSION = 1;
constexpr DWORD PIN_INFO_CURRENT_VERSION = 6;
constexpr DWORD PIN_CACHE_POLICY_CURRENT_VERSION = 6;
// 39 characters plus a terminating null give the 40 WCHARs of CONTAINER_MAP_RECORD::wszGuid. At 2
// bytes each that is 80 bytes, which puts bFlags at offset 80.
constexpr size_t MAX_CONTAINER_NAME_LEN = 39;

// Each enum fixes int32_t as its underlying type, so a member of that type takes exactly 4 bytes
// in a record, as the asserted PIN_INFO offsets 4 and 8 require. Unnamed values count up from 0,
// so EmptyPinType is 3.
enum SECRET_TYPE : int32_t { AlphaNumericPinType = 0, ExternalPinType, ChallengeResponsePinType, EmptyPinType };
// The values run from 0 for AuthenticationPin to 6 for UnblockOnlyPin. Reordering the names would
// change the numbers passed across the interface.
enum SECRET_PURPOSE : int32_t {
  AuthenticationPin = 0, DigitalSignaturePin, EncryptionPin, NonRepudiationPin, AdministratorPin, PrimaryCardPin,
  UnblockOnlyPin
};
// PinCacheTimed is 1 and PinCacheAlwaysPrompt is 3; a PIN_CACHE_POLICY holds one of them at offset
// 4.
enum PIN_CACHE_POLICY_TYPE : int32_t { PinCacheNormal = 0, PinCacheTimed, PinCacheNone, PinCacheAlwaysPrompt };
// AdminReadWriteAc is 6; CARD_FILE_INFO::AccessCondition holds one of these values at offset 8.
enum CARD_FILE_ACCESS_CONDITION : int32_t {
  InvalidAc = 0, EveryoneReadUserWriteAc, UserWriteExecuteAc, EveryoneReadAdminWriteAc, UnknownAc, UserReadWriteAc,
  AdminReadWriteAc
};
// The values are 0, 1 and 2, each in the same 4-byte form.
enum CARD_DIRECTORY_ACCESS_CONDITION : int32_t { InvalidDirAc = 0, UserCreateDeleteDirAc, AdminCreateDeleteDirAc };

// ---- Records ----
struct CARD_CAPABILITIES {
  // BOOL is 4 bytes here, as the asserted offsets show, so the three members pack without padding
  // into 12 bytes.
  DWORD dwVersion;
  BOOL fCertificateCompression;
  BOOL fKeyGen;
};
// This record is four DWORDs at offsets 0, 4, 8 and 12, 16 bytes in all.
struct CARD_FREE_SPACE_INFO {
  DWORD dwVersion;
  DWORD dwBytesAvailable;
  DWORD dwKeyContainersAvailable;
  DWORD dwMaxKeyContainers;
};
// This record is five DWORDs, 20 bytes, with dwIncrementalBitlen last at 16.
struct CARD_KEY_SIZES {
  DWORD dwVersion;
  DWORD dwMinimumBitlen;
  DWORD dwDefaultBitlen;
  DWORD dwMaximumBitlen;
  DWORD dwIncrementalBitlen;
};
struct CARD_FILE_INFO {
  DWORD dwVersion;
  DWORD cbFileSize;
  // The enum member takes 4 bytes like the DWORDs before it, so it sits at 8 and the record is 12
  // bytes.
  CARD_FILE_ACCESS_CONDITION AccessCondition;
};
struct CONTAINER_INFO {
  DWORD dwVersion;
  // dwReserved fills offset 4, so cbSigPublicKey lands at 8.
  DWORD dwReserved;
  DWORD cbSigPublicKey;
  // Each pointer needs 8-byte alignment. After the 4-byte count at 8, four padding bytes put this
  // pointer at 16; the same happens after cbKeyExPublicKey at 24, which puts pbKeyExPublicKey at
  // 32 and ends the record at 40.
  PBYTE pbSigPublicKey;
  DWORD cbKeyExPublicKey;
  // This pointer is paired with the byte count just before it, as pbSigPublicKey is with
  // cbSigPublicKey.
  PBYTE pbKeyExPublicKey;
};
// One entry of the container map file "cmapfile".
#pragma pack(push, 1)
struct CONTAINER_MAP_RECORD {
  WCHAR wszGuid[MAX_CONTAINER_NAME_LEN + 1];
  BYTE bFlags;
  BYTE bReserved;
  // With packing 1 the members sit back to back: 80 + 1 + 1 puts this at 82,
  // wKeyExchangeKeySizeBits goes at 84, and the record is 86 bytes.
  WORD wSigKeySizeBits;
  WORD wKeyExchangeKeySizeBits;
};
// The cache file "cardcf".
struct CARD_CACHE_FILE_FORMAT {
  BYTE bVersion;
  BYTE bPinsFreshness;
  // With packing 1, the sizes 1 + 1 + 2 + 2 give 6 bytes, with this member at 2 and
  // wFilesFreshness at 4.
  WORD wContainersFreshness;
  WORD wFilesFreshness;
};
#pragma pack(pop)
// The record is three 4-byte members, 12 bytes, aligned to 4. Inside PIN_INFO it therefore starts
// at 20 with no padding before it.
struct PIN_CACHE_POLICY {
  DWORD dwVersion;
  PIN_CACHE_POLICY_TYPE PinCachePolicyType;
  DWORD dwPinCachePolicyInfo;
};
struct PIN_INFO {
  DWORD dwVersion;
  SECRET_TYPE PinType;
  SECRET_PURPOSE PinPurpose;
  PIN_SET dwChangePermission;
  PIN_SET dwUnblockPermission;
  PIN_CACHE_POLICY PinCachePolicy;
  // This follows the 12-byte policy at 20 + 12 = 32, and the record ends at 36.
  DWORD dwFlags;
};
struct CARD_SIGNING_INFO {
  DWORD dwVersion;
  // A single byte at 4; three padding bytes follow it and bring dwKeySpec to 8.
  BYTE bContainerIndex;
  DWORD dwKeySpec;
  DWORD dwSigningFlags;
  // aiHashAlg at 16 is 4 bytes, so padding from 20 to 24 aligns pbData.
  ALG_ID aiHashAlg;
  PBYTE pbData;
  // Each count that precedes a pointer is followed by 4 padding bytes. cbData sits at 32 before
  // pbSignedData at 40, and cbSignedData sits at 48 before pPaddingInfo at 56.
  DWORD cbData;
  PBYTE pbSignedData;
  DWORD cbSignedData;
  LPVOID pPaddingInfo;
  // dwPaddingType at 64 plus 4 tail bytes round the record up to pointer alignment, 72 bytes.
  DWORD dwPaddingType;
};
struct CARD_RSA_DECRYPT_INFO {
  DWORD dwVersion;
  // As in CARD_SIGNING_INFO, the byte sits at 4 and padding brings dwKeySpec to 8.
  BYTE bContainerIndex;
  DWORD dwKeySpec;
  // dwKeySpec ends at 12, so 4 padding bytes put this pointer at 16.
  PBYTE pbData;
  // cbData at 24 is followed by padding, so pPaddingInfo lands at 32.
  DWORD cbData;
  // From version 2 on.
  LPVOID pPaddingInfo;
  // This member sits at 40; with tail padding the record is 48 bytes.
  DWORD dwPaddingType;
};
// Records that only unsupported entry points name: kept opaque.
struct CARD_DH_AGREEMENT_INFO;
// Only pointers to these records appear, in the prototypes of CardConstructDHAgreement,
// CardDeriveKey, MDEncryptData and CardProcessEncryptedData, so an incomplete type is enough.
struct CARD_DERIVE_KEY;
struct CARD_ENCRYPTED_DATA;

using PCARD_CAPABILITIES = CARD_CAPABILITIES*;
using PCARD_FREE_SPACE_INFO = CARD_FREE_SPACE_INFO*;
using PCARD_KEY_SIZES = CARD_KEY_SIZES*;
using PCARD_FILE_INFO = CARD_FILE_INFO*;
using PCONTAINER_INFO = CONTAINER_INFO*;
using PCARD_SIGNING_INFO = CARD_SIGNING_INFO*;
using PCARD_RSA_DECRYPT_INFO = CARD_RSA_DECRYPT_INFO*;
using PCARD_DH_AGREEMENT_INFO = CARD_DH_AGREEMENT_INFO*;
using PCARD_DERIVE_KEY = CARD_DERIVE_KEY*;
using PCARD_ENCRYPTED_DATA = CARD_ENCRYPTED_DATA*;

// This is declared ahead so that PCARD_DATA can appear in PFN_CSP_GET_DH_AGREEMENT and in every
// entry prototype, which CARD_DATA itself then holds as members.
struct CARD_DATA;
using PCARD_DATA = CARD_DATA*;

// ---- The provider's callbacks ----
using PFN_CSP_ALLOC = LPVOID(WINAPI*)(SIZE_T size);
using PFN_CSP_REALLOC = LPVOID(WINAPI*)(LPVOID address, SIZE_T size);
using PFN_CSP_FREE = void(WINAPI*)(LPVOID address);
using PFN_CSP_CACHE_ADD_FILE = DWORD(WINAPI*)(PVOID cacheContext, LPWSTR tag, DWORD flags, PBYTE data, DWORD size);
using PFN_CSP_CACHE_LOOKUP_FILE = DWORD(WINAPI*)(PVOID cacheContext, LPWSTR tag, DWORD flags, PBYTE* data,
                                                 PDWORD size);
using PFN_CSP_CACHE_DELETE_FILE = DWORD(WINAPI*)(PVOID cacheContext, LPWSTR tag, DWORD flags);
using PFN_CSP_PAD_DATA = DWORD(WINAPI*)(PCARD_SIGNING_INFO signingInfo, DWORD maxWidth, DWORD* paddedSize,
                                        PBYTE* padded);
using PFN_CSP_GET_DH_AGREEMENT = DWORD(WINAPI*)(PCARD_DATA cardData, PVOID secretAgreement, BYTE* index,
                                                DWORD flags);
using PFN_CSP_UNPAD_DATA = DWORD(WINAPI*)(PCARD_RSA_DECRYPT_INFO decryptInfo, DWORD unpaddedSize,
                                          DWORD* unpaddedLength, PBYTE unpadded);

// ---- The module's entry points: one prototype list gives the declarations and the table ----
// X(name, return, parameters)
#define VELQOR_MINIDRIVER_ENTRIES(X)                                                                                   \
  X(CardDeleteContext, (PCARD_DATA pCardData))                                                                        \
  X(CardQueryCapabilities, (PCARD_DATA pCardData, PCARD_CAPABILITIES pCardCapabilities))                              \
  X(CardDeleteContainer, (PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwReserved))                              \
  X(CardCreateContainer, (PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,                 \
                          DWORD dwKeySize, PBYTE pbKeyData))                                                          \
  X(CardGetContainerInfo, (PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,                                 \
                           PCONTAINER_INFO pContainerInfo))                                                           \
  X(CardAuthenticatePin, (PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,                          \
                          PDWORD pcAttemptsRemaining))                                                                \
  X(CardGetChallenge, (PCARD_DATA pCardData, PBYTE * ppbChallengeData, PDWORD pcbChallengeData))                      \
  X(CardAuthenticateChallenge, (PCARD_DATA pCardData, PBYTE pbResponseData, DWORD cbResponseData,                     \
                                PDWORD pcAttemptsRemaining))                                                          \
  X(CardUnblockPin, (PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData,                             \
                     DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData, DWORD cRetryCount,           \
                     DWORD dwFlags))                                                                                  \
  X(CardChangeAuthenticator, (PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbCurrentAuthenticator,                  \
                              DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator, DWORD cbNewAuthenticator,       \
                              DWORD cRetryCount, DWORD dwFlags, PDWORD pcAttemptsRemaining))                          \
  X(CardDeauthenticate, (PCARD_DATA pCardData, LPWSTR pwszUserId, DWORD dwFlags))                                     \
  X(CardCreateDirectory, (PCARD_DATA pCardData, LPSTR pszDirectoryName,                                               \
                          CARD_DIRECTORY_ACCESS_CONDITION AccessCondition))                                           \
  X(CardDeleteDirectory, (PCARD_DATA pCardData, LPSTR pszDirectoryName))                                              \
  X(CardCreateFile, (PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD cbInitialCreationSize,   \
                     CARD_FILE_ACCESS_CONDITION AccessCondition))                                                     \
  X(CardReadFile, (PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags,                    \
                   PBYTE * ppbData, PDWORD pcbData))                                                                  \
  X(CardWriteFile, (PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags, PBYTE pbData,    \
                    DWORD cbData))                                                                                    \
  X(CardDeleteFile, (PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags))                 \
  X(CardEnumFiles, (PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR * pmszFileNames, LPDWORD pdwcbFileName,       \
                    DWORD dwFlags))                                                                                   \
  X(CardGetFileInfo, (PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,                                \
                      PCARD_FILE_INFO pCardFileInfo))                                                                 \
  X(CardQueryFreeSpace, (PCARD_DATA pCardData, DWORD dwFlags, PCARD_FREE_SPACE_INFO pCardFreeSpaceInfo))              \
  X(CardQueryKeySizes, (PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags, PCARD_KEY_SIZES pKeySizes))             \
  X(CardSignData, (PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo))                                                   \
  X(CardRSADecrypt, (PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo))                                             \
  X(CardConstructDHAgreement, (PCARD_DATA pCardData, PCARD_DH_AGREEMENT_INFO pAgreementInfo))                         \
  X(CardDeriveKey, (PCARD_DATA pCardData, PCARD_DERIVE_KEY pAgreementInfo))                                           \
  X(CardDestroyDHAgreement, (PCARD_DATA pCardData, BYTE bSecretAgreementIndex, DWORD dwFlags))                        \
  X(CardGetChallengeEx, (PCARD_DATA pCardData, PIN_ID PinId, PBYTE * ppbChallengeData, PDWORD pcbChallengeData,       \
                         DWORD dwFlags))                                                                              \
  X(CardAuthenticateEx, (PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData, DWORD cbPinData,         \
                         PBYTE * ppbSessionPin, PDWORD pcbSessionPin, PDWORD pcAttemptsRemaining))                    \
  X(CardChangeAuthenticatorEx, (PCARD_DATA pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,                    \
                                PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData, PIN_ID dwTargetPinId,   \
                                PBYTE pbTargetData, DWORD cbTargetData, DWORD cRetryCount,                            \
                                PDWORD pcAttemptsRemaining))                                                          \
  X(CardDeauthenticateEx, (PCARD_DATA pCardData, PIN_SET PinId, DWORD dwFlags))                                       \
  X(CardGetContainerProperty, (PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,         \
                               DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags))                                       \
  X(CardSetContainerProperty, (PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,         \
                               DWORD cbDataLen, DWORD dwFlags))                                                       \
  X(CardGetProperty, (PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData, PDWORD pdwDataLen,       \
                      DWORD dwFlags))                                                                                 \
  X(CardSetProperty, (PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen, DWORD dwFlags))       \
  X(MDImportSessionKey, (PCARD_DATA pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId, PBYTE pbInput, DWORD cbInput, \
                         CARD_KEY_HANDLE * phKey))                                                                    \
  X(MDEncryptData, (PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction, PBYTE pbInput,            \
                    DWORD cbInput, DWORD dwFlags, PCARD_ENCRYPTED_DATA * ppEncryptedData, PDWORD pcEncryptedData))    \
  X(CardImportSessionKey, (PCARD_DATA pCardData, BYTE bContainerIndex, LPVOID pPaddingInfo, LPCWSTR pwszBlobType,     \
                           LPCWSTR pwszAlgId, CARD_KEY_HANDLE * phKey, PBYTE pbInput, DWORD cbInput, DWORD dwFlags))  \
  X(CardGetSharedKeyHandle, (PCARD_DATA pCardData, PBYTE pbInput, DWORD cbInput, PBYTE * ppbOutput,                   \
                             PDWORD pcbOutput, CARD_KEY_HANDLE * phKey))                                              \
  X(CardGetAlgorithmProperty, (PCARD_DATA pCardData, LPCWSTR pwszAlgId, LPCWSTR pwszProperty, PBYTE pbData,           \
                               DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags))                                       \
  X(CardGetKeyProperty, (PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbData,              \
                         DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags))                                             \
  X(CardSetKeyProperty, (PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbInput,             \
                         DWORD cbInput, DWORD dwFlags))                                                               \
  X(CardDestroyKey, (PCARD_DATA pCardData, CARD_KEY_HANDLE hKey))                                                     \
  X(CardProcessEncryptedData, (PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,                \
                               PCARD_ENCRYPTED_DATA pEncryptedData, DWORD cEncryptedData, PBYTE pbOutput,             \
                               DWORD cbOutput, PDWORD pdwOutputLen, DWORD dwFlags))                                   \
  X(CardCreateContainerEx, (PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,               \
                            DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId))

// Function-pointer types PFN_<name> for every entry point.
#define VELQOR_MINIDRIVER_PFN(name, parameters) using PFN_##name = DWORD(WINAPI*) parameters;
// This expands each X(name, parameters) entry to PFN_<name>, a WINAPI function pointer returning
// DWORD. For example, PFN_CardSignData becomes DWORD(WINAPI*)(PCARD_DATA pCardData,
// PCARD_SIGNING_INFO pInfo). CardAcquireContext is declared on its own, since CARD_DATA has no
// slot for it.
VELQOR_MINIDRIVER_ENTRIES(VELQOR_MINIDRIVER_PFN)
#undef VELQOR_MINIDRIVER_PFN
using PFN_CardAcquireContext = DWORD(WINAPI*)(PCARD_DATA pCardData, DWORD dwFlags);

// The record the provider hands to CardAcquireContext. Version 6 ends after pfnCardSetProperty;
// version 7 adds the rest. The member order is the published one.
struct CARD_DATA {
  // This is the only member at offset 0; 4 padding bytes follow it so that pbAtr starts at 8.
  DWORD dwVersion;
  PBYTE pbAtr;
  // This is the byte count for pbAtr, at 16. Another 4 padding bytes follow, so pwszCardName
  // starts at 24.
  DWORD cbAtr;
  LPWSTR pwszCardName;
  // This is the first of six 8-byte provider callbacks, covering offsets 32 to 72, ahead of
  // pvCacheContext at 80.
  PFN_CSP_ALLOC pfnCspAlloc;
  PFN_CSP_REALLOC pfnCspReAlloc;
  PFN_CSP_FREE pfnCspFree;
  PFN_CSP_CACHE_ADD_FILE pfnCspCacheAddFile;
  // PFN_CSP_CACHE_LOOKUP_FILE hands its data back through a PBYTE* and its size through a PDWORD.
  // The add and delete callbacks take the data, if any, by value.
  PFN_CSP_CACHE_LOOKUP_FILE pfnCspCacheLookupFile;
  PFN_CSP_CACHE_DELETE_FILE pfnCspCacheDeleteFile;
  PVOID pvCacheContext;
  // This is a provider callback at 88. It takes a signing record and returns the padded bytes
  // through its last two parameters.
  PFN_CSP_PAD_DATA pfnCspPadData;
  // The two handles are ULONG_PTR, 8 bytes each, at 96 and 104.
  SCARDCONTEXT hSCardCtx;
  SCARDHANDLE hScard;
  PVOID pvVendorSpecific;
  // This is the first module entry point, at 120. From here on, each member is one 8-byte pointer
  // in the order of the entry list. The exceptions are the two pvUnused slots,
  // pfnCspGetDHAgreement and pfnCspUnpadData.
  PFN_CardDeleteContext pfnCardDeleteContext;
  PFN_CardQueryCapabilities pfnCardQueryCapabilities;
  PFN_CardDeleteContainer pfnCardDeleteContainer;
  PFN_CardCreateContainer pfnCardCreateContainer;
  PFN_CardGetContainerInfo pfnCardGetContainerInfo;
  PFN_CardAuthenticatePin pfnCardAuthenticatePin;
  PFN_CardGetChallenge pfnCardGetChallenge;
  PFN_CardAuthenticateChallenge pfnCardAuthenticateChallenge;
  PFN_CardUnblockPin pfnCardUnblockPin;
  PFN_CardChangeAuthenticator pfnCardChangeAuthenticator;
  PFN_CardDeauthenticate pfnCardDeauthenticate;
  PFN_CardCreateDirectory pfnCardCreateDirectory;
  PFN_CardDeleteDirectory pfnCardDeleteDirectory;
  // These are two pointer-sized slots with no function type. They occupy offsets 224 and 232, so
  // pfnCardCreateFile stays at 240.
  LPVOID pvUnused3;
  LPVOID pvUnused4;
  PFN_CardCreateFile pfnCardCreateFile;
  PFN_CardReadFile pfnCardReadFile;
  PFN_CardWriteFile pfnCardWriteFile;
  PFN_CardDeleteFile pfnCardDeleteFile;
  PFN_CardEnumFiles pfnCardEnumFiles;
  PFN_CardGetFileInfo pfnCardGetFileInfo;
  PFN_CardQueryFreeSpace pfnCardQueryFreeSpace;
  PFN_CardQueryKeySizes pfnCardQueryKeySizes;
  PFN_CardSignData pfnCardSignData;
  PFN_CardRSADecrypt pfnCardRSADecrypt;
  PFN_CardConstructDHAgreement pfnCardConstructDHAgreement;
  PFN_CardDeriveKey pfnCardDeriveKey;
  PFN_CardDestroyDHAgreement pfnCardDestroyDHAgreement;
  // This is a provider callback placed among the module's entries, at 344, between
  // pfnCardDestroyDHAgreement and pfnCardGetChallengeEx.
  PFN_CSP_GET_DH_AGREEMENT pfnCspGetDHAgreement;
  PFN_CardGetChallengeEx pfnCardGetChallengeEx;
  PFN_CardAuthenticateEx pfnCardAuthenticateEx;
  PFN_CardChangeAuthenticatorEx pfnCardChangeAuthenticatorEx;
  PFN_CardDeauthenticateEx pfnCardDeauthenticateEx;
  PFN_CardGetContainerProperty pfnCardGetContainerProperty;
  PFN_CardSetContainerProperty pfnCardSetContainerProperty;
  PFN_CardGetProperty pfnCardGetProperty;
  // At 408, this is the last member a version-6 record holds; its 8 bytes end that record at 416.
  PFN_CardSetProperty pfnCardSetProperty;
  // Version 7.
  PFN_CSP_UNPAD_DATA pfnCspUnpadData;
  // This is the first module entry added by version 7, following the provider's unpad callback at
  // 416.
  PFN_MDImportSessionKey pfnMDImportSessionKey;
  PFN_MDEncryptData pfnMDEncryptData;
  PFN_CardImportSessionKey pfnCardImportSessionKey;
  PFN_CardGetSharedKeyHandle pfnCardGetSharedKeyHandle;
  PFN_CardGetAlgorithmProperty pfnCardGetAlgorithmProperty;
  PFN_CardGetKeyProperty pfnCardGetKeyProperty;
  PFN_CardSetKeyProperty pfnCardSetKeyProperty;
  PFN_CardDestroyKey pfnCardDestroyKey;
  PFN_CardProcessEncryptedData pfnCardProcessEncryptedData;
  // At 496 this is the last slot, and its 8 bytes end the record at 504.
  PFN_CardCreateContainerEx pfnCardCreateContainerEx;
};

// The size of a version-6 record: everything up to and including pfnCardSetProperty.
constexpr size_t kCardDataVersionSixSize = offsetof(CARD_DATA, pfnCspUnpadData);

// ---- Layout checks: every record size and every member offset the module reads or writes ----
static_assert(sizeof(CARD_CAPABILITIES) == 12 && offsetof(CARD_CAPABILITIES, fKeyGen) == 8);
// BOOL members are 4 bytes, so fCertificateCompression follows dwVersion directly.
static_assert(offsetof(CARD_CAPABILITIES, fCertificateCompression) == 4);
static_assert(sizeof(CARD_FREE_SPACE_INFO) == 16 && offsetof(CARD_FREE_SPACE_INFO, dwMaxKeyContainers) == 12);
static_assert(offsetof(CARD_FREE_SPACE_INFO, dwBytesAvailable) == 4 &&
              offsetof(CARD_FREE_SPACE_INFO, dwKeyContainersAvailable) == 8);
static_assert(sizeof(CARD_KEY_SIZES) == 20 && offsetof(CARD_KEY_SIZES, dwIncrementalBitlen) == 16);
static_assert(offsetof(CARD_KEY_SIZES, dwMinimumBitlen) == 4 && offsetof(CARD_KEY_SIZES, dwDefaultBitlen) == 8 &&
              offsetof(CARD_KEY_SIZES, dwMaximumBitlen) == 12);
static_assert(sizeof(CARD_FILE_INFO) == 12 && offsetof(CARD_FILE_INFO, cbFileSize) == 4 &&
              offsetof(CARD_FILE_INFO, AccessCondition) == 8);
// 4 + 4 + 4 + 4 padding + 8 + 4 + 4 padding + 8 = 40.
static_assert(sizeof(CONTAINER_INFO) == 40);
static_assert(offsetof(CONTAINER_INFO, cbSigPublicKey) == 8 && offsetof(CONTAINER_INFO, pbSigPublicKey) == 16);
static_assert(offsetof(CONTAINER_INFO, cbKeyExPublicKey) == 24 && offsetof(CONTAINER_INFO, pbKeyExPublicKey) == 32);
static_assert(sizeof(CONTAINER_MAP_RECORD) == 86 && offsetof(CONTAINER_MAP_RECORD, bFlags) == 80);
static_assert(offsetof(CONTAINER_MAP_RECORD, bReserved) == 81 &&
              offsetof(CONTAINER_MAP_RECORD, wSigKeySizeBits) == 82 &&
              offsetof(CONTAINER_MAP_RECORD, wKeyExchangeKeySizeBits) == 84);
static_assert(sizeof(CARD_CACHE_FILE_FORMAT) == 6 && offsetof(CARD_CACHE_FILE_FORMAT, bPinsFreshness) == 1);
static_assert(offsetof(CARD_CACHE_FILE_FORMAT, wContainersFreshness) == 2 &&
              offsetof(CARD_CACHE_FILE_FORMAT, wFilesFreshness) == 4);
static_assert(sizeof(PIN_CACHE_POLICY) == 12);
// PIN_INFO is five 4-byte members, the 12-byte policy and dwFlags: 20 + 12 + 4 = 36.
static_assert(sizeof(PIN_INFO) == 36 && offsetof(PIN_INFO, PinType) == 4 && offsetof(PIN_INFO, PinPurpose) == 8);
static_assert(offsetof(PIN_INFO, dwChangePermission) == 12 && offsetof(PIN_INFO, dwUnblockPermission) == 16 &&
              offsetof(PIN_INFO, PinCachePolicy) == 20 && offsetof(PIN_INFO, dwFlags) == 32);
// The byte at 4 is the only member smaller than 4 bytes; every later offset follows from 4-byte
// values padded before each pointer.
static_assert(sizeof(CARD_SIGNING_INFO) == 72 && offsetof(CARD_SIGNING_INFO, bContainerIndex) == 4);
static_assert(offsetof(CARD_SIGNING_INFO, dwKeySpec) == 8 && offsetof(CARD_SIGNING_INFO, dwSigningFlags) == 12 &&
              offsetof(CARD_SIGNING_INFO, aiHashAlg) == 16 && offsetof(CARD_SIGNING_INFO, pbData) == 24 &&
              offsetof(CARD_SIGNING_INFO, cbData) == 32 && offsetof(CARD_SIGNING_INFO, pbSignedData) == 40 &&
              offsetof(CARD_SIGNING_INFO, cbSignedData) == 48 && offsetof(CARD_SIGNING_INFO, pPaddingInfo) == 56 &&
              offsetof(CARD_SIGNING_INFO, dwPaddingType) == 64);
static_assert(sizeof(CARD_RSA_DECRYPT_INFO) == 48 && offsetof(CARD_RSA_DECRYPT_INFO, bContainerIndex) == 4);
static_assert(offsetof(CARD_RSA_DECRYPT_INFO, dwKeySpec) == 8 && offsetof(CARD_RSA_DECRYPT_INFO, pbData) == 16 &&
              offsetof(CARD_RSA_DECRYPT_INFO, cbData) == 24 && offsetof(CARD_RSA_DECRYPT_INFO, pPaddingInfo) == 32 &&
              offsetof(CARD_RSA_DECRYPT_INFO, dwPaddingType) == 40);
// The padding after each 4-byte member is what puts pbAtr at 8 rather than 4 and pwszCardName at
// 24 rather than 20.
static_assert(offsetof(CARD_DATA, pbAtr) == 8 && offsetof(CARD_DATA, cbAtr) == 16 &&
              offsetof(CARD_DATA, pwszCardName) == 24);
// Six callbacks of 8 bytes from 32 reach pvCacheContext at 32 + 48 = 80, and pfnCspPadData follows
// at 88.
static_assert(offsetof(CARD_DATA, pfnCspAlloc) == 32 && offsetof(CARD_DATA, pfnCspReAlloc) == 40 &&
              offsetof(CARD_DATA, pfnCspFree) == 48 && offsetof(CARD_DATA, pvCacheContext) == 80 &&
              offsetof(CARD_DATA, pfnCspPadData) == 88);
static_assert(offsetof(CARD_DATA, hSCardCtx) == 96 && offsetof(CARD_DATA, hScard) == 104 &&
              offsetof(CARD_DATA, pvVendorSpecific) == 112 && offsetof(CARD_DATA, pfnCardDeleteContext) == 120);
// Thirteen 8-byte entries, from pfnCardDeleteContext at 120 to pfnCardDeleteDirectory, reach 120 +
// 13 × 8 = 224.
static_assert(offsetof(CARD_DATA, pvUnused3) == 224 && offsetof(CARD_DATA, pfnCardCreateFile) == 240);
// From 240, eight pointers reach pfnCardSignData at 304. Five more, up to
// pfnCardDestroyDHAgreement, reach pfnCspGetDHAgreement at 344.
static_assert(offsetof(CARD_DATA, pfnCardSignData) == 304 && offsetof(CARD_DATA, pfnCspGetDHAgreement) == 344);
// Two slots after 344 give 360. Six more, ending with pfnCardGetProperty, give 408.
static_assert(offsetof(CARD_DATA, pfnCardAuthenticateEx) == 360 && offsetof(CARD_DATA, pfnCardSetProperty) == 408);
static_assert(kCardDataVersionSixSize == 416, "a version-6 record ends after pfnCardSetProperty");
// Ten 8-byte members from pfnCspUnpadData at 416 reach 416 + 9 × 8 = 488 for
// pfnCardProcessEncryptedData, then 496 for pfnCardCreateContainerEx.
static_assert(offsetof(CARD_DATA, pfnCspUnpadData) == 416 && offsetof(CARD_DATA, pfnCardCreateContainerEx) == 496);
// 496 + 8 = 504, with no tail padding since every member is 8-byte aligned.
static_assert(sizeof(CARD_DATA) == 504);
