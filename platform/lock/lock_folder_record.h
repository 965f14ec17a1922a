#pragma once
// Which folders of the user's own lie beside the shared name in /tmp, recorded in a lock folder of
// the user (the shared name, else the home's), so that a new process finds them without listing
// /tmp, whose size any local user decides. A record is whole once "settled": the process that
// settles it listed /tmp after the folder holding the record was there, so it names every own
// folder that was there before that folder; own folders made later by processes that read the
// record are added to it. Only the user can write in the folder, so no one else can forge one; a
// cache cleaner that removes the home's folder removes its record with it, and the next process
// lists /tmp again. Nothing here is a lock's state: a record only says where to look.
#include <string>
#include <vector>

namespace platform::lock_folder::record {

// The record in the folder open as `folder` is whole.
bool settled(int folder);
// The suffixes (the XXXXXX of <name>.XXXXXX) recorded in `folder`.
std::vector<std::string> suffixes(int folder);
// Records `suffix`; false when it cannot be (a full file system).
bool add(int folder, const std::string& suffix);
// Records each of `suffixes` and then marks the record whole; false, and not whole, when one
// cannot be recorded.
bool settle(int folder, const std::vector<std::string>& suffixes);

}  // namespace platform::lock_folder::record
