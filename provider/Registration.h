#pragma once
// The provider's self-registration with the platform (key storage interface only): the body of
// DllRegisterServer and DllUnregisterServer, over the four registration functions the platform's
// library offers. Tests hand in a table of their own to script failures and missing functions.
// Each is one edit of the machine's settings file: the file changes only when every step went
// well. A step that fails, the removal of an earlier registration too, ends it with one line logged
// (the step, its status and why the file was not changed) and that status with bit 28 set.
#include "platform/provider_registration.h"
#include "platform/wintypes/WinTypes.h"

namespace provider {

constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);
inline const char16_t* const kProviderDisplayName = u"Velqor Cryptographic Provider CSP";
inline const char16_t* const kProviderImage = u"VelqorCSP.dll";

HRESULT registerServer();
HRESULT unregisterServer();

// Null restores the platform's functions; a table whose every entry is null reads as a library
// that could not be loaded.
void setRegistrationFunctions(const platform::provider_registration::RegistrationFunctions* functions);

}  // namespace provider
