// The module's debug lines. The log level lives in the registry, and reading it costs a file read
// per line; a signature writes about ten lines, so the level is read again at most once a second.
#pragma once

#include <string>

namespace minidriver {

void debugLine(std::string message);

}  // namespace minidriver
