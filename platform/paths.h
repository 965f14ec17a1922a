#pragma once
// Where things live on this machine: the install folder, the per-user temporary and data folders
// and the running program's own name and folder.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::paths {

// Every environment value below is read with secure_getenv (platform/environment.h): a set-id
// process uses the fixed locations.
//
// VELQOR_HOME when set; else the folder the build was installed to, when it exists; else the
// folder of the running program.
std::string installFolder();

// The per-user temporary folder: $TMPDIR when set, else privateTempFolder("/tmp", euid). No
// trailing '/'; empty when no private folder can be had.
std::string tempFolder();

// <root>/velqor-<uid>, created with mode 0700 and used only when it is a real folder (not a link)
// of that user with no group or other access. When another user has taken the name, a folder of
// the user's own, <root>/velqor-<uid>.XXXXXX (mkdtemp), is used instead; later calls find the same
// one. Never `root` itself. Empty when neither can be had.
std::string privateTempFolder(const std::string& root, uid_t user);

// The folders <root>/<name>.XXXXXX of the user's own, in name order: what is used in place of
// <root>/<name> when another user has taken that name.
std::vector<std::string> ownFoldersBeside(const std::string& root, const std::string& name, uid_t user);

// The one rule for a folder private to `user`: a real folder (not a link) that `user` owns and
// no one else may enter, list or write. Why `info` (of `path`, from fstat of a descriptor opened
// without following a link, or from lstat) is not one; empty when it is.
std::string privateFolderProblem(const std::string& path, const struct stat& info, uid_t user);
// privateFolderProblem of what `path` names now (lstat) is empty.
bool isPrivateFolder(const std::string& path, uid_t user);

// `path` without the '/' at its end ("/" stays).
std::string withoutTrailingSlash(std::string path);

// $HOME, else the home folder in the user database; empty when neither is known.
std::string homeFolder();

// The per-user local data folder: $XDG_DATA_HOME, else <home>/.local/share, else the temporary
// folder. No trailing '/'.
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
