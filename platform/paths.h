#pragma once
// Where things live on this machine: the install folder, the per-user temporary and data folders
// and the running program's own name and folder.
#include <string>

namespace platform::paths {

// VELQOR_HOME when set; else the folder the build was installed to, when it exists; else the
// folder of the running program.
std::string installFolder();

// The per-user temporary folder: $TMPDIR when set, else /tmp/velqor-<uid>, created with mode 0700
// (and refused when it exists but belongs to another user). No trailing '/'.
std::string tempFolder();

// The per-user local data folder: $XDG_DATA_HOME, else ~/.local/share. No trailing '/'.
std::string localDataFolder();

// Full path of the running executable (empty when it cannot be read).
std::string executablePath();
// File name of the running executable, e.g. "velqor-demo" (empty when it cannot be read).
std::string executableName();
// Folder of the running executable, without trailing '/' (empty when it cannot be read).
std::string executableFolder();

// Creates a folder and its parents with the given mode; true when it exists afterwards.
bool makeFolders(const std::string& path, unsigned mode);

}  // namespace platform::paths
