#pragma once
// A value as a registry editor exports it, for the writer of hive files (registry_writer.h).
#include <string>

#include "platform/registry.h"

namespace platform::registry {

// "name"=data (@=data for the default value, the empty name): a text as "text" when it is one
// text ended by its zero unit and without control characters, a dword of 4 bytes as dword:, any
// other data as hex: (binary) or hex(N): (type N). Hexadecimal bytes wrap as a registry editor
// wraps them: after the comma that brings a line to 77 columns or more, the line ends in '\' and
// the next begins with two blanks, so that no line is longer than 80 columns. The lines are joined
// by lineEnd; the last has none.
std::string formatValue(const std::string& name, const Value& value, const std::string& lineEnd);

}  // namespace platform::registry
