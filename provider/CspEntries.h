/*
 * Declares the CryptoAPI provider entry points that the hash and key source files implement, plus
 * the helper that sizes signatures. Hash and key calls take the context handle first and look it
 * up before the object handle they name. The hash and key handles they return index process-wide
 * registries, and CPDestroyHash and CPDestroyKey release them.
 */
#pragma once
// The CryptoAPI provider entry points: contexts and containers, hashes, keys, and the operations
// that use keys. Each
// returns TRUE or FALSE; every FALSE sets the thread's last error; no C++ exception leaves one.
#include "platform/wintypes/Wincrypt.h"

namespace provider {

BOOL CPAcquireContext(HCRYPTPROV* context, LPCSTR container, DWORD flags, VTableProvStruc* table);
BOOL CPReleaseContext(HCRYPTPROV context, DWORD flags);
BOOL CPGetProvParam(HCRYPTPROV context, DWORD param, BYTE* data, DWORD* length, DWORD flags);
BOOL CPSetProvParam(HCRYPTPROV context, DWORD param, const BYTE* data, DWORD flags);
BOOL CPGenRandom(HCRYPTPROV context, DWORD length, BYTE* buffer);
// The key argument is ignored by the implementation, so every hash created here is a plain digest,
// never a keyed one.
BOOL CPCreateHash(HCRYPTPROV context, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CPHashData(HCRYPTPROV context, HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
BOOL CPGetHashParam(HCRYPTPROV context, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags);
BOOL CPSetHashParam(HCRYPTPROV context, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
BOOL CPDuplicateHash(HCRYPTPROV context, HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* duplicate);
BOOL CPDestroyHash(HCRYPTPROV context, HCRYPTHASH hash);
// Always fails with ERROR_CALL_NOT_IMPLEMENTED.
BOOL CPHashSessionKey(HCRYPTPROV context, HCRYPTHASH hash, HCRYPTKEY key, DWORD flags);
BOOL CPGetUserKey(HCRYPTPROV context, DWORD keySpec, HCRYPTKEY* key);
BOOL CPGenKey(HCRYPTPROV context, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key);
BOOL CPGetKeyParam(HCRYPTPROV context, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags);
BOOL CPSetKeyParam(HCRYPTPROV context, HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);
// exchangeKey is ignored, since only public-key blobs are exported and nothing is wrapped on the
// way out.
BOOL CPExportKey(HCRYPTPROV context, HCRYPTKEY key, HCRYPTKEY exchangeKey, DWORD blobType, DWORD flags, BYTE* data,
                 DWORD* length);
// unwrapKey is read only for SIMPLEBLOB imports, where it names the key pair whose token
// decryption recovers the session key.
BOOL CPImportKey(HCRYPTPROV context, const BYTE* blob, DWORD size, HCRYPTKEY unwrapKey, DWORD flags, HCRYPTKEY* key);
BOOL CPDestroyKey(HCRYPTPROV context, HCRYPTKEY key);
// Always fails with NTE_NOT_SUPPORTED.
BOOL CPDeriveKey(HCRYPTPROV context, ALG_ID algorithm, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key);
BOOL CPSignHash(HCRYPTPROV context, HCRYPTHASH hash, DWORD keySpec, LPCWSTR description, DWORD flags, BYTE* signature,
                DWORD* length);
BOOL CPVerifySignature(HCRYPTPROV context, HCRYPTHASH hash, const BYTE* signature, DWORD signatureLength,
                       HCRYPTKEY key, LPCWSTR description, DWORD flags);
BOOL CPEncrypt(HCRYPTPROV context, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
               DWORD* dataLength, DWORD bufferLength);
BOOL CPDecrypt(HCRYPTPROV context, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
               DWORD* dataLength);

// What CPSignHash answers to a size query, by the key pair's algorithm code.
DWORD cspSignatureSize(uint32_t algorithm);

}  // namespace provider
