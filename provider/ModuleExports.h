#pragma once
// The entry points libVelqorCSP.so exports by name (C linkage, as the platform looks them up).
#include "platform/wintypes/Ncrypt.h"

#define VELQOR_CSP_EXPORT extern "C" __attribute__((visibility("default")))

VELQOR_CSP_EXPORT SECURITY_STATUS GetKeyStorageInterface(LPCWSTR providerName,
                                                         NCRYPT_KEY_STORAGE_FUNCTION_TABLE** table, DWORD flags);
VELQOR_CSP_EXPORT HRESULT DllRegisterServer();
VELQOR_CSP_EXPORT HRESULT DllUnregisterServer();
