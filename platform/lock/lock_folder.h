#pragma once
// Where a user's lock folders are: folders in which only that user (or root) can create files, so
// that no other local user can take one of their locks first, hold it, or make them go without it.
// This file owns the folders; platform/lock/named_lock.h owns the lock files in them.
//
// Every process of one user must meet in at least one folder with every other that holds the lock
// at the same time, whatever its environment (a desktop session and a cron job of the same user
// see different variables, a sandbox nests user namespaces), whatever another user does to shared
// folders, and whenever a folder appears or goes. So a lock is taken in EVERY private folder the
// user has, in name order:
//   1. VELQOR_LOCK_DIR, when set and private (ignored in a set-id process): that folder alone;
//   2. for root, /run/velqor-locks (only root can create names in /run): that folder alone;
//   3. else each of these that is, or can be made, private to the user:
//        /tmp/velqor-locks-<uid>            (another user may have taken the name first),
//        <home>/.cache/velqor-locks         (the home folder of the user database, not $HOME),
//        /run/user/<uid>/velqor-locks       (whenever it is there; made only by a user with
//                                            neither of those two, or with no folder at all),
//      and every folder /tmp/velqor-locks-<uid>.XXXXXX of the user's own. One of those is made
//      when the shared name is not the user's and they have none, as the home's folder may go
//      (a cache cleaner) and the session's does (logout) while a lock is held: the own folders
//      are what every later process of the user meets. The own folders made before the shared
//      name was made are in the set of every process that takes the shared name (one that made
//      an own folder tries the shared name again afterwards), so a process that took the lock
//      while another user squatted the name is met however the squat goes and whatever a cache
//      cleaner removes.
//      They are found without listing /tmp, whose size any local user decides, from a record
//      kept in the first of the shared name's, the home's or the session's folder
//      (lock_folder_record.h): /tmp is listed once, by the process that finds that folder
//      without a whole record, and never while one is whole. An own folder that cannot be made
//      (a full /tmp) is owed: the set is looked for again once /tmp has room.
// A private folder is one no one else may even enter (paths::privateFolderProblem), reached from
// "/" through folders no other user can change and through links only the user or root placed
// (platform/lock/walked_folder.h, which asks the kernel how root shows through nested namespaces): no
// other user can move it away while a lock is held in it. An own folder is made only in a /tmp
// reached that way, so none is left behind where it would then be refused.
// <uid> and <home> are those of the user the folders are named after (lock_folder_lookup.h, namedUser): uid 0
// of a namespace whose uid 0 is not the machine's root (`unshare -r`) goes by the user it stands
// for above, so that it meets the user's processes outside.
// A private folder of the user stays one under any other user (/tmp is sticky).
//
// A lock file that cannot be made in one folder of the set (another user filled /tmp) leaves that
// folder out of the lock, as long as the file is held in a folder every process of the user meets
// (any but the session's, which goes at logout); platform/named_lock.cpp decides that.
//
// The set is found once per process and handed out at every lock. It is looked for again only
// when a folder of it is gone, renamed, replaced or no longer private, a place passed over may
// give a folder now (another user's squat on the shared name went; the session's folder
// appeared) or an owed folder may be made now: a few stat calls per lock tell.
// These are the user's own locks. A lock whose name is the machine's ("Global\...") is one file
// in the machine's folder for every user (openMachine); the user's folders serve it only where that
// file cannot be had.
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
  std::string machineRun;   // "/run/velqor", root's: the machine's locks (none when empty)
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
  // Whether a missing lock file is made as it is opened (the user's own folders); the machine's are
  // made by root's process as it opens the folder.
  bool makesFiles = true;
};
// `withSession`: the session's folder is made and joins the set even where another folder can be
// had, for a process whose lock files no folder every process meets can take (a read-only home,
// a full /tmp).
std::shared_ptr<const Opened> openAll(const Places& places, uid_t user, bool withSession = false);

// The machine's folder `folder` as a set of one, when it holds the lock file `file`: the folder is
// root's, writable by root alone and reached through root's folders, the file a plain file of
// root's that every user may write (and so lock) (0666), whatever links it has. No other user can
// then make, replace or remove the lock, and every process of every user that sees the folder
// meets in its file. Root's process makes the folder (0755) and the file (0666, from its first
// moment) when missing, and gives the folder its mode whatever mode was left (0700, or open to
// others). It never changes a file it finds: one of another mode is said in `leftAsItIs`, and
// root's processes lock it as it is. Null, with the reason in `problem`, otherwise (also when
// root's process finds no room to make the file). Remembered as openAll's answer is.
std::shared_ptr<const Opened> openMachine(const std::string& folder, const std::string& file, std::string& problem,
                                          std::string& leftAsItIs);

}  // namespace platform::lock_folder
