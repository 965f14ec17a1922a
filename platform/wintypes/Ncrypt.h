// The CNG key storage provider contract as this system's provider speaks it: status codes, the
// pointer-sized handles, the records a provider hands to its caller, the padding and blob headers
// it reads, and the table of 26 entries a key storage router calls. Declared here from the
// published contract with the 64-bit Windows sizes; every record size is checked below.
#pragma once

#include "platform/wintypes/KeyBlobs.h"
#include "platform/wintypes/WinTypes.h"

using SECURITY_STATUS = LONG;
using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;
using NCRYPT_KEY_HANDLE = ULONG_PTR;
using NCRYPT_SECRET_HANDLE = ULONG_PTR;
using HANDLE = void*;

// Status codes of the key storage interface (also the NTE_* codes of CryptoAPI).
constexpr SECURITY_STATUS kNteStatus(uint32_t code) { return static_cast<SECURITY_STATUS>(code); }
#ifndef ERROR_SUCCESS
// Each constant sits behind a guard so that a definition from another header wins and is not
// redefined. ERROR_SUCCESS stays a plain int 0, which compares equal to a SECURITY_STATUS of 0.
#define ERROR_SUCCESS 0
#endif
#ifndef NTE_BAD_KEY
// kNteStatus turns the unsigned code into a signed 32-bit SECURITY_STATUS. Any code with bit 31
// set, as every NTE code here has, therefore comes out negative and compares below ERROR_SUCCESS;
// 0x80090003 becomes -2146893821.
#define NTE_BAD_KEY kNteStatus(0x80090003u)
#endif
#ifndef NTE_BAD_DATA
#define NTE_BAD_DATA kNteStatus(0x80090005u)
#endif
#ifndef NTE_BAD_SIGNATURE
#define NTE_BAD_SIGNATURE kNteStatus(0x80090006u)
#endif
#ifndef NTE_BAD_TYPE
#define NTE_BAD_TYPE kNteStatus(0x8009000Au)
#endif
#ifndef NTE_NO_KEY
#define NTE_NO_KEY kNteStatus(0x8009000Du)
#endif
#ifndef NTE_NO_MEMORY
#define NTE_NO_MEMORY kNteStatus(0x8009000Eu)
#endif
#ifndef NTE_NOT_FOUND
#define NTE_NOT_FOUND kNteStatus(0x80090011u)
#endif
#ifndef NTE_FAIL
#define NTE_FAIL kNteStatus(0x80090020u)
#endif
#ifndef NTE_SILENT_CONTEXT
#define NTE_SILENT_CONTEXT kNteStatus(0x80090022u)
#endif
#ifndef NTE_INVALID_HANDLE
#define NTE_INVALID_HANDLE kNteStatus(0x80090026u)
#endif
#ifndef NTE_INVALID_PARAMETER
#define NTE_INVALID_PARAMETER kNteStatus(0x80090027u)
#endif
#ifndef NTE_BUFFER_TOO_SMALL
#define NTE_BUFFER_TOO_SMALL kNteStatus(0x80090028u)
#endif
#ifndef NTE_NOT_SUPPORTED
#define NTE_NOT_SUPPORTED kNteStatus(0x80090029u)
#endif
#ifndef NTE_NO_MORE_ITEMS
#define NTE_NO_MORE_ITEMS kNteStatus(0x8009002Au)
#endif
#ifndef NTE_INTERNAL_ERROR
#define NTE_INTERNAL_ERROR kNteStatus(0x8009002Du)
#endif
#ifndef NTE_VALIDATION_FAILED
#define NTE_VALIDATION_FAILED kNteStatus(0x80090032u)
#endif
#ifndef NTE_DEVICE_NOT_FOUND
#define NTE_DEVICE_NOT_FOUND kNteStatus(0x80090035u)
#endif

// Flags of the calls.
#ifndef NCRYPT_SILENT_FLAG
#define NCRYPT_SILENT_FLAG 0x00000040u
#endif
#ifndef NCRYPT_PAD_PKCS1_FLAG
// The padding flags are the separate bits 2, 4 and 8, so a flags word is tested for each with &.
// NCRYPT_PAD_PKCS1_FLAG shares the value 2 with NCRYPT_ALLOW_SIGNING_FLAG, so a bit means
// something only next to the parameter or property it was read from.
#define NCRYPT_PAD_PKCS1_FLAG 0x00000002u
#endif
#ifndef NCRYPT_PAD_OAEP_FLAG
#define NCRYPT_PAD_OAEP_FLAG 0x00000004u
#endif
#ifndef NCRYPT_PAD_PSS_FLAG
#define NCRYPT_PAD_PSS_FLAG 0x00000008u
#endif
#ifndef NCRYPT_ALLOW_DECRYPT_FLAG
#define NCRYPT_ALLOW_DECRYPT_FLAG 0x00000001u
#endif
#ifndef NCRYPT_ALLOW_SIGNING_FLAG
#define NCRYPT_ALLOW_SIGNING_FLAG 0x00000002u
#endif
#ifndef NCRYPT_ALLOW_EXPORT_FLAG
// NCRYPT_ALLOW_DECRYPT_FLAG, NCRYPT_ALLOW_EXPORT_FLAG and NCRYPT_IMPL_HARDWARE_FLAG all equal 1,
// so a word holding one of them cannot say by itself which set it came from.
#define NCRYPT_ALLOW_EXPORT_FLAG 0x00000001u
#endif
#ifndef NCRYPT_IMPL_HARDWARE_FLAG
#define NCRYPT_IMPL_HARDWARE_FLAG 0x00000001u
#endif
#ifndef NCRYPT_IMPL_REMOVABLE_FLAG
// The hardware and removable implementation flags are distinct bits and combine with |; both
// together give 1 | 8 = 9.
#define NCRYPT_IMPL_REMOVABLE_FLAG 0x00000008u
#endif

// Algorithm classes and operation bits of NCryptAlgorithmName.
#ifndef NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE
#define NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE 0x00000003u
#endif
#ifndef NCRYPT_SIGNATURE_INTERFACE
// The class values 3 and 5 are not single bits, so a class is matched by equality. The operation
// values 4 and 0x10 are single bits that an operations mask combines: 4 | 0x10 = 0x14 asks for
// both.
#define NCRYPT_SIGNATURE_INTERFACE 0x00000005u
#endif
#ifndef NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION
#define NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION 0x00000004u
#endif
#ifndef NCRYPT_SIGNATURE_OPERATION
#define NCRYPT_SIGNATURE_OPERATION 0x00000010u
#endif

// Interface and registration values.
#ifndef NCRYPT_KEY_STORAGE_INTERFACE
#define NCRYPT_KEY_STORAGE_INTERFACE 0x00010001u
#endif
#ifndef CRYPT_LOCAL
#define CRYPT_LOCAL 0x00000001u
#endif
#ifndef CRYPT_PRIORITY_BOTTOM
// CRYPT_PRIORITY_BOTTOM is the largest DWORD value.
#define CRYPT_PRIORITY_BOTTOM 0xFFFFFFFFu
#endif

// Blob magics (little-endian text).
#ifndef BCRYPT_RSAPUBLIC_MAGIC
#define BCRYPT_RSAPUBLIC_MAGIC 0x31415352u    // "RSA1"
#endif
#ifndef BCRYPT_KEY_DATA_BLOB_MAGIC
#define BCRYPT_KEY_DATA_BLOB_MAGIC 0x4D42444Bu  // "KDBM"
#endif

// Two 8-byte pointers then two DWORDs give exactly 24 bytes with no padding. The strings are
// WCHAR, that is 2-byte UTF-16 units, not the platform's wchar_t.
struct NCryptKeyName {
  LPWSTR pszName;
  LPWSTR pszAlgid;
  DWORD dwLegacyKeySpec;
  DWORD dwFlags;
};

// One pointer and three DWORDs make 20 bytes, padded to 24 for the pointer's 8-byte alignment, so
// an array of these steps by 24.
struct NCryptAlgorithmName {
  LPWSTR pszName;
  DWORD dwClass;
  DWORD dwAlgOperations;
  DWORD dwFlags;
};

// Together the four fields describe the allowed key sizes in bits. With minimum 1024, maximum 4096
// and increment 1024, the allowed lengths are 1024, 2048, 3072 and 4096.
struct NCRYPT_SUPPORTED_LENGTHS {
  DWORD dwMinLength;
  DWORD dwMaxLength;
  DWORD dwIncrement;
  DWORD dwDefaultLength;
};

// Only the header: the blob continues in the same buffer with cbPublicExp exponent bytes, then
// cbModulus modulus bytes. A 2048-bit public key with a 3-byte exponent therefore takes 24 + 3 +
// 256 = 283 bytes.
struct BCRYPT_RSAKEY_BLOB {
  ULONG Magic;
  ULONG BitLength;
  ULONG cbPublicExp;
  ULONG cbModulus;
  ULONG cbPrime1;
  ULONG cbPrime2;
};

// cbKeyData bytes of key follow this 12-byte header, so a blob carrying a 32-byte key is 44 bytes
// long.
struct BCRYPT_KEY_DATA_BLOB_HEADER {
  ULONG dwMagic;
  ULONG dwVersion;
  ULONG cbKeyData;
};

// The padding records reach the provider as the untyped paddingInfo of Encrypt, Decrypt, SignHash
// and VerifySignature. Which record it points at is chosen by the NCRYPT_PAD_* bit in that call's
// flags.
struct BCRYPT_PKCS1_PADDING_INFO {
  LPCWSTR pszAlgId;
};

// The 8-byte pointer plus the 4-byte cbSalt pad to 16 bytes.
struct BCRYPT_PSS_PADDING_INFO {
  LPCWSTR pszAlgId;
  ULONG cbSalt;
};

// Pointer, pointer and ULONG make 20 bytes, padded to 24.
struct BCRYPT_OAEP_PADDING_INFO {
  LPCWSTR pszAlgId;
  BYTE* pbLabel;
  ULONG cbLabel;
};

// The two ULONGs fill the first 8 bytes, so pvBuffer falls on its 8-byte alignment with no gap and
// each entry is 16 bytes.
struct NCryptBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  PVOID pvBuffer;
};

// pBuffers points at cBuffers consecutive NCryptBuffer entries; when cBuffers is 0 there is
// nothing to read through it.
struct NCryptBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  NCryptBuffer* pBuffers;
};

// Two WORDs give 4 bytes. As the table's first member it is followed by 4 bytes of padding before
// the first function pointer.
struct BCRYPT_INTERFACE_VERSION {
  WORD MajorVersion;
  WORD MinorVersion;
};

// The key storage function table, in the order the router calls its slots.
struct NCRYPT_KEY_STORAGE_FUNCTION_TABLE {
  BCRYPT_INTERFACE_VERSION Version;
  // The router calls slots by position, so OpenProvider must stay first after Version and no slot
  // may be moved. The size check at the end counts slots but cannot catch a reordering.
  SECURITY_STATUS (*OpenProvider)(NCRYPT_PROV_HANDLE* provider, LPCWSTR providerName, DWORD flags);
  SECURITY_STATUS (*OpenKey)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR keyName,
                             DWORD legacyKeySpec, DWORD flags);
  SECURITY_STATUS (*CreatePersistedKey)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR algorithm,
                                        LPCWSTR keyName, DWORD legacyKeySpec, DWORD flags);
  // Each getter takes an output buffer with its size in bytes and reports the number of bytes in
  // resultSize.
  SECURITY_STATUS (*GetProviderProperty)(NCRYPT_PROV_HANDLE provider, LPCWSTR property, BYTE* output,
                                         DWORD outputSize, DWORD* resultSize, DWORD flags);
  SECURITY_STATUS (*GetKeyProperty)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, LPCWSTR property,
                                    BYTE* output, DWORD outputSize, DWORD* resultSize, DWORD flags);
  SECURITY_STATUS (*SetProviderProperty)(NCRYPT_PROV_HANDLE provider, LPCWSTR property, BYTE* input,
                                         DWORD inputSize, DWORD flags);
  SECURITY_STATUS (*SetKeyProperty)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, LPCWSTR property,
                                    BYTE* input, DWORD inputSize, DWORD flags);
  SECURITY_STATUS (*FinalizeKey)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, DWORD flags);
  SECURITY_STATUS (*DeleteKey)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, DWORD flags);
  SECURITY_STATUS (*FreeProvider)(NCRYPT_PROV_HANDLE provider);
  SECURITY_STATUS (*FreeKey)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key);
  // FreeBuffer releases memory the provider itself handed out, such as the list from
  // EnumAlgorithms or the name from EnumKeys.
  SECURITY_STATUS (*FreeBuffer)(PVOID buffer);
  SECURITY_STATUS (*Encrypt)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, BYTE* input, DWORD inputSize,
                             void* paddingInfo, BYTE* output, DWORD outputSize, DWORD* resultSize, DWORD flags);
  SECURITY_STATUS (*Decrypt)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, BYTE* input, DWORD inputSize,
                             void* paddingInfo, BYTE* output, DWORD outputSize, DWORD* resultSize, DWORD flags);
  SECURITY_STATUS (*IsAlgSupported)(NCRYPT_PROV_HANDLE provider, LPCWSTR algorithm, DWORD flags);
  SECURITY_STATUS (*EnumAlgorithms)(NCRYPT_PROV_HANDLE provider, DWORD operations, DWORD* count,
                                    NCryptAlgorithmName** list, DWORD flags);
  // enumState carries the provider's position from one EnumKeys call to the next.
  SECURITY_STATUS (*EnumKeys)(NCRYPT_PROV_HANDLE provider, LPCWSTR scope, NCryptKeyName** keyName,
                              PVOID* enumState, DWORD flags);
  SECURITY_STATUS (*ImportKey)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE importKey, LPCWSTR blobType,
                               NCryptBufferDesc* parameters, NCRYPT_KEY_HANDLE* key, BYTE* data, DWORD dataSize,
                               DWORD flags);
  SECURITY_STATUS (*ExportKey)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE exportKey,
                               LPCWSTR blobType, NCryptBufferDesc* parameters, BYTE* output, DWORD outputSize,
                               DWORD* resultSize, DWORD flags);
  SECURITY_STATUS (*SignHash)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, void* paddingInfo, BYTE* hash,
                              DWORD hashSize, BYTE* signature, DWORD signatureSize, DWORD* resultSize, DWORD flags);
  SECURITY_STATUS (*VerifySignature)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, void* paddingInfo,
                                     BYTE* hash, DWORD hashSize, BYTE* signature, DWORD signatureSize, DWORD flags);
  SECURITY_STATUS (*PromptUser)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, LPCWSTR operation, DWORD flags);
  SECURITY_STATUS (*NotifyChangeKey)(NCRYPT_PROV_HANDLE provider, HANDLE* event, DWORD flags);
  SECURITY_STATUS (*SecretAgreement)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE privateKey,
                                     NCRYPT_KEY_HANDLE publicKey, NCRYPT_SECRET_HANDLE* secret, DWORD flags);
  // flags is a ULONG here where the other slots use DWORD. Both are 4-byte unsigned types, so the
  // slot's signature lays out the same.
  SECURITY_STATUS (*DeriveKey)(NCRYPT_PROV_HANDLE provider, NCRYPT_SECRET_HANDLE secret, LPCWSTR kdf,
                               NCryptBufferDesc* parameters, BYTE* derivedKey, DWORD derivedKeySize,
                               DWORD* resultSize, ULONG flags);
  SECURITY_STATUS (*FreeSecret)(NCRYPT_PROV_HANDLE provider, NCRYPT_SECRET_HANDLE secret);
};

// How the router finds the table in a provider module.
using GetKeyStorageInterfaceFn = SECURITY_STATUS (*)(LPCWSTR providerName,
                                                     NCRYPT_KEY_STORAGE_FUNCTION_TABLE** table, DWORD flags);

// These checks make a build with any other type sizes fail here, instead of passing records with a
// wrong layout across the interface.
static_assert(sizeof(SECURITY_STATUS) == 4);
static_assert(sizeof(NCRYPT_PROV_HANDLE) == 8 && sizeof(NCRYPT_KEY_HANDLE) == 8, "handles are pointer-sized");
static_assert(sizeof(NCryptKeyName) == 24);
static_assert(sizeof(NCryptAlgorithmName) == 24);
static_assert(sizeof(NCRYPT_SUPPORTED_LENGTHS) == 16);
static_assert(sizeof(BCRYPT_RSAKEY_BLOB) == 24);
static_assert(sizeof(BCRYPT_KEY_DATA_BLOB_HEADER) == 12);
static_assert(sizeof(BCRYPT_PKCS1_PADDING_INFO) == 8);
static_assert(sizeof(BCRYPT_PSS_PADDING_INFO) == 16);
static_assert(sizeof(BCRYPT_OAEP_PADDING_INFO) == 24);
static_assert(sizeof(NCryptBuffer) == 16 && sizeof(NCryptBufferDesc) == 16);
static_assert(sizeof(BCRYPT_INTERFACE_VERSION) == 4);
// The Version field padded to 8 bytes plus 26 pointer slots of 8 bytes each gives 216 bytes.
static_assert(sizeof(NCRYPT_KEY_STORAGE_FUNCTION_TABLE) == 8 + 26 * 8, "version, then 26 slots");
