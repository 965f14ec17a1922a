/*
 * Defines the C entry points the library exports. GetKeyStorageInterface gives the host the key
 * storage function table. DllRegisterServer and DllUnregisterServer run registration. Each
 * CryptoAPI CP function passes its arguments unchanged to the function of the same name in
 * namespace provider. The first three catch every exception and turn it into an error code,
 * because an exception must not cross the C boundary into the host. A destructor hook stops the
 * device monitor when the library is unloaded or the process ends.
 */
#include "provider/ModuleExports.h"

#include "common/Logging.h"
#include "provider/CspEntries.h"
#include "provider/DeviceMonitor.h"
#include "provider/KspEntries.h"
#include "provider/Registration.h"

// Hands out a table owned by the provider namespace, so the caller never frees it. Only a null
// table pointer is rejected; the provider name and flags are ignored.
SECURITY_STATUS GetKeyStorageInterface(LPCWSTR, NCRYPT_KEY_STORAGE_FUNCTION_TABLE** table, DWORD) {
  try {
    logDebug("GetKeyStorageInterface");
    if (!table) return NTE_INVALID_PARAMETER;
    *table = provider::keyStorageFunctionTable();
    return ERROR_SUCCESS;
  } catch (...) {
    return NTE_INTERNAL_ERROR;
  }
}

// Returns whatever registerServer reports; only an exception is mapped to provider::kEFail.
HRESULT DllRegisterServer() {
  try {
    return provider::registerServer();
  } catch (...) {
    return provider::kEFail;
  }
}

// Mirrors DllRegisterServer: the unregister result is passed through, and an exception becomes
// provider::kEFail.
HRESULT DllUnregisterServer() {
  try {
    return provider::unregisterServer();
  } catch (...) {
    return provider::kEFail;
  }
}

// The CryptoAPI entry points forward to the provider; each guards itself against exceptions.
BOOL CPAcquireContext(HCRYPTPROV* context, LPCSTR container, DWORD flags, VTableProvStruc* table) {
  // Container name, flags and the dispatch table pass through untouched; all checking happens in
  // provider::CPAcquireContext.
  return provider::CPAcquireContext(context, container, flags, table);
}
BOOL CPReleaseContext(HCRYPTPROV context, DWORD flags) { return provider::CPReleaseContext(context, flags); }
BOOL CPGetProvParam(HCRYPTPROV context, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return provider::CPGetProvParam(context, param, data, length, flags);
}
BOOL CPSetProvParam(HCRYPTPROV context, DWORD param, const BYTE* data, DWORD flags) {
  return provider::CPSetProvParam(context, param, data, flags);
}
BOOL CPGenRandom(HCRYPTPROV context, DWORD length, BYTE* buffer) {
  return provider::CPGenRandom(context, length, buffer);
}
BOOL CPCreateHash(HCRYPTPROV context, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  return provider::CPCreateHash(context, algorithm, key, flags, hash);
}
BOOL CPHashData(HCRYPTPROV context, HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  return provider::CPHashData(context, hash, data, length, flags);
}
BOOL CPGetHashParam(HCRYPTPROV context, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return provider::CPGetHashParam(context, hash, param, data, length, flags);
}
BOOL CPSetHashParam(HCRYPTPROV context, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
  return provider::CPSetHashParam(context, hash, param, data, flags);
}
BOOL CPDuplicateHash(HCRYPTPROV context, HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* duplicate) {
  return provider::CPDuplicateHash(context, hash, reserved, flags, duplicate);
}
BOOL CPDestroyHash(HCRYPTPROV context, HCRYPTHASH hash) { return provider::CPDestroyHash(context, hash); }
BOOL CPHashSessionKey(HCRYPTPROV context, HCRYPTHASH hash, HCRYPTKEY key, DWORD flags) {
  return provider::CPHashSessionKey(context, hash, key, flags);
}

BOOL CPGetUserKey(HCRYPTPROV context, DWORD keySpec, HCRYPTKEY* key) {
  return provider::CPGetUserKey(context, keySpec, key);
}
BOOL CPGenKey(HCRYPTPROV context, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key) {
  return provider::CPGenKey(context, algorithm, flags, key);
}
BOOL CPGetKeyParam(HCRYPTPROV context, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return provider::CPGetKeyParam(context, key, param, data, length, flags);
}
BOOL CPSetKeyParam(HCRYPTPROV context, HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  return provider::CPSetKeyParam(context, key, param, data, flags);
}
BOOL CPExportKey(HCRYPTPROV context, HCRYPTKEY key, HCRYPTKEY exchangeKey, DWORD blobType, DWORD flags, BYTE* data,
                 DWORD* length) {
  return provider::CPExportKey(context, key, exchangeKey, blobType, flags, data, length);
}
BOOL CPImportKey(HCRYPTPROV context, const BYTE* blob, DWORD size, HCRYPTKEY unwrapKey, DWORD flags, HCRYPTKEY* key) {
  return provider::CPImportKey(context, blob, size, unwrapKey, flags, key);
}
BOOL CPDestroyKey(HCRYPTPROV context, HCRYPTKEY key) { return provider::CPDestroyKey(context, key); }
BOOL CPDeriveKey(HCRYPTPROV context, ALG_ID algorithm, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key) {
  return provider::CPDeriveKey(context, algorithm, hash, flags, key);
}
BOOL CPSignHash(HCRYPTPROV context, HCRYPTHASH hash, DWORD keySpec, LPCWSTR description, DWORD flags, BYTE* signature,
                DWORD* length) {
  return provider::CPSignHash(context, hash, keySpec, description, flags, signature, length);
}
BOOL CPVerifySignature(HCRYPTPROV context, HCRYPTHASH hash, const BYTE* signature, DWORD signatureLength,
                       HCRYPTKEY key, LPCWSTR description, DWORD flags) {
  return provider::CPVerifySignature(context, hash, signature, signatureLength, key, description, flags);
}
BOOL CPEncrypt(HCRYPTPROV context, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
               DWORD* dataLength, DWORD bufferLength) {
  return provider::CPEncrypt(context, key, hash, final, flags, data, dataLength, bufferLength);
}
BOOL CPDecrypt(HCRYPTPROV context, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
               DWORD* dataLength) {
  return provider::CPDecrypt(context, key, hash, final, flags, data, dataLength);
}

namespace {
// The library's unload: the monitor ends before the state it watches.
__attribute__((destructor)) void unloadProviderLibrary() {
  // The body is wrapped because an exception leaving a function run at unload reaches no handler
  // and would end the process; the empty catch drops it.
  try {
    provider::stopDeviceMonitor();
  } catch (...) {
  }
}
}  // namespace
