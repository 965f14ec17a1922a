#pragma once
// Passwords of the client credential files. They are settings, not built-in secrets: an
// installation sets its own under HKEY_LOCAL_MACHINE "Software\Brelvane Scanworks\Velqor"; the
// shipped values of Constants.h are only the defaults used when no setting exists.
#include <string>

// Value names of the settings.
inline const char* const MANAGER_CLIENT_PFX_PASSWORD_SETTING = "ManagerClientPfxPassword";
inline const char* const LIBRARY_CLIENT_PFX_PASSWORD_SETTING = "LibraryClientPfxPassword";

// The password of the token-manager program's credential file (MANAGER_CLIENT_PFX).
std::string managerClientPfxPassword();
// The password of the core library's credential file (LIBRARY_CLIENT_PFX).
std::string libraryClientPfxPassword();
