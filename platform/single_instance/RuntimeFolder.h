#pragma once
// The per-user runtime folder of the token manager: $XDG_RUNTIME_DIR/velqor (ignored in a set-id
// process), else "velqor" under the per-user temporary folder. It holds the single-instance lock
// and the activation socket, so it must be ours alone: created 0700, refused when it is a symbolic
// link or belongs to another user.
#include <string>

namespace platform::single_instance {

// The folder, created when missing; empty (with `error` set) when it cannot be trusted.
std::string runtimeFolder(std::string& error);

// The same check for a given folder: true when it is (now) a real folder of ours with mode 0700.
bool ensurePrivateFolder(const std::string& path, std::string& error);

}  // namespace platform::single_instance
