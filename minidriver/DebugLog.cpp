/*
 * Forwards each module debug line to the shared logger's debug level.
 */
#include "minidriver/DebugLog.h"

#include "common/Logging.h"

namespace minidriver {

void debugLine(std::string message) { logDebug(std::move(message)); }

}  // namespace minidriver
