/*
 * Declares every symbol the library offers its host: the key storage lookup, the two registration
 * functions and the full set of CryptoAPI provider functions, all using Windows-style types from
 * the platform headers.
 */
#pragma once
// The entry points libVelqorCSP.so exports by name (C linkage, as the platform looks them up).
#include "platform/wintypes/Ncrypt.h"
#include "platform/wintypes/Wincrypt.h"

// extern "C" turns off C++ name mangling, so each symbol is found under its plain name. Default
// visibility keeps it in the export table whatever default visibility the library is built with.
#define VELQOR_CSP_EXPORT extern "C" __attribute__((visibility("default")))

// Fills *table with the provider's function table; the provider name and flags are accepted but
// not used.
VELQOR_CSP_EXPORT SECURITY_STATUS GetKeyStorageInterface(LPCWSTR providerName,
                                                         NCRYPT_KEY_STORAGE_FUNCTION_TABLE** table, DWORD flags);
// Both return an HRESULT, with provider::kEFail when an exception occurs during registration work.
VELQOR_CSP_EXPORT HRESULT DllRegisterServer();
VELQOR_CSP_EXPORT HRESULT DllUnregisterServer();

// CryptoAPI provider entry points.
VELQOR_CSP_EXPORT BOOL CPAcquireContext(HCRYPTPROV* context, LPCSTR container, DWORD flags, VTableProvStruc* table);
// Each CP declaration matches the wrapper of the same name in ModuleExports.cpp, which forwards to
// namespace provider. A change to one signature must be made in all three places.
VELQOR_CSP_EXPORT BOOL CPReleaseContext(HCRYPTPROV context, DWORD flags);
VELQOR_CSP_EXPORT BOOL CPGetProvParam(HCRYPTPROV context, DWORD param, BYTE* data, DWORD* length, DWORD flags);
VELQOR_CSP_EXPORT BOOL CPSetProvParam(HCRYPTPROV context, DWORD param, const BYTE* data, DWORD flags);
VELQOR_CSP_EXPORT BOOL CPGenRandom(HCRYPTPROV context, DWORD length, BYTE* buffer);
VELQOR_CSP_EXPORT BOOL CPCreateHash(HCRYPTPROV context, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
VELQOR_CSP_EXPORT BOOL CPHashData(HCRYPTPROV context, HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
VELQOR_CSP_EXPORT BOOL CPGetHashParam(HCRYPTPROV context, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length,
                                      DWORD flags);
VELQOR_CSP_EXPORT BOOL CPSetHashParam(HCRYPTPROV context, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
VELQOR_CSP_EXPORT BOOL CPDuplicateHash(HCRYPTPROV context, HCRYPTHASH hash, DWORD* reserved, DWORD flags,
                                       HCRYPTHASH* duplicate);
VELQOR_CSP_EXPORT BOOL CPDestroyHash(HCRYPTPROV context, HCRYPTHASH hash);
VELQOR_CSP_EXPORT BOOL CPHashSessionKey(HCRYPTPROV context, HCRYPTHASH hash, HCRYPTKEY key, DWORD flags);
VELQOR_CSP_EXPORT BOOL CPGetUserKey(HCRYPTPROV context, DWORD keySpec, HCRYPTKEY* key);
VELQOR_CSP_EXPORT BOOL CPGenKey(HCRYPTPROV context, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key);
VELQOR_CSP_EXPORT BOOL CPGetKeyParam(HCRYPTPROV context, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length,
                                     DWORD flags);
VELQOR_CSP_EXPORT BOOL CPSetKeyParam(HCRYPTPROV context, HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);
VELQOR_CSP_EXPORT BOOL CPExportKey(HCRYPTPROV context, HCRYPTKEY key, HCRYPTKEY exchangeKey, DWORD blobType,
                                   DWORD flags, BYTE* data, DWORD* length);
VELQOR_CSP_EXPORT BOOL CPImportKey(HCRYPTPROV context, const BYTE* blob, DWORD size, HCRYPTKEY unwrapKey, DWORD flags,
                                   HCRYPTKEY* key);
VELQOR_CSP_EXPORT BOOL CPDestroyKey(HCRYPTPROV context, HCRYPTKEY key);
VELQOR_CSP_EXPORT BOOL CPDeriveKey(HCRYPTPROV context, ALG_ID algorithm, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key);
VELQOR_CSP_EXPORT BOOL CPSignHash(HCRYPTPROV context, HCRYPTHASH hash, DWORD keySpec, LPCWSTR description, DWORD flags,
                                  BYTE* signature, DWORD* length);
VELQOR_CSP_EXPORT BOOL CPVerifySignature(HCRYPTPROV context, HCRYPTHASH hash, const BYTE* signature,
                                         DWORD signatureLength, HCRYPTKEY key, LPCWSTR description, DWORD flags);
VELQOR_CSP_EXPORT BOOL CPEncrypt(HCRYPTPROV context, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags,
                                 BYTE* data, DWORD* dataLength, DWORD bufferLength);
VELQOR_CSP_EXPORT BOOL CPDecrypt(HCRYPTPROV context, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags,
                                 BYTE* data, DWORD* dataLength);
