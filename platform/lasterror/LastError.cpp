/*
 * Holds one error code per thread; each thread sees only its own.
 */
#include "platform/lasterror/LastError.h"

namespace {
thread_local DWORD lastError = 0;
}

void SetLastError(DWORD error) { lastError = error; }
DWORD GetLastError() { return lastError; }
