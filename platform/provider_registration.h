#pragma once
// The platform's cryptographic-provider registration, as a provider's self-registration calls it:
// register and unregister a provider, add it to and remove it from a context's function list. The
// data lives in the machine hive of the registry layer:
//
//   [SYSTEM\CurrentControlSet\Control\Cryptography\Providers\<provider>]
//     "Image", "Interface", "Functions", "Flags"
//   [SYSTEM\CurrentControlSet\Control\Cryptography\Configuration\Local\<context>\<interface>\<function>]
//     "Providers" (the list, in priority order)
//
// Results are NTSTATUS values: 0, 0xC0000022 when the hive may not be written (not root),
// 0xC000014C when the list to change is in the hive but cannot be read (the hive is left as it
// was), 0xC0000001 for other failures, among them a name that is not printable ASCII or, for a
// name that becomes a key, holds a backslash or a bracket. Nothing on Linux reads these keys to load a
// provider.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::provider_registration {

using Status = int32_t;

struct ProviderImage {
  std::u16string image;      // user-mode module file name
  uint32_t interfaceId = 0;  // e.g. the key storage interface 0x00010001
  uint32_t interfaceFlags = 0;
  std::vector<std::u16string> functions;
};

Status registerProvider(const char16_t* provider, uint32_t flags, const ProviderImage& registration);
Status unregisterProvider(const char16_t* provider);
// `position` 0xFFFFFFFF puts the provider last; any other value is its index in the list.
Status addContextFunctionProvider(uint32_t table, const char16_t* context, uint32_t interfaceId,
                                  const char16_t* function, const char16_t* provider, uint32_t position);
Status removeContextFunctionProvider(uint32_t table, const char16_t* context, uint32_t interfaceId,
                                     const char16_t* function, const char16_t* provider);

// The four functions as a caller finds them by name in the platform's registration library; any
// of them may be missing in a given library.
struct RegistrationFunctions {
  Status (*registerProvider)(const char16_t*, uint32_t, const ProviderImage&) = nullptr;
  Status (*unregisterProvider)(const char16_t*) = nullptr;
  Status (*addContextFunctionProvider)(uint32_t, const char16_t*, uint32_t, const char16_t*, const char16_t*,
                                       uint32_t) = nullptr;
  Status (*removeContextFunctionProvider)(uint32_t, const char16_t*, uint32_t, const char16_t*,
                                          const char16_t*) = nullptr;
};
const RegistrationFunctions& platformRegistrationFunctions();

// The hive keys (for readers and tests).
std::string providerKey(const std::string& provider);
std::string contextFunctionKey(uint32_t table, const std::string& context, uint32_t interfaceId,
                               const std::string& function);

}  // namespace platform::provider_registration
