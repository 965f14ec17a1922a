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
//   6. a folder of the user's own, /tmp/velqor-locks-<uid>.XXXXXX, the first in name order.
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

struct Opened {
  int fd = -1;       // a directory descriptor of the folder chosen, -1 when there is none
  std::string path;  // the folder chosen
  std::vector<std::string> refusals;  // why each folder before it was passed over
};
// The first folder that is, or can be made, a private folder of `user`, opened. The caller closes fd.
Opened openFirst(const Places& places, uid_t user);

}  // namespace platform::lock_folder
