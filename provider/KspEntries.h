/*
 * Declares the key storage entry points that keyStorageFunctionTable hands to the router, and the
 * lookup from key name to token serial. Each entry whose body appears here runs inside
 * guarded(...). It finds its provider through providers() and its key through keys(), then answers
 * with an NTE status. Provider and key handles are the values those registries hand out. A key
 * handle must therefore arrive with a provider handle that is still registered, or the entry gives
 * NTE_INVALID_HANDLE. Property queries and exports write through shared answer helpers, which take
 * the caller's buffer, its size and the size result.
 */
#pragma once
// The 26 entries of the key storage function table. Each returns its status as its value (0 or an
// NTE code) and never lets a C++ exception out.
#include <string>

#include "platform/wintypes/Ncrypt.h"

namespace provider {

SECURITY_STATUS KSPOpenProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR providerName, DWORD flags);
SECURITY_STATUS KSPOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR keyName, DWORD legacyKeySpec,
                           DWORD flags);
SECURITY_STATUS KSPCreatePersistedKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR algorithm,
                                      LPCWSTR keyName, DWORD legacyKeySpec, DWORD flags);
// Answers only fixed descriptions. The provider handle is checked before the arguments, so an
// unknown handle gives NTE_INVALID_HANDLE even when property is null.
SECURITY_STATUS KSPGetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, BYTE* output,
                                       DWORD outputSize, DWORD* resultSize, DWORD flags);
// Needs both a registered provider and a registered key. Every answer is read from a snapshot of
// the key, and only SmartCardKeyCertificate goes to the token.
SECURITY_STATUS KSPGetKeyProperty(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, LPCWSTR property,
                                  BYTE* output, DWORD outputSize, DWORD* resultSize, DWORD flags);
// Accepts only SmartCardPin and HWND Handle. The PIN is checked against the provider's own token
// serial.
SECURITY_STATUS KSPSetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, BYTE* input, DWORD inputSize,
                                       DWORD flags);
// A PIN given here is checked against the key's token serial, which can differ from the
// provider's. Length, Key Usage, ChainingMode and IV change the key under its mutex.
SECURITY_STATUS KSPSetKeyProperty(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, LPCWSTR property,
                                  BYTE* input, DWORD inputSize, DWORD flags);
SECURITY_STATUS KSPFinalizeKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, DWORD flags);
SECURITY_STATUS KSPDeleteKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, DWORD flags);
SECURITY_STATUS KSPFreeProvider(NCRYPT_PROV_HANDLE provider);
SECURITY_STATUS KSPFreeKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key);
SECURITY_STATUS KSPFreeBuffer(PVOID buffer);
SECURITY_STATUS KSPEncrypt(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, BYTE* input, DWORD inputSize,
                           void* paddingInfo, BYTE* output, DWORD outputSize, DWORD* resultSize, DWORD flags);
SECURITY_STATUS KSPDecrypt(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, BYTE* input, DWORD inputSize,
                           void* paddingInfo, BYTE* output, DWORD outputSize, DWORD* resultSize, DWORD flags);
SECURITY_STATUS KSPIsAlgSupported(NCRYPT_PROV_HANDLE provider, LPCWSTR algorithm, DWORD flags);
SECURITY_STATUS KSPEnumAlgorithms(NCRYPT_PROV_HANDLE provider, DWORD operations, DWORD* count,
                                  NCryptAlgorithmName** list, DWORD flags);
SECURITY_STATUS KSPEnumKeys(NCRYPT_PROV_HANDLE provider, LPCWSTR scope, NCryptKeyName** keyName, PVOID* enumState,
                            DWORD flags);
// The parameter list and flags are not used. The blob type name chooses the path, and importKey is
// used only when no public or symmetric blob type matched.
SECURITY_STATUS KSPImportKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE importKey, LPCWSTR blobType,
                             NCryptBufferDesc* parameters, NCRYPT_KEY_HANDLE* key, BYTE* data, DWORD dataSize,
                             DWORD flags);
// Writes only RSA public blobs. exportKey, parameters and flags are not used, and private blob
// types are refused with NTE_NOT_SUPPORTED.
SECURITY_STATUS KSPExportKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE exportKey,
                             LPCWSTR blobType, NCryptBufferDesc* parameters, BYTE* output, DWORD outputSize,
                             DWORD* resultSize, DWORD flags);
SECURITY_STATUS KSPSignHash(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, void* paddingInfo, BYTE* hash,
                            DWORD hashSize, BYTE* signature, DWORD signatureSize, DWORD* resultSize, DWORD flags);
SECURITY_STATUS KSPVerifySignature(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, void* paddingInfo,
                                   BYTE* hash, DWORD hashSize, BYTE* signature, DWORD signatureSize, DWORD flags);
SECURITY_STATUS KSPPromptUser(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, LPCWSTR operation, DWORD flags);
SECURITY_STATUS KSPNotifyChangeKey(NCRYPT_PROV_HANDLE provider, HANDLE* event, DWORD flags);
SECURITY_STATUS KSPSecretAgreement(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE privateKey,
                                   NCRYPT_KEY_HANDLE publicKey, NCRYPT_SECRET_HANDLE* secret, DWORD flags);
SECURITY_STATUS KSPDeriveKey(NCRYPT_PROV_HANDLE provider, NCRYPT_SECRET_HANDLE secret, LPCWSTR kdf,
                             NCryptBufferDesc* parameters, BYTE* derivedKey, DWORD derivedKeySize, DWORD* resultSize,
                             ULONG flags);
SECURITY_STATUS KSPFreeSecret(NCRYPT_PROV_HANDLE provider, NCRYPT_SECRET_HANDLE secret);

// The serial of the token that holds the key of that name (exact or other-case id text), the
// first token when no list names it, empty without tokens. Only lists already loaded are read.
std::string resolveKeySerial(LPCWSTR keyName);
// The same for a CryptoAPI container name.

// The table the router receives.
NCRYPT_KEY_STORAGE_FUNCTION_TABLE* keyStorageFunctionTable();

}  // namespace provider
