#pragma once
// The CryptoAPI provider entry points built so far: contexts and containers, and hashes. Each
// returns TRUE or FALSE; every FALSE sets the thread's last error; no C++ exception leaves one.
#include "platform/wintypes/Wincrypt.h"

namespace provider {

BOOL CPAcquireContext(HCRYPTPROV* context, LPCSTR container, DWORD flags, VTableProvStruc* table);
BOOL CPReleaseContext(HCRYPTPROV context, DWORD flags);
BOOL CPGetProvParam(HCRYPTPROV context, DWORD param, BYTE* data, DWORD* length, DWORD flags);
BOOL CPSetProvParam(HCRYPTPROV context, DWORD param, const BYTE* data, DWORD flags);
BOOL CPGenRandom(HCRYPTPROV context, DWORD length, BYTE* buffer);
BOOL CPCreateHash(HCRYPTPROV context, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CPHashData(HCRYPTPROV context, HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
BOOL CPGetHashParam(HCRYPTPROV context, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags);
BOOL CPSetHashParam(HCRYPTPROV context, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
BOOL CPDuplicateHash(HCRYPTPROV context, HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* duplicate);
BOOL CPDestroyHash(HCRYPTPROV context, HCRYPTHASH hash);
BOOL CPHashSessionKey(HCRYPTPROV context, HCRYPTHASH hash, HCRYPTKEY key, DWORD flags);

}  // namespace provider
