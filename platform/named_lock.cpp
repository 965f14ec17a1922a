#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/fresh_in_forked_child.h"
#include "platform/lock_file.h"
#include "platform/lock_folder.h"
#include "platform/lock_queue.h"

namespace platform {
namespace {

using fresh_in_forked_child::generation;

// One per name and process: the NamedLock objects of that name in this process share it. The
// threads of the process take turns through `owner` (a recursive lock with a timed wait, made of a
// mutex and a condition variable), in the order they came (`waiting`); only the owning thread
// touches `files`, and it holds the kernel's lock on each while `fileHeld` is set. A forked child never uses its parent's: it makes
// its own at its first lock (the parent's may be locked by a thread the child does not have).
struct Turns {
  Turns(std::string fileName, uint64_t madeIn) : file(std::move(fileName)), generation(madeIn) {}

  std::mutex guard;
  std::condition_variable released;
  std::thread::id owner;
  int depth = 0;
  bool fileHeld = false;
  std::deque<uint64_t> waiting;       // the tickets of the threads waiting for their turn, first come first
  uint64_t nextTicket = 0;
  uint64_t passes = 0;                // how often the turn moved on: a waiter's patience starts afresh
  bool ownerAwaitsFiles = false;      // the owner waits for the other processes, with a patience of its own
  std::vector<int> files;             // the lock file in each of the user's folders
  std::vector<std::string> openedIn;  // the folders of files
  const std::string file;
  const uint64_t generation;          // of the process that made it
  int objects = 0;                    // the NamedLock objects on it, under the process's guard

  void closeFiles() {
    for (int fd : files) lock_file::close(fd);
    files.clear();
    openedIn.clear();
  }
  void unlockFirst(size_t count) {
    for (size_t i = 0; i < count && i < files.size(); ++i) lock_file::unlock(files[i]);
  }
};

// Notes on the lock folder go out once per process: a refused folder is no news at the next lock.
struct FolderNotes {
  std::mutex guard;
  std::set<std::string> given;
  std::vector<std::string> pending;

  void note(const std::string& text) {
    std::lock_guard<std::mutex> hold(guard);
    if (given.insert(text).second) pending.push_back(text);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(guard);
    std::vector<std::string> taken;
    taken.swap(pending);
    return taken;
  }
};

// What this process (not its parent) has: each name's turns and the notes not given out yet.
class Process {
 public:
  // The turns of `file`, counted as used by one more object.
  Turns* join(const std::string& file) {
    std::lock_guard<std::mutex> hold(guard_);
    Turns*& turns = turns_[file];
    if (turns == nullptr) turns = new Turns(file, generation());
    ++turns->objects;
    return turns;
  }
  // One object less on `turns`; the last one closes its files.
  void leave(Turns* turns) {
    std::lock_guard<std::mutex> hold(guard_);
    if (--turns->objects > 0) return;
    {
      // The last object of the name went while one of our threads held the lock: nothing can give
      // it back now, and closing the files would let go of it without waking anyone.
      std::lock_guard<std::mutex> holdTurns(turns->guard);
      if (turns->fileHeld) turns->unlockFirst(turns->files.size());
      turns->closeFiles();
    }
    turns_.erase(turns->file);
    delete turns;
  }
  FolderNotes& notes() { return notes_; }

 private:
  std::mutex guard_;
  std::map<std::string, Turns*> turns_;
  FolderNotes notes_;
};

// Reached by every thread that takes a lock, also while the process exits: never destroyed.
fresh_in_forked_child::PerProcess<Process> thisProcess;

FolderNotes& folderNotes() { return thisProcess.get().notes(); }

// The folders the effective user's locks go to now, opened; refusals are noted.
std::shared_ptr<const lock_folder::Opened> openLockFolders() {
  auto folders = lock_folder::openAll(lock_folder::places(), ::geteuid());
  for (const std::string& refusal : folders->refusals) folderNotes().note(refusal);
  if (!folders->found()) {
    folderNotes().note("no private folder for lock files: locks are not taken");
  } else if (!folders->refusals.empty()) {
    std::string chosen;
    for (const std::string& path : folders->paths) chosen += (chosen.empty() ? "" : ", ") + path;
    folderNotes().note("lock files go to " + chosen);
  }
  return folders;
}

std::string fileNameOf(const std::string& name) {
  std::string file;
  for (char c : name) file += (c == '\\' || c == '/') ? '_' : c;
  return file;
}

// The file locked is still the one its name gives: one that was removed (e.g. /tmp emptied) or
// replaced while we had it open would lock us out of nobody.
bool stillNamed(int folder, int fd, const std::string& file) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::fstatat(folder, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The lock file that could not be opened, when one could not, and why: the lock is not taken.
using Unopened = std::string;

// Whether the files open can stand for the lock: one in a folder that every process of the user
// meets keeps them all out, whichever others drop out; with no such folder in the set (the
// session's alone), every file is needed.
bool enoughFilesOpen(const Turns& turns, const lock_folder::Opened& folders) {
  bool anyMeets = false, allOpen = true;
  for (size_t i = 0; i < folders.fds.size(); ++i) {
    const bool open = turns.files[i] >= 0;
    if (open && folders.meets[i]) return true;
    anyMeets = anyMeets || folders.meets[i];
    allOpen = allOpen && open;
  }
  return !anyMeets && allOpen;
}

// Opens the file in each folder where it is not open yet (a slot of -1). A folder whose file
// cannot be made (another user filled /tmp) drops out of this acquisition and is tried again at
// the next, as long as enoughFilesOpen; otherwise none stays open.
bool openLockFiles(Turns& turns, const lock_folder::Opened& folders, Unopened& unopened) {
  if (turns.files.size() != folders.fds.size()) {
    turns.closeFiles();
    turns.files.assign(folders.fds.size(), -1);
  }
  turns.openedIn = folders.paths;
  Unopened leftOut;
  for (size_t i = 0; i < folders.fds.size(); ++i) {
    if (turns.files[i] >= 0) continue;
    std::string problem;
    turns.files[i] = lock_file::open(folders.fds[i], turns.file, problem);
    if (turns.files[i] < 0) unopened = leftOut = folders.paths[i] + "/" + turns.file + " " + problem;
  }
  if (enoughFilesOpen(turns, folders)) {
    if (!leftOut.empty()) folderNotes().note(leftOut + ": left out, the lock is taken in the other folders");
    return true;
  }
  turns.closeFiles();
  return false;
}

enum class FileLock { Held, Busy, Unavailable, FileUnopened };

// Locks the file in each folder, in the folders' order, which every process of the user shares,
// so that no two processes each hold one the other waits for. Called only by the thread that owns
// the lock within the process. Files already open take no new descriptor.
FileLock lockFilesIn(Turns& turns, const lock_folder::Opened& folders, std::chrono::milliseconds patience,
                     Unopened& unopened) {
  if (turns.openedIn != folders.paths) turns.closeFiles();
  if (!openLockFiles(turns, folders, unopened)) return FileLock::FileUnopened;
  size_t held = 0;
  for (int reopened = 0; held < turns.files.size();) {
    int& fd = turns.files[held];
    if (fd < 0) {  // left out of this acquisition
      ++held;
      continue;
    }
    const lock_file::Taken taken = lock_file::lockWhileReleased(fd, patience);
    if (taken == lock_file::Taken::Busy) {
      turns.unlockFirst(held);
      return FileLock::Busy;
    }
    if (taken == lock_file::Taken::Failed) {
      folderNotes().note(folders.paths[held] + " does not take file locks");
      turns.unlockFirst(held);
      turns.closeFiles();
      return FileLock::Unavailable;
    }
    if (stillNamed(folders.fds[held], fd, turns.file)) {
      ++held;
      continue;
    }
    // Removed or replaced while open: the one there now is the one to lock.
    lock_file::unlock(fd);
    lock_file::close(fd);
    std::string problem;
    fd = lock_file::open(folders.fds[held], turns.file, problem);
    if (fd < 0 || ++reopened > 100) {
      if (fd < 0) unopened = folders.paths[held] + "/" + turns.file + " " + problem;
      turns.unlockFirst(held);
      turns.closeFiles();
      return fd < 0 ? FileLock::FileUnopened : FileLock::Unavailable;
    }
  }
  return FileLock::Held;
}

// A file that cannot be opened is most often one whose folder went while we looked (a cache
// cleaner emptied ~/.cache): the folders are then looked for again, which finds the set as it is
// now, before the lock is given up as unavailable.
FileLock lockFiles(Turns& turns, std::chrono::milliseconds patience) {
  constexpr int kLooks = 3;
  Unopened unopened;
  for (int look = 0; look < kLooks; ++look) {
    const auto folders = openLockFolders();
    if (!folders->found()) {
      turns.closeFiles();
      return FileLock::Unavailable;
    }
    const FileLock result = lockFilesIn(turns, *folders, patience, unopened);
    if (result != FileLock::FileUnopened) return result;
  }
  folderNotes().note(unopened + ": the lock is not taken");
  return FileLock::Unavailable;
}

using Clock = std::chrono::steady_clock;

// Gives the turn within the process back, under the turns' guard.
void giveTurnBack(Turns& turns) {
  turns.depth = 0;
  turns.owner = std::thread::id();
  turns.released.notify_all();
}

// Waits, under the turns' guard, until the turn within the process is this thread's: in the order
// the threads came, each when the one before it let go. The wait gives up (false, nothing taken)
// only when the turn stayed with one thread for `patience` while that thread was not itself waiting
// for the other processes (a wait with a patience of its own). A patience of zero is one look.
bool waitForTurnInProcess(Turns& turns, std::unique_lock<std::mutex>& guard, std::chrono::milliseconds patience) {
  const uint64_t ticket = turns.nextTicket++;
  turns.waiting.push_back(ticket);
  const auto mine = [&turns, ticket] { return turns.depth == 0 && turns.waiting.front() == ticket; };
  uint64_t passesSeen = turns.passes;
  auto giveUpAt = Clock::now() + patience;
  while (!mine()) {
    if (turns.passes != passesSeen) {
      passesSeen = turns.passes;
      giveUpAt = Clock::now() + patience;
    }
    const bool ownerMovesOn = turns.ownerAwaitsFiles && patience > std::chrono::milliseconds::zero();
    if (!ownerMovesOn && Clock::now() >= giveUpAt) {
      for (auto at = turns.waiting.begin(); at != turns.waiting.end(); ++at) {
        if (*at != ticket) continue;
        turns.waiting.erase(at);
        break;
      }
      turns.released.notify_all();  // the thread behind this one may be first now
      return false;
    }
    if (ownerMovesOn) {
      turns.released.wait(guard);
    } else {
      turns.released.wait_until(guard, giveUpAt);
    }
  }
  turns.waiting.pop_front();
  return true;
}

// Under contention the processes' waits are served in the order they came (platform/lock_queue.h):
// a first try, then a place in the queue of the first folder's file until the places before it
// are gone, then the wait for the files.
FileLock lockFilesInArrivalOrder(Turns& turns, std::chrono::milliseconds patience) {
  const FileLock first = lockFiles(turns, std::chrono::milliseconds::zero());
  if (first != FileLock::Busy || patience <= std::chrono::milliseconds::zero() || turns.files.empty()) return first;
  const auto folders = openLockFolders();
  if (!folders->found() || turns.openedIn != folders->paths) return lockFiles(turns, patience);
  // The queue stands beside the first file open: a folder left out of this acquisition has none.
  size_t first_open = 0;
  while (first_open < turns.files.size() && turns.files[first_open] < 0) ++first_open;
  if (first_open == turns.files.size()) return lockFiles(turns, patience);
  lock_queue::Place place(folders->fds[first_open], turns.file);
  if (place.waitForFront(turns.files[first_open], patience) == lock_queue::Front::GaveUp) return FileLock::Busy;
  return lockFiles(turns, patience);
}

// Locks the files for the thread that owns the turn, with the turns' guard let go meanwhile. An
// exception (no memory) gives back what this call took: `depth` as it was before the call.
FileLock lockFilesForOwner(Turns& turns, std::unique_lock<std::mutex>& guard, std::chrono::milliseconds patience,
                           int depthBefore) {
  turns.ownerAwaitsFiles = true;
  guard.unlock();
  FileLock file = FileLock::Busy;
  try {
    file = lockFilesInArrivalOrder(turns, patience);
  } catch (...) {
    guard.lock();
    turns.ownerAwaitsFiles = false;
    if (depthBefore == 0) {
      giveTurnBack(turns);
    } else {
      turns.depth = depthBefore;
    }
    throw;
  }
  guard.lock();
  turns.ownerAwaitsFiles = false;
  ++turns.passes;
  turns.released.notify_all();
  return file;
}

// The thread holds the turn already: a nested hold is a step of its turn. When the turn holds the
// other processes out, the step shows every waiter, here and in the other processes, that the turn
// moves on, so that none gives up on a long turn that keeps working. When the outer hold went on
// without the other processes, their holder may have let go since: each step tries for them again,
// without waiting (the outer hold waited already).
NamedLock::Hold holdAgain(Turns& turns, std::unique_lock<std::mutex>& guard) {
  const int depthBefore = turns.depth++;
  if (turns.fileHeld) {
    for (int fd : turns.files) {
      if (fd >= 0) lock_file::showProgress(fd);
    }
  } else {
    turns.fileHeld = lockFilesForOwner(turns, guard, std::chrono::milliseconds::zero(), depthBefore) == FileLock::Held;
  }
  ++turns.passes;
  turns.released.notify_all();
  return turns.fileHeld ? NamedLock::Hold::AllProcesses : NamedLock::Hold::ThisProcess;
}

}  // namespace

// What a NamedLock object holds: its name's file, and the turns of that name in the process that
// last used it. In a forked child the turns are the parent's until its first use there, when the
// child's own replace them.
struct NamedLock::Shared {
  explicit Shared(std::string fileName) : file(std::move(fileName)) {}

  const std::string file;
  std::atomic<Turns*> turns{nullptr};

  Turns& turnsNow() {
    const uint64_t now = generation();
    Turns* bound = turns.load(std::memory_order_acquire);
    while (bound == nullptr || bound->generation != now) {
      Turns* own = thisProcess.get().join(file);
      if (turns.compare_exchange_strong(bound, own, std::memory_order_acq_rel)) return *own;
      thisProcess.get().leave(own);  // another thread of this process bound them first
    }
    return *bound;
  }
  ~Shared() {
    Turns* bound = turns.load(std::memory_order_acquire);
    if (bound != nullptr && bound->generation == generation()) thisProcess.get().leave(bound);
  }
};

std::string NamedLock::lockFolder() {
  const auto folders = openLockFolders();
  return folders->found() ? folders->paths.front() : std::string();
}

std::string NamedLock::lockFilePath(const std::string& name) {
  const std::string folder = lockFolder();
  return folder.empty() ? folder : folder + "/" + fileNameOf(name);
}

std::vector<std::string> NamedLock::takeFolderNotes() { return folderNotes().take(); }

NamedLock::NamedLock(const std::string& name) : shared_(std::make_shared<Shared>(fileNameOf(name))) {
  shared_->turnsNow();
}

NamedLock::~NamedLock() = default;

NamedLock::Hold NamedLock::acquireHold(std::chrono::milliseconds timeout) {
  const auto self = std::this_thread::get_id();
  Turns& turns = shared_->turnsNow();
  std::unique_lock<std::mutex> guard(turns.guard);
  if (turns.depth > 0 && turns.owner == self) return holdAgain(turns, guard);
  if (!waitForTurnInProcess(turns, guard, timeout)) return Hold::None;
  // From here this thread owns the lock within the process, whatever the other processes do.
  turns.owner = self;
  turns.depth = 1;
  turns.fileHeld = false;
  ++turns.passes;
  const FileLock file = lockFilesForOwner(turns, guard, timeout, 0);
  if (file == FileLock::Unavailable) {
    giveTurnBack(turns);
    return Hold::Unavailable;
  }
  turns.fileHeld = file == FileLock::Held;
  return turns.fileHeld ? Hold::AllProcesses : Hold::ThisProcess;
}

bool NamedLock::acquire(std::chrono::milliseconds timeout) {
  Hold held = acquireHold(timeout);
  if (held == Hold::AllProcesses) return true;
  if (held == Hold::ThisProcess) release();
  return false;
}

void NamedLock::release() {
  Turns& turns = shared_->turnsNow();
  std::lock_guard<std::mutex> hold(turns.guard);
  if (turns.depth <= 0 || turns.owner != std::this_thread::get_id()) return;
  if (--turns.depth == 0) {
    if (turns.fileHeld) turns.unlockFirst(turns.files.size());
    turns.fileHeld = false;
    giveTurnBack(turns);
  }
}

}  // namespace platform
