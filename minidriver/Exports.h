// The module's 45 exported entry points, with C linkage under their published names.
#pragma once

#include "minidriver/Context.h"

VELQOR_MINIDRIVER_EXPORT DWORD WINAPI CardAcquireContext(PCARD_DATA pCardData, DWORD dwFlags);
#define VELQOR_MINIDRIVER_DECLARE(name, parameters) VELQOR_MINIDRIVER_EXPORT DWORD WINAPI name parameters;
VELQOR_MINIDRIVER_ENTRIES(VELQOR_MINIDRIVER_DECLARE)
#undef VELQOR_MINIDRIVER_DECLARE
