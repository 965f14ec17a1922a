#pragma once
// The single-sign-on PIN cache of a card token: the protected PIN hash of one token in
// <local data folder>/Velqor/sso_cache/<hex of the serial>.bin, so that another process of the same
// user, or a restarted program, can re-verify within the window. The blob's key lives only in the
// user's kernel keyring (platform/dpapi.h) and times out with the window; the blob carries its
// creation time, and one older than the window is deleted when loaded.
//
// The folder must be the user's own, mode 0700 and no link, for writing, reading and deleting
// alike, and is reached without following any link that another user could have placed above it
// (card/SsoCacheFileFolder.h); files are reached through the checked folder only. A file is written whole to a temporary
// file, synced and renamed over the old one, and read only when it is a regular 0600 file of the
// user of 1 to 4096 bytes (anything else is deleted). Where no kernel keyring can be used, the hash
// is kept in this process's memory only and nothing is written. Elevated processes neither write
// nor read it; deleting works for every process. What earlier versions left (their key file beside
// the cache, cache files of their format, whatever their names) goes on the first load in a
// process and on every write.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ssocache {

using Bytes = std::vector<uint8_t>;

// How long a cached hash (and the key protecting it) lives.
constexpr uint32_t kWindowSeconds = 1800;

// The folder; empty when the local data folder is unknown.
std::string folder();
// The hex of the serial's bytes and ".bin": one name per serial. Empty for an empty serial or one
// of more than 100 bytes (such a serial is not cached).
std::string fileName(const std::string& serial);
// Folder and file name; empty when either is.
std::string path(const std::string& serial);

// Stores the hash, protected for this user, machine and token.
void save(const std::string& serial, const Bytes& hash);
// The hash, or empty.
Bytes load(const std::string& serial);
// Deletes the file and the in-memory copy; true when one was deleted.
bool remove(const std::string& serial);

// Tests: the clock in seconds since the epoch; nullopt restores the real one.
void setClockOverride(std::optional<int64_t> secondsSinceEpoch);

}  // namespace ssocache
