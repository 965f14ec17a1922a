#pragma once
// The process-wide default handler that a null instance argument names, and the instance rule
// every export follows.
#include "handler/PKSC11Handler.h"

// The default handler, or null outside the library's lifetime (before its static initialisation
// finished or after its unloading began).
PKSC11Handler* defaultHandler();

// The handler an export acts on: the one `instance` names, or the default handler for null.
// Throws std::runtime_error when the default handler is asked for and does not exist.
PKSC11Handler& resolveHandler(void* instance);
