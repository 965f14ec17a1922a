#pragma once
// Environment values that choose a file or a folder (hives, config, data, runtime, temporary and
// home folders). They are read with secure_getenv: a set-id host that loads our libraries does not
// let its caller point them at files the host's privileges reach, and falls back to the fixed
// system locations instead.
#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::environment {

// The value, or empty when it is unset, empty, or the process runs set-id.
std::string pathValue(const char* name);

// The home folder of the effective user from the user database (empty when it has none): the
// fixed place a set-id process uses in place of $HOME.
std::string userDatabaseHome();
// The home folder of `user` in the user database; empty when there is none.
std::string userDatabaseHomeOf(uid_t user);

// Tests: with true, pathValue answers as in a set-id process; nullopt restores the real answer.
void setSecureModeOverride(std::optional<bool> secure);

}  // namespace platform::environment
