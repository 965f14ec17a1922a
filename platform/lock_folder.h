#pragma once
// Where a user's lock folders are: folders in which only that user (or root) can create files, so
// that no other local user can take one of their locks first, hold it, or make them go without it.
// This file owns the folders; platform/named_lock.h owns the lock files in them.
//
// Every process of one user must meet in at least one folder with every other that holds the lock
// at the same time, whatever its environment (a desktop session and a cron job of the same user
// see different variables), whatever another user does to shared folders, and whenever a folder
// appears or goes. So a lock is taken in EVERY private folder the user has, in name order:
//   1. VELQOR_LOCK_DIR, when set and private (ignored in a set-id process): that folder alone;
//   2. for root, /run/velqor-locks (only root can create names in /run): that folder alone;
//   3. else each of these that is, or can be made, private to the user:
//        /tmp/velqor-locks-<uid>            (another user may have taken the name first),
//        <home>/.cache/velqor-locks         (the home folder of the user database, not $HOME),
//      and, only when one of those two cannot be had (listing /tmp costs what other users put
//      there), /tmp/velqor-locks-<uid>.XXXXXX, the user's own, found by listing /tmp: when the
//      shared name is not the user's and they have none of those, one is made and /tmp listed
//      again, so that the home's folder is never the only one and removing it while a lock is held
//      (a cache cleaner) does not let a second process in; one that cannot be made (a full /tmp)
//      is owed, and tried again at every lock until it is made;
//   4. /run/user/<uid>/velqor-locks whenever it is there; made only when the user can have none
//      of the others, so that every later process meets the one that locked there alone.
// A private folder is one no one else may even enter (paths::privateFolderProblem), reached from
// "/" through folders no other user can change and through links only the user or root placed
// (platform/walked_folder.h): no other user can move it away while a lock is held in it.
// A private folder of the user stays one under any other user (/tmp is sticky), so two processes of
// the user share at least one folder: both have the home's folder or the shared name where those
// serve, list /tmp for each other's own folders where one of them does not, and meet in the
// session's folder when one of them could make no other. Racing makers of a folder of their own find
// each other's (a later one lists the earlier one's).
//
// The set is found once per process and handed out at every lock (finding it may list /tmp, whose
// size any local user decides). It is looked for again only when a folder of it is gone, renamed,
// replaced or no longer private, a place passed over may give a folder now (another user's squat
// on the shared name went; the session's folder appeared) or an owed folder could be made: a few
// stat calls per lock tell.
// Locks are not shared between users: each user's processes exclude each other.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::lock_folder {

// The places the folders are found in; places() gives this process's real ones.
struct Places {
  std::string chosen;       // the folder named by VELQOR_LOCK_DIR
  std::string systemRun;    // "/run", root's
  std::string sharedTemp;   // "/tmp"
  std::string home;         // the user's home folder from the user database
  std::string userRuntime;  // "/run/user"
};
Places places();

// For tests: every later places() of this process answers `replacement` (with VELQOR_LOCK_DIR
// still read from the environment).
void replacePlaces(const Places& replacement);

// The folders opened: every private folder of the user (see above), in name order. A lock is held
// when its file is locked in each of them. The descriptors are the remembered ones, open for as
// long as an answer that holds them lives: handing them out takes no descriptor, so a process
// that has used up its descriptors still takes the locks whose files it has open. Safe to call
// from any thread, in a forked child, and while the process exits: nothing of it is ever freed.
struct Opened {
  Opened() = default;
  ~Opened();
  Opened(Opened&& other) noexcept;
  Opened& operator=(Opened&&) = delete;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  bool found() const { return !fds.empty(); }

  std::vector<int> fds;                // directory descriptors, closed with the object
  std::vector<std::string> paths;      // the folders, as fds
  // As fds: every process of the user meets the folder, so that a lock held in it alone still
  // keeps them all out (false for the session's, which goes at logout).
  std::vector<bool> meets;
  std::vector<std::string> refusals;   // why each folder passed over was
};
std::shared_ptr<const Opened> openAll(const Places& places, uid_t user);

}  // namespace platform::lock_folder
