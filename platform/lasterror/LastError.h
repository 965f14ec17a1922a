#pragma once
// The thread's last error, where the platform's runtime keeps it: a tiny shared library that the
// CryptoAPI provider and its caller both link, so the caller reads what the provider set.
#include "platform/wintypes/WinTypes.h"

extern "C" {
__attribute__((visibility("default"))) void SetLastError(DWORD error);
__attribute__((visibility("default"))) DWORD GetLastError();
}
