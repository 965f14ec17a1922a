#pragma once
// Where a user's lock files live: a folder in which only that user (or root) can create files, so
// that no other local user can take one of their locks first, hold it, or make them go without it.
//
// Every process of one user must pick the same folder whatever its environment (a desktop
// session and a cron job of the same user see different variables), so the choice rests on the
// user id and on what the file system holds, in this order:
//   1. VELQOR_LOCK_DIR, when set (ignored in a set-id process);
//   2. for root, /run/velqor-locks (only root can create names in /run);
//   3. /tmp/velqor-locks-<uid>: there from the first use until the next boot;
//   4. <home>/.cache/velqor-locks, the home folder taken from the user database, not $HOME;
//   5. /run/user/<uid>/velqor-locks, while the user has a session (or lingers);
//   6. the folders of the user's own /tmp/velqor-locks-<uid>.XXXXXX (one is made when there is
//      none), all of them: processes that start together may each make one, and as such folders
//      are only ever added, the set one process finds is part of the set any later one finds, so
//      that taking the lock in each folder found, in name order, keeps any two of them apart.
// Another user can take the name in 3 before us; that only moves the user on to 4. A folder is
// used only when it is a real folder (not a link) of that user that nobody else may write to.
// Locks are not shared between users: each user's processes exclude each other.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::lock_folder {

// The places the choice is made from; places() gives this process's real ones.
struct Places {
  std::string chosen;       // the folder named by VELQOR_LOCK_DIR
  std::string systemRun;    // "/run", root's
  std::string sharedTemp;   // "/tmp"
  std::string home;         // the user's home folder from the user database
  std::string userRuntime;  // "/run/user"
};
Places places();

// The fixed folders to try for `user`, most preferred first (the last resort, an own folder under
// sharedTemp, is not among them: its name is found, not fixed).
std::vector<std::string> candidates(const Places& places, uid_t user);

// The folders chosen, opened: one, or in the last resort all the own ones, in name order. A lock
// is held when its file is locked in each of them.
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
  std::vector<std::string> refusals;   // why each folder before them was passed over
};
// The first folder that is, or can be made, a private folder of `user` (or the last resort's).
Opened openFirst(const Places& places, uid_t user);

}  // namespace platform::lock_folder
