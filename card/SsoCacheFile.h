#pragma once
// The single-sign-on PIN cache file of a card token: the protected PIN hash of one token in
// <local data folder>/Velqor/sso_cache/<serial>.bin, so that another process of the same user, or
// a restarted program, can re-verify within the window. The folder must be the user's own, mode
// 0700 and no link; a file is written whole to a temporary file, synced and renamed over the old
// one, and read only when it is a regular 0600 file of the user of 1 to 4096 bytes (anything else
// is deleted). Elevated processes neither write nor read it; deleting works for every process.
#include <cstdint>
#include <string>
#include <vector>

namespace ssocache {

using Bytes = std::vector<uint8_t>;

// The folder; empty when the local data folder is unknown.
std::string folder();
// The serial without characters outside A-Z, a-z, 0-9 and '-', and ".bin"; empty when nothing of
// the serial is left.
std::string fileName(const std::string& serial);
// Folder and file name; empty when either is.
std::string path(const std::string& serial);

// Stores the hash, protected for this user, machine and token.
void save(const std::string& serial, const Bytes& hash);
// The hash, or empty.
Bytes load(const std::string& serial);
// Deletes the file; true when one was deleted.
bool remove(const std::string& serial);

}  // namespace ssocache
