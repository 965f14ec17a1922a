#include "provider/Registration.h"

#include <atomic>
#include <cstdio>

#include "common/Logging.h"
#include "platform/registry_writer.h"
#include "platform/wintypes/Ncrypt.h"

namespace provider {
namespace {

using platform::provider_registration::ProviderImage;
using platform::provider_registration::RegistrationFunctions;
using platform::registry::HiveEditScope;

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

// A step of a registration: the function that took it and its status; status 0 when it went well.
struct Step {
  const char* function = nullptr;
  int32_t status = 0;
};

// The one line a failed registration or unregistration leaves, and its result: the status with
// the registration failure bit. Why the settings file was not changed, when it was the cause.
HRESULT failed(const Step& step, const HiveEditScope& edit) {
  const std::string why = edit.failure().empty() ? "" : ": " + edit.failure();
  logError(std::string(step.function) + " failed: 0x" + hexStatus(step.status) + why);
  return static_cast<HRESULT>(static_cast<uint32_t>(step.status) | kRegistrationFailureBit);
}

Step removeEarlierRegistration(const RegistrationFunctions& library) {
  if (library.removeContextFunctionProvider) {
    const int32_t status = library.removeContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                                                 kKeyStorageFunction, kProviderDisplayName);
    if (status != 0) return {"BCryptRemoveContextFunctionProvider", status};
  }
  if (library.unregisterProvider) {
    const int32_t status = library.unregisterProvider(kProviderDisplayName);
    if (status != 0) return {"BCryptUnregisterProvider", status};
  }
  return {};
}

Step addRegistration(const RegistrationFunctions& library) {
  ProviderImage image;
  image.image = kProviderImage;
  image.interfaceId = NCRYPT_KEY_STORAGE_INTERFACE;
  image.interfaceFlags = CRYPT_LOCAL;
  image.functions = {kKeyStorageFunction};
  int32_t status = library.registerProvider(kProviderDisplayName, 0, image);
  if (status != 0) return {"BCryptRegisterProvider", status};
  status = library.addContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE, kKeyStorageFunction,
                                              kProviderDisplayName, CRYPT_PRIORITY_BOTTOM);
  if (status != 0) return {"BCryptAddContextFunctionProvider", status};
  return {};
}

}  // namespace

void setRegistrationFunctions(const RegistrationFunctions* functions) { injected = functions; }

// Every step changes the machine's settings file in one edit (HiveEditScope): the file changes only
// when all of them went well, so a failed registration leaves it as it was.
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
  HiveEditScope edit(platform::registry::Hive::LocalMachine);
  Step step = removeEarlierRegistration(*library);
  if (!step.status) step = addRegistration(*library);
  if (!step.status) step = {"DllRegisterServer", edit.commit()};
  if (step.status) return failed(step, edit);
  logDebug("DllRegisterServer: KSP registered successfully");
  return 0;
}

HRESULT unregisterServer() {
  logDebug("DllUnregisterServer: Unregistering KSP via CNG API");
  const RegistrationFunctions* library = loadRegistrationLibrary();
  if (!library) return kEFail;
  HiveEditScope edit(platform::registry::Hive::LocalMachine);
  Step step = removeEarlierRegistration(*library);
  if (!step.status) step = {"DllUnregisterServer", edit.commit()};
  if (step.status) return failed(step, edit);
  logDebug("DllUnregisterServer: KSP unregistered successfully");
  return 0;
}

}  // namespace provider
