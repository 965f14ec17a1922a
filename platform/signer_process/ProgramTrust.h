#pragma once
// Whether a file named by outside settings (the registry) may be run: only an absolute path whose
// file and every folder above it, links resolved, belong to root or to the given user and cannot
// be changed by anyone else (no group or other write; a root-owned sticky folder such as /tmp is
// accepted, as others cannot replace what lies in it).
#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::signer_process {

// The resolved path to run, or nothing with `problem` saying why.
std::optional<std::string> trustedFilePath(const std::string& path, uid_t user, std::string& problem);

}  // namespace platform::signer_process
