#include "provider/ModuleExports.h"

#include "common/Logging.h"
#include "provider/DeviceMonitor.h"
#include "provider/KspEntries.h"
#include "provider/Registration.h"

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

HRESULT DllRegisterServer() {
  try {
    return provider::registerServer();
  } catch (...) {
    return provider::kEFail;
  }
}

HRESULT DllUnregisterServer() {
  try {
    return provider::unregisterServer();
  } catch (...) {
    return provider::kEFail;
  }
}

namespace {
// The library's unload: the monitor ends before the state it watches.
__attribute__((destructor)) void unloadProviderLibrary() {
  try {
    provider::stopDeviceMonitor();
  } catch (...) {
  }
}
}  // namespace
