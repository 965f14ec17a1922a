#include "provider/Registration.h"

#include <atomic>
#include <cstdio>

#include "common/Logging.h"
#include "platform/wintypes/Ncrypt.h"

namespace provider {
namespace {

using platform::provider_registration::ProviderImage;
using platform::provider_registration::RegistrationFunctions;

constexpr uint32_t kRegistrationFailureBit = 0x10000000u;
const char16_t* const kKeyStorageFunction = u"KEY_STORAGE";

std::atomic<const RegistrationFunctions*> injected{nullptr};

// The platform's "library" of registration functions; null when it cannot be loaded.
const RegistrationFunctions* loadRegistrationLibrary() {
  const RegistrationFunctions* functions = injected.load();
  if (!functions) return &platform::provider_registration::platformRegistrationFunctions();
  bool empty = !functions->registerProvider && !functions->unregisterProvider &&
               !functions->addContextFunctionProvider && !functions->removeContextFunctionProvider;
  return empty ? nullptr : functions;
}

std::string hexStatus(int32_t status) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<uint32_t>(status));
  return text;
}

void removeEarlierRegistration(const RegistrationFunctions& library) {
  if (library.removeContextFunctionProvider) {
    library.removeContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE, kKeyStorageFunction,
                                          kProviderDisplayName);
  }
  if (library.unregisterProvider) library.unregisterProvider(kProviderDisplayName);
}

}  // namespace

void setRegistrationFunctions(const RegistrationFunctions* functions) { injected = functions; }

HRESULT registerServer() {
  logDebug("DllRegisterServer: Registering KSP via CNG API");
  const RegistrationFunctions* library = loadRegistrationLibrary();
  if (!library) {
    logError("Failed to load bcrypt.dll");
    return kEFail;
  }
  if (!library->registerProvider || !library->unregisterProvider || !library->addContextFunctionProvider) {
    logError("Failed to find BCrypt registration functions");
    return kEFail;
  }
  removeEarlierRegistration(*library);
  ProviderImage image;
  image.image = kProviderImage;
  image.interfaceId = NCRYPT_KEY_STORAGE_INTERFACE;
  image.interfaceFlags = CRYPT_LOCAL;
  image.functions = {kKeyStorageFunction};
  int32_t status = library->registerProvider(kProviderDisplayName, 0, image);
  if (status != 0) {
    logError("BCryptRegisterProvider failed: 0x" + hexStatus(status));
    return static_cast<HRESULT>(static_cast<uint32_t>(status) | kRegistrationFailureBit);
  }
  status = library->addContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                               kKeyStorageFunction, kProviderDisplayName, CRYPT_PRIORITY_BOTTOM);
  if (status != 0) {
    logError("BCryptAddContextFunctionProvider failed: 0x" + hexStatus(status));
    return static_cast<HRESULT>(static_cast<uint32_t>(status) | kRegistrationFailureBit);
  }
  logDebug("DllRegisterServer: KSP registered successfully");
  return 0;
}

HRESULT unregisterServer() {
  logDebug("DllUnregisterServer: Unregistering KSP via CNG API");
  const RegistrationFunctions* library = loadRegistrationLibrary();
  if (!library) return kEFail;
  removeEarlierRegistration(*library);
  logDebug("DllUnregisterServer: KSP unregistered successfully");
  return 0;
}

}  // namespace provider
