#pragma once
// The processes waiting for a lock file, served in the order they came. The kernel's lock on a file
// has no order: at each release every waiter tries, and the quickest wins, so with many processes
// one may lose round after round. A waiter therefore first takes a place in the file's queue and
// goes for the file only once no process that came before it still waits.
//
// A place is a ticket file beside the lock file, "<lock file>.waiting.<number>", held with the
// kernel's lock (flock) by the waiting process, never written to: a place is taken while its file
// exists and is locked, and a process that dies leaves a ticket that no one holds, which the next
// look removes. A newcomer takes the number after the highest held one. The queue only orders the
// waiters of this version: the lock file alone excludes (an older version, which takes only the
// lock file, is excluded as before, just not queued).
//
// A waiter stops waiting for its place when the lock file shows no progress for the patience (its
// holder is stopped or hung: the wait for the lock gives up), and leaves the queue to go for the file
// at once when the places before it do not move for the patience (a waiter before it is stopped).
#include <chrono>
#include <cstdint>
#include <string>

namespace platform::lock_queue {

enum class Front {
  Reached,  // no process that came before this one still waits: go for the file
  Skipped,  // the places before this one did not move: go for the file without them
  GaveUp,   // the lock file showed no progress for the patience: its holder keeps it
};

class Place {
 public:
  // Takes a place in the queue of the lock file `file` in the folder open as `folder`. When no
  // ticket file can be made the place is empty: waitForFront answers Reached.
  Place(int folder, const std::string& file);
  ~Place();  // leaves the queue
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Waits until this place is the first, watching the lock file, open as `lockFd`, for its
  // holder's progress.
  Front waitForFront(int lockFd, std::chrono::milliseconds patience);

 private:
  struct Predecessor;
  // How many held places came before this one, and the number of the last of them; stale tickets
  // met on the way are removed.
  int placesBefore(uint64_t& nearest) const;

  int folder_;
  std::string prefix_;
  uint64_t number_ = 0;
  int fd_ = -1;
};

}  // namespace platform::lock_queue
