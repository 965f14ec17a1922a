// The module's debug lines, held against the shared log threshold.
#pragma once

#include <string>

namespace minidriver {

void debugLine(std::string message);

}  // namespace minidriver
