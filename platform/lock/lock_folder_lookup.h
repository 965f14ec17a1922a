#pragma once
// The look for the user's lock folders (the rules in platform/lock/lock_folder.h), and what is kept of
// each place passed over so that a later lock can tell cheaply whether a new look may find more.
// lock_folder.cpp remembers one look's answer and hands it out until a folder of it is gone.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/lock/lock_folder.h"

namespace platform::lock_folder {

// What a place looked like: `path` itself (levelsUp 0) or, when it is not there, the nearest
// folder above it that is (lstat, so a link in its place is seen as a link). Nothing in the
// folders above it that another user does (an entry of theirs in /tmp) changes it.
struct Sighting {
  std::string path;
  int levelsUp = 0;
  bool seen = false;  // something was there, up to "/"
  struct stat info {};
};
Sighting sight(const std::string& path);

// True when the place `before` was taken of looks different now and might give a folder: it is
// a private folder of the user now, or it is missing below a folder of the user or root where one
// can be made. A squat of another user's that stays, however often it changes, is not.
bool worthAnotherLook(const Sighting& before, uid_t user);

struct Lookup {
  Opened opened;                      // in name order
  std::vector<Sighting> passedOver;   // each place refused or missing, taken before it was tried
  std::string owedIn;                 // a folder of the user's own could not be made in this /tmp
};
// `withSession`: the session's folder is made even where others can be had (see openAll).
Lookup lookUp(const Places& places, uid_t user, bool withSession = false);

// The uid the user's folder names (and home folder) go by: `user` itself, but for uid 0 of a
// namespace whose uid 0 is not the machine's root (`unshare -r`, a rootless container), the uid
// it stands for in the namespace above, so that such a process meets the user's processes
// outside (its folders show as owned by its uid 0 there).
uid_t namedUser(uid_t user);

// True when `folder`'s file system has a free block and a free inode for the user: a folder owed
// there may be made now.
bool roomToMakeIn(const std::string& folder);

}  // namespace platform::lock_folder
