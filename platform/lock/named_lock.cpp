#include "platform/lock/named_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/fork_gate.h"
#include "platform/fresh_in_forked_child.h"
#include "platform/lock/give_way.h"
#include "platform/lock/lock_file.h"
#include "platform/lock/lock_folder.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using fresh_in_forked_child::generation;

// How often a waiter asks the kernel who holds the files: a new holder is a turn that began.
constexpr milliseconds kProgressLook{50};
constexpr int kLongestWaitInTimeOuts = NamedLock::kLongestWaitInTimeOuts;
// A lock kept for its process (NamedLock::keepForThisProcess) serves the process's turns that come
// within kLinger of the last one and, as long as the last one, end within kKeptSlice of the take.
constexpr milliseconds kLinger{5};
constexpr milliseconds kKeptSlice{40};
// Files let go while other processes wait for them are given way (give_way.h).
constexpr std::chrono::microseconds kGiveWayLook{250};

// One per name and process: the NamedLock objects of that name in this process share it. The
// threads of the process take turns through `owner`, in the order they came (`waiting`); the
// owning thread alone opens, locks and closes `files`, except while the queue thread waits for
// them in the kernel's queue (`queued`): then only that thread locks them, and they stay as they
// are. A forked child never uses its parent's: it makes its own at its first lock.
struct Turns {
  Turns(std::string fileName, bool ofTheMachine, uint64_t madeIn)
      : file(std::move(fileName)), machineWide(ofTheMachine), generation(madeIn) {}

  std::mutex guard;
  std::condition_variable changed;
  std::thread::id owner;
  int depth = 0;
  bool filesHeld = false;
  std::deque<uint64_t> waiting;  // the tickets of the threads waiting for their turn, first come first
  uint64_t nextTicket = 0;
  uint64_t passes = 0;           // how often the turn moved on or showed progress
  bool ownerAwaitsFiles = false; // the owner waits for the other processes, with a time-out of its own
  bool queued = false;           // the queue thread waits for the files in the kernel's queue
  bool queueThreadRuns = false;  // the queue thread is there, waiting for files or for a request
  std::condition_variable queueRequested;
  Clock::time_point heldSince;   // when the files were taken
  Clock::time_point keptUntil;   // the files serve this process's next turns until then
  Clock::time_point turnBegan;   // the turn on, or the last one, began then
  Clock::duration lastTurn{};    // how long the last turn lasted
  bool lingering = false;        // no turn is on, and the files wait for the process's next one
  Clock::time_point lingerUntil;
  GiveWay giveWay;               // what the process's next turn waits for before it tries the files
  off_t wantedSince = 0;         // the turn on wanted the files from then (a mark's place), giving way too
  off_t mark = 0;                // this process's mark as a waiter (lock_file::markWaiting), while it waits
  bool filesTakeNoLocks = false; // the queue thread found a file system without file locks
  bool filesReplaced = false;    // the queue thread took a file that its name no longer gives
  Clock::time_point filesMovedAt;  // when this process last saw the files change hands (its own turns too)
  std::vector<int> files;             // the lock file in each of the user's folders (-1: left out)
  std::vector<std::string> openedIn;  // the folders of files
  const std::string file;
  const bool machineWide;     // one file for every user (lock_folder::openMachine)
  const uint64_t generation;  // of the process that made it
  int objects = 0;            // the NamedLock objects on it, under the process's guard
  bool unused = false;        // no object is on it: the queue thread closes the files as it ends

  void closeFiles() {
    unmark();
    for (int fd : files) lock_file::close(fd);
    files.clear();
    openedIn.clear();
  }
  void unlockFirst(size_t count) {
    for (size_t i = 0; i < count && i < files.size(); ++i) lock_file::unlock(files[i]);
  }
  void moveOn() {
    ++passes;
    changed.notify_all();
  }
  // The process marks itself as a waiter from the moment its turn waits for the files, giving way
  // or in the queue, until it holds them or waits no more: whatever the processor time its queue
  // thread gets, a process that lets go meanwhile gives way to it.
  void markWaiting() {
    if (mark == 0 && !files.empty()) mark = lock_file::markWaiting(files.front(), wantedSince);
  }
  void unmark() {
    if (mark != 0 && !files.empty()) lock_file::unmarkWaiting(files.front(), mark);
    mark = 0;
  }
  // Whether a turn that begins at `now` and lasts as long as the last one ends within the slice.
  bool sliceServes(Clock::time_point now) const { return now + lastTurn < keptUntil; }
  // Under the guard, once the last object went: what no object can give back any more is let go (a
  // turn whose thread went with its object, files kept for a next turn). The files close now, or
  // as the queue thread ends; a later object of the name takes up the turns, and the queue
  // thread's wait with them, so the process never has two descriptors of one file.
  void unusedNow() {
    unused = true;
    depth = 0;
    owner = std::thread::id();
    lingering = false;
    if (filesHeld) unlockFirst(files.size());
    filesHeld = false;
    if (!queueThreadRuns) closeFiles();
    queueRequested.notify_all();
  }
  // Whether the process's next turn may try the files now.
  bool gaveWay() { return giveWay.over(files); }
};

// One acquisition's wait, shared by its wait for the turn in the process and its wait for the
// files: it gives up one patience after the last progress the process saw (not before its own
// start), and never later than `longest`, so the threads queued behind a stopped holder each wait
// once, not once per thread ahead of them.
struct Wait {
  Wait(milliseconds timeout, Clock::time_point now)
      : patience(timeout), began(now), longest(now + timeout * kLongestWaitInTimeOuts) {}
  const milliseconds patience;
  const Clock::time_point began;
  const Clock::time_point longest;
  bool endedAtLongest = false;  // it ended at `longest` while the lock still moved

  Clock::time_point giveUpAfter(Clock::time_point lastProgress) const {
    return std::min(std::max(lastProgress, began) + patience, longest);
  }
  // Under the turns' guard: whether the wait is over now, and why.
  bool over(Clock::time_point lastProgress, Clock::time_point now) {
    if (now < giveUpAfter(lastProgress)) return false;
    endedAtLongest = std::max(lastProgress, began) + patience > longest;
    return true;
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
  // A change, said each time it happens.
  void say(const std::string& text) {
    std::lock_guard<std::mutex> hold(guard);
    pending.push_back(text);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(guard);
    std::vector<std::string> taken;
    taken.swap(pending);
    return taken;
  }
};

// What this process (not its parent) has: each name's turns, the notes not given out yet, and
// whether lock files must go to the session's folder too (the others take no new file).
class Process {
 public:
  // The turns of `file`, counted as used by one more object. Made once per process: they stay.
  Turns* join(const std::string& file, bool machineWide) {
    std::lock_guard<std::mutex> hold(guard_);
    auto found = turns_.find(file);
    if (found == turns_.end()) {
      auto made = std::make_unique<Turns>(file, machineWide, generation());
      found = turns_.emplace(file, made.get()).first;
      made.release();
    }
    Turns& turns = *found->second;
    if (turns.objects++ == 0) {
      std::lock_guard<std::mutex> holdTurns(turns.guard);
      turns.unused = false;
    }
    return &turns;
  }
  // One object less on `turns`.
  void leave(Turns* turns) {
    std::lock_guard<std::mutex> hold(guard_);
    if (--turns->objects > 0) return;
    std::lock_guard<std::mutex> holdTurns(turns->guard);
    turns->unusedNow();
  }
  FolderNotes& notes() { return notes_; }
  std::atomic<bool>& sessionWanted() { return sessionWanted_; }
  // Records whether the machine's folder serves the machine's lock `file` now; whether it did before
  // (nullopt at the first use).
  std::optional<bool> machineServes(const std::string& file, bool now) {
    std::lock_guard<std::mutex> hold(guard_);
    const auto found = machineServes_.find(file);
    const std::optional<bool> before = found == machineServes_.end() ? std::nullopt : std::optional<bool>(found->second);
    machineServes_[file] = now;
    return before;
  }

 private:
  std::mutex guard_;
  std::map<std::string, bool> machineServes_;
  std::map<std::string, Turns*> turns_;
  FolderNotes notes_;
  std::atomic<bool> sessionWanted_{false};
};

// Reached by every thread that takes a lock, also while the process exits: never destroyed.
fresh_in_forked_child::PerProcess<Process> thisProcess;

FolderNotes& folderNotes() { return thisProcess.get().notes(); }

// The user's own folders, opened; refusals are noted.
std::shared_ptr<const lock_folder::Opened> openUsersFolders() {
  const bool withSession = thisProcess.get().sessionWanted().load();
  auto folders = lock_folder::openAll(lock_folder::places(), ::geteuid(), withSession);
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

// The machine's folder for its lock `file`, or the user's own folders where it cannot be had; a
// move between them is said as it happens.
std::shared_ptr<const lock_folder::Opened> openMachineOrOwnFolders(const std::string& machineRun,
                                                                   const std::string& file) {
  std::string problem, leftAsItIs;
  auto machine = lock_folder::openMachine(machineRun, file, problem, leftAsItIs);
  if (!leftAsItIs.empty()) folderNotes().note(leftAsItIs);
  const std::optional<bool> before = thisProcess.get().machineServes(file, machine != nullptr);
  if (machine) {
    if (before == false) folderNotes().say(machineRun + "/" + file + " serves for the machine's lock from now on");
    return machine;
  }
  if (before != false) folderNotes().say(problem + ": the user's own folders serve for the machine's lock");
  return openUsersFolders();
}

// The folders the lock file `file` goes to now: the machine's for a lock of the machine, unless a
// folder of the user's choice stands in for every lock (tests) or the machine's cannot be had. A
// chosen folder that is refused takes no lock off the machine's folder; one that root's process
// had to make (a name mistyped?) is said.
std::shared_ptr<const lock_folder::Opened> openLockFolders(const std::string& file, bool machineWide) {
  if (!machineWide) return openUsersFolders();
  const lock_folder::Places places = lock_folder::places();
  if (!places.chosen.empty()) {
    const bool withSession = thisProcess.get().sessionWanted().load();
    struct stat before {};
    const bool made = ::geteuid() == 0 && ::lstat(places.chosen.c_str(), &before) != 0;
    auto chosen = lock_folder::openAll(places, ::geteuid(), withSession);
    if (chosen->found() && chosen->paths.front() == places.chosen) {
      if (made) {
        folderNotes().note("VELQOR_LOCK_DIR " + places.chosen +
                           " was missing and is made: the machine's locks are taken there");
      }
      return chosen;
    }
    const std::string why = chosen->refusals.empty() ? places.chosen : chosen->refusals.front();
    folderNotes().note("VELQOR_LOCK_DIR is refused (" + why + "): the machine's locks are taken as without it");
  }
  if (places.machineRun.empty()) return openUsersFolders();
  return openMachineOrOwnFolders(places.machineRun, file);
}

// "Global\..." names a lock of the whole machine, as it does a named mutex of the system.
bool machineWideName(const std::string& name) { return name.rfind("Global\\", 0) == 0; }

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

// As stillNamed, for the queue thread, which knows the folders by their paths.
bool stillNamedIn(const std::string& folder, int fd, const std::string& file) {
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s/%s", folder.c_str(), file.c_str()) >= static_cast<int>(sizeof path)) {
    return true;  // no longer than the folder's own open could have been
  }
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Whether the files open can stand for the lock: one in a folder that every process of the user
// meets keeps them all out, whichever others drop out; with no such folder in the set (the
// session's alone) every file is needed; and where no folder that meets could take a file, the
// session's does (a process after logout is then not met).
bool enoughFilesOpen(const Turns& turns, const lock_folder::Opened& folders) {
  bool anyMeets = false, allOpen = true, anyOpen = false;
  for (size_t i = 0; i < folders.fds.size(); ++i) {
    const bool open = turns.files[i] >= 0;
    if (open && folders.meets[i]) return true;
    anyMeets = anyMeets || folders.meets[i];
    allOpen = allOpen && open;
    anyOpen = anyOpen || open;
  }
  return anyMeets ? anyOpen : allOpen;
}

// The lock file that could not be opened, when one could not, and why.
using Unopened = std::string;

// Opens the file in each folder where it is not open yet (a slot of -1). A folder whose file
// cannot be made (another user filled /tmp) drops out of this acquisition and is tried again at
// the next, as long as enoughFilesOpen; otherwise none stays open.
bool openLockFiles(Turns& turns, const lock_folder::Opened& folders, Unopened& unopened) {
  if (turns.files.size() != folders.fds.size() || turns.openedIn != folders.paths) {
    turns.closeFiles();
    turns.files.assign(folders.fds.size(), -1);
    turns.openedIn = folders.paths;
  }
  bool meetsOpen = false, anyLeftOut = false, roomElsewhere = false;
  for (size_t i = 0; i < folders.fds.size(); ++i) {
    if (turns.files[i] < 0) {
      std::string problem;
      bool noRoom = false;
      turns.files[i] = lock_file::open(folders.fds[i], turns.file, folders.makesFiles, problem, noRoom);
      if (turns.files[i] < 0) {
        unopened = folders.paths[i] + "/" + turns.file + " " + problem;
        anyLeftOut = true;
        roomElsewhere = roomElsewhere || noRoom;
      }
    }
    meetsOpen = meetsOpen || (turns.files[i] >= 0 && folders.meets[i]);
  }
  // No folder every process meets takes a new file (full, read-only): the session's folder is
  // made and joins the set at the next look.
  if (!meetsOpen && roomElsewhere) thisProcess.get().sessionWanted().store(true);
  if (enoughFilesOpen(turns, folders)) {
    if (anyLeftOut) folderNotes().note(unopened + ": left out, the lock is taken in the other folders");
    return true;
  }
  turns.closeFiles();
  return false;
}

enum class FileLock { Held, Busy, Unavailable };
// What one try met: a file removed or replaced while open is tried again, as the one there now.
enum class Tried { Held, Busy, Unavailable, Unopened, Replaced };

// One try for the files, in the folders' order, which every process of the user shares, so that
// no two processes each hold one the other waits for. Called by the owning thread while no queue
// thread waits; files already open take no new descriptor.
Tried tryFilesIn(Turns& turns, const lock_folder::Opened& folders, Unopened& unopened) {
  if (!openLockFiles(turns, folders, unopened)) return Tried::Unopened;
  for (size_t held = 0; held < turns.files.size(); ++held) {
    const int fd = turns.files[held];
    if (fd < 0) continue;  // left out of this acquisition
    const lock_file::Taken taken = lock_file::tryLock(fd);
    if (taken == lock_file::Taken::Held) continue;
    turns.unlockFirst(held);
    if (taken == lock_file::Taken::Busy) return Tried::Busy;
    folderNotes().note(folders.paths[held] + " does not take file locks");
    turns.closeFiles();
    return Tried::Unavailable;
  }
  for (size_t i = 0; i < turns.files.size(); ++i) {
    if (turns.files[i] < 0 || stillNamed(folders.fds[i], turns.files[i], turns.file)) continue;
    turns.unlockFirst(turns.files.size());
    lock_file::close(turns.files[i]);
    turns.files[i] = -1;
    return Tried::Replaced;
  }
  return Tried::Held;
}

// A file that cannot be opened is most often one whose folder went while we looked (a cache
// cleaner emptied ~/.cache): the folders are then looked for again, which finds the set as it is
// now, before the lock is given up as unavailable.
FileLock tryFiles(Turns& turns) {
  constexpr int kLooks = 3;
  constexpr int kReplacements = 100;  // another process of the user keeps replacing a file
  Unopened unopened;
  for (int look = 0, replaced = 0; look < kLooks && replaced < kReplacements;) {
    const auto folders = openLockFolders(turns.file, turns.machineWide);
    if (!folders->found()) {
      turns.closeFiles();
      return FileLock::Unavailable;
    }
    switch (tryFilesIn(turns, *folders, unopened)) {
      case Tried::Held: return FileLock::Held;
      case Tried::Busy: return FileLock::Busy;
      case Tried::Unavailable: return FileLock::Unavailable;
      case Tried::Unopened: ++look; break;
      case Tried::Replaced: ++replaced; break;
    }
  }
  if (!unopened.empty()) folderNotes().note(unopened + ": the lock is not taken");
  return FileLock::Unavailable;
}

// The files are this process's from now: a kept slice counts from here.
void holdFiles(Turns& turns) {
  turns.unmark();
  turns.filesHeld = true;
  turns.heldSince = Clock::now();
  turns.filesMovedAt = turns.heldSince;
}

// The queue thread: waits for each file in turn in the kernel's queue, then hands them to the
// turn of this process that is on (waiting, or gone on without them), or gives them back at once
// when none is; then waits for the next request, ending after a second without one.
void takeFilesInQueue(Turns& turns) {
  size_t taken = 0;
  bool failed = false;
  for (; taken < turns.files.size(); ++taken) {
    const int fd = turns.files[taken];
    if (fd >= 0 && lock_file::lock(fd) != lock_file::Taken::Held) {
      failed = true;
      break;
    }
  }
  // A file removed or replaced while waited for locks out nobody: the waiter tries the one there now.
  bool replaced = false;
  for (size_t i = 0; !failed && !replaced && i < turns.files.size(); ++i) {
    replaced = turns.files[i] >= 0 && !stillNamedIn(turns.openedIn[i], turns.files[i], turns.file);
  }
  std::lock_guard<std::mutex> hold(turns.guard);
  turns.unmark();
  turns.queued = false;
  turns.filesTakeNoLocks = failed;
  turns.filesReplaced = replaced;
  if (!failed && !replaced && turns.depth > 0 && !turns.filesHeld) {
    holdFiles(turns);
  } else if (!turns.filesHeld) {
    turns.unlockFirst(taken);
  }
  turns.moveOn();
}

// Lets go of the files, under the turns' guard, when no turn of this process holds them.
void letGo(Turns& turns) {
  if (turns.filesHeld) {
    turns.giveWay.begin(turns.files);
    turns.unlockFirst(turns.files.size());
    turns.filesMovedAt = Clock::now();  // the lock moved on: the turns after it wait from here
  }
  turns.filesHeld = false;
  turns.lingering = false;
  turns.keptUntil = Clock::time_point();
}

// Under the guard: lets go of files kept for the process once no turn came for kLinger. A thread of
// this process that waits for its turn is the next turn: they wait for it.
void lingerOrLetGo(Turns& turns, std::unique_lock<std::mutex>& guard) {
  turns.queueRequested.wait_until(guard, turns.lingerUntil);
  const Clock::time_point now = Clock::now();
  if (!turns.lingering || now < turns.lingerUntil) return;
  if (!turns.waiting.empty() && turns.sliceServes(now)) {
    turns.lingerUntil = std::min(now + kLinger, turns.keptUntil);
    return;
  }
  letGo(turns);
  turns.moveOn();
}

void* waitInQueue(void* argument) {
  auto* turns = static_cast<Turns*>(argument);
  constexpr auto kIdle = std::chrono::seconds(1);
  std::unique_lock<std::mutex> guard(turns->guard);
  for (;;) {
    if (turns->lingering) {
      lingerOrLetGo(*turns, guard);
      continue;
    }
    if (!turns->queued && !turns->unused) turns->queueRequested.wait_for(guard, kIdle);
    if (turns->lingering) continue;
    if (!turns->queued) break;
    guard.unlock();
    takeFilesInQueue(*turns);
    guard.lock();
  }
  turns->queueThreadRuns = false;
  if (turns->unused) turns->closeFiles();
  return nullptr;
}

// Starts the queue thread unless it runs already; false when no thread can be had. It takes none
// of the host's signals: they go to the host's own threads.
bool startQueueThread(Turns& turns) {
  if (turns.queueThreadRuns) return true;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  sigset_t none;
  ::sigfillset(&none);
  ::pthread_attr_setsigmask_np(&attributes, &none);
  pthread_t thread;
  turns.queueThreadRuns = ::pthread_create(&thread, &attributes, waitInQueue, &turns) == 0;
  ::pthread_attr_destroy(&attributes);
  return turns.queueThreadRuns;
}

// Asks the queue thread to wait for the files; false when there can be none.
bool queueForFiles(Turns& turns) {
  if (turns.queued) return true;
  turns.filesTakeNoLocks = false;
  turns.filesReplaced = false;
  if (!startQueueThread(turns)) return false;
  turns.markWaiting();
  turns.queued = true;
  turns.queueRequested.notify_one();
  return true;
}

// The turns that began while this wait looked, as the kernel tells them: a process that this wait
// had not seen hold the files took them. Each process counts once, so a holder that keeps the files
// shows no progress whatever it does with them (it turns its lock into a reader's and back, shares
// it with readers, or passes it to another process through them: readers are never counted); a
// relay of processes that hand the files on counts each of them once. A holder this process
// cannot name (in a pid namespace it does not see) counts when it took the files after a look
// found them free, as nothing else tells its turns apart. A look long after the last (this process
// was stopped, or got no processor) cannot tell whether the files changed hands meanwhile: it
// counts as a change, so that a waiter continued after a stop does not give up at once on turns
// it did not watch.
class HoldersSeen {
 public:
  explicit HoldersSeen(const Turns& turns)
      : turns_(turns), freeAtLastLook_(turns.files.size(), false), lookedAt_(Clock::now()) {
    look();
  }
  bool changed(Clock::time_point now) {
    const bool unwatched = now - lookedAt_ > kUnwatched;
    lookedAt_ = now;
    return look() || unwatched;
  }

 private:
  bool look() {
    bool began = false;
    for (size_t i = 0; i < turns_.files.size() && i < freeAtLastLook_.size(); ++i) {
      const pid_t holder = lock_file::holderOf(turns_.files[i]);
      if (holder > 0) began = counted_.insert(holder).second || began;
      if (holder == lock_file::kUnseen) began = began || freeAtLastLook_[i];
      freeAtLastLook_[i] = holder == lock_file::kFree;
    }
    return began;
  }
  static constexpr milliseconds kUnwatched = 4 * kProgressLook;
  const Turns& turns_;
  std::set<pid_t> counted_;
  std::vector<bool> freeAtLastLook_;
  Clock::time_point lookedAt_;
};

// Waits, under the turns' guard, for the queue thread to bring the files while they change hands
// (or, without a queue thread, tries them at each look). The wait for the other processes gives up
// (Busy) once no thread of this process saw them change hands for the wait's patience.
FileLock waitForFiles(Turns& turns, std::unique_lock<std::mutex>& guard, Wait& wait) {
  bool inQueue = queueForFiles(turns);
  HoldersSeen holders(turns);
  for (;;) {
    if (turns.filesHeld) return FileLock::Held;
    if (turns.filesTakeNoLocks) return FileLock::Unavailable;
    if (inQueue && turns.filesReplaced) {
      guard.unlock();
      const FileLock tried = tryFiles(turns);  // opens the file there now in place of the old one
      guard.lock();
      if (tried != FileLock::Busy) return tried;
      inQueue = queueForFiles(turns);
    }
    if (!inQueue) {
      guard.unlock();
      const FileLock tried = tryFiles(turns);
      guard.lock();
      if (tried != FileLock::Busy) return tried;
    }
    const Clock::time_point now = Clock::now();
    if (holders.changed(now)) turns.filesMovedAt = std::max(turns.filesMovedAt, now);
    if (wait.over(turns.filesMovedAt, now)) return FileLock::Busy;
    turns.changed.wait_until(guard, std::min(wait.giveUpAfter(turns.filesMovedAt), now + kProgressLook));
  }
}

// Takes the files for the thread that owns the turn: one try, then, given a patience, a wait.
FileLock takeFiles(Turns& turns, std::unique_lock<std::mutex>& guard, Wait& wait) {
  if (!turns.queued) {
    turns.ownerAwaitsFiles = true;
    guard.unlock();
    FileLock first = FileLock::Busy;
    try {
      first = tryFiles(turns);
    } catch (...) {
      guard.lock();
      turns.ownerAwaitsFiles = false;
      throw;
    }
    guard.lock();
    turns.ownerAwaitsFiles = false;
    if (first != FileLock::Busy) return first;
  }
  if (wait.patience <= milliseconds::zero()) return FileLock::Busy;
  turns.ownerAwaitsFiles = true;
  FileLock waited = FileLock::Busy;
  try {
    waited = waitForFiles(turns, guard, wait);
  } catch (...) {
    turns.ownerAwaitsFiles = false;
    throw;
  }
  turns.ownerAwaitsFiles = false;
  return waited;
}

// Waits, under the turns' guard, until the turn within the process is this thread's: in the order
// the threads came, each when the one before it let go. The wait gives up (false, nothing taken)
// only when the turn stayed with one thread for the wait's patience without moving on, that
// thread not itself waiting for the other processes (a wait that ends by itself). A patience of
// zero is one look.
bool waitForTurnInProcess(Turns& turns, std::unique_lock<std::mutex>& guard, Wait& wait) {
  const uint64_t ticket = turns.nextTicket++;
  turns.waiting.push_back(ticket);
  const auto mine = [&turns, ticket] { return turns.depth == 0 && turns.waiting.front() == ticket; };
  uint64_t passesSeen = turns.passes;
  Clock::time_point movedAt = wait.began;
  while (!mine()) {
    const Clock::time_point now = Clock::now();
    if (turns.passes != passesSeen || (turns.ownerAwaitsFiles && wait.patience > milliseconds::zero())) {
      passesSeen = turns.passes;
      movedAt = now;
    }
    if (wait.over(movedAt, now)) {
      turns.waiting.erase(std::find(turns.waiting.begin(), turns.waiting.end(), ticket));
      turns.changed.notify_all();  // the thread behind this one may be first now
      return false;
    }
    turns.changed.wait_until(guard, std::min(wait.giveUpAfter(movedAt), now + kProgressLook));
  }
  turns.waiting.pop_front();
  return true;
}

// Gives the turn within the process back, under the turns' guard.
void giveTurnBack(Turns& turns) {
  turns.depth = 0;
  turns.owner = std::thread::id();
  turns.moveOn();
}

// The thread holds the turn already: a nested hold is a step of its turn, which shows the threads
// waiting in this process that the turn moves on. A turn that went on without the other processes
// takes them at the step when they are free, unless the queue thread waits for them already (it
// hands them over as soon as it has them).
NamedLock::Hold holdAgain(Turns& turns, std::unique_lock<std::mutex>& guard) {
  ++turns.depth;
  if (!turns.filesHeld && !turns.queued) {
    Wait once(milliseconds::zero(), Clock::now());
    try {
      if (takeFiles(turns, guard, once) == FileLock::Held) holdFiles(turns);
    } catch (...) {
      --turns.depth;
      throw;
    }
  }
  turns.moveOn();
  return turns.filesHeld ? NamedLock::Hold::AllProcesses : NamedLock::Hold::ThisProcess;
}

// Becomes the owner of the turn (waiting for it and then for the files). Called with the guard
// held; an exception leaves nothing taken.
NamedLock::Hold takeTurn(Turns& turns, std::unique_lock<std::mutex>& guard, Wait& wait) {
  if (!waitForTurnInProcess(turns, guard, wait)) return NamedLock::Hold::None;
  turns.owner = std::this_thread::get_id();
  turns.depth = 1;
  turns.moveOn();
  if (turns.lingering && turns.sliceServes(Clock::now())) {  // kept for this process's next turn: this one
    turns.lingering = false;
    return NamedLock::Hold::AllProcesses;
  }
  if (turns.lingering) letGo(turns);  // the slice is over: this turn gives way
  turns.wantedSince = lock_file::markOfNow();
  if (!turns.gaveWay()) {
    turns.markWaiting();
    do {
      turns.changed.wait_until(guard, Clock::now() + kGiveWayLook);
    } while (!turns.gaveWay());
  }
  FileLock file = FileLock::Busy;
  try {
    file = takeFiles(turns, guard, wait);
  } catch (...) {
    if (!turns.queued) turns.unmark();
    giveTurnBack(turns);
    throw;
  }
  if (!turns.queued) turns.unmark();  // its wait is over, and the queue thread's too
  if (file == FileLock::Unavailable) {
    giveTurnBack(turns);
    return NamedLock::Hold::Unavailable;
  }
  if (file == FileLock::Held) holdFiles(turns);
  return turns.filesHeld ? NamedLock::Hold::AllProcesses : NamedLock::Hold::ThisProcess;
}

}  // namespace

// What a NamedLock object holds: its name's file, and the turns of that name in the process that
// last used it. In a forked child the turns are the parent's until its first use there, when the
// child's own replace them.
struct NamedLock::Shared {
  Shared(std::string fileName, bool ofTheMachine) : file(std::move(fileName)), machineWide(ofTheMachine) {}

  const std::string file;
  const bool machineWide;
  std::atomic<Turns*> turns{nullptr};

  Turns& turnsNow() {
    const uint64_t now = generation();
    Turns* bound = turns.load(std::memory_order_acquire);
    while (bound == nullptr || bound->generation != now) {
      Turns* own = thisProcess.get().join(file, machineWide);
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

std::string NamedLock::lockFolder(const std::string& name) {
  const auto folders = openLockFolders(fileNameOf(name), machineWideName(name));
  return folders->found() ? folders->paths.front() : std::string();
}

std::string NamedLock::lockFilePath(const std::string& name) {
  const std::string folder = lockFolder(name);
  return folder.empty() ? folder : folder + "/" + fileNameOf(name);
}

std::vector<std::string> NamedLock::takeFolderNotes() { return folderNotes().take(); }

NamedLock::NamedLock(const std::string& name)
    : shared_(std::make_shared<Shared>(fileNameOf(name), machineWideName(name))) {
  shared_->turnsNow();
}

NamedLock::~NamedLock() = default;

NamedLock::Hold NamedLock::acquireHold(milliseconds timeout, ForksWhileWaiting forks, bool* waitedItsLongest) {
  Wait wait(timeout, Clock::now());
  Turns& turns = shared_->turnsNow();
  {
    // A nested hold waits for nothing, and its thread may hold mutexes taken inside its turn: it
    // keeps the fork gate.
    std::unique_lock<std::mutex> guard(turns.guard);
    if (turns.depth > 0 && turns.owner == std::this_thread::get_id()) return holdAgain(turns, guard);
  }
  // Declared before the guard: the fork gate is taken again only after the guard is let go, so a
  // thread inside the gate that waits for the guard never waits behind a fork that waits for it.
  std::optional<fork_gate::Outside> away;
  if (forks == ForksWhileWaiting::Pass && timeout > milliseconds::zero()) away.emplace();
  std::unique_lock<std::mutex> guard(turns.guard);
  const Hold hold = takeTurn(turns, guard, wait);
  if (holdsSomething(hold)) turns.turnBegan = Clock::now();
  if (waitedItsLongest != nullptr) *waitedItsLongest = wait.endedAtLongest;
  return hold;
}

bool NamedLock::acquire(milliseconds timeout) {
  Hold held = acquireHold(timeout);
  if (held == Hold::AllProcesses) return true;
  if (held == Hold::ThisProcess) release();
  return false;
}

void NamedLock::release() {
  Turns& turns = shared_->turnsNow();
  std::lock_guard<std::mutex> hold(turns.guard);
  if (turns.depth <= 0 || turns.owner != std::this_thread::get_id()) return;
  if (--turns.depth > 0) return;
  const Clock::time_point now = Clock::now();
  turns.lastTurn = now - turns.turnBegan;
  if (turns.filesHeld && turns.sliceServes(now) && startQueueThread(turns)) {
    turns.lingering = true;
    turns.lingerUntil = std::min(now + kLinger, turns.keptUntil);
    turns.queueRequested.notify_one();
  } else {
    letGo(turns);
  }
  giveTurnBack(turns);
}

void NamedLock::keepForThisProcess() {
  Turns& turns = shared_->turnsNow();
  std::lock_guard<std::mutex> hold(turns.guard);
  if (turns.depth > 0 && turns.owner == std::this_thread::get_id() && turns.filesHeld) {
    turns.keptUntil = turns.heldSince + kKeptSlice;
  }
}

bool NamedLock::heldByThisThread() const {
  Turns& turns = shared_->turnsNow();
  std::lock_guard<std::mutex> hold(turns.guard);
  return turns.depth > 0 && turns.owner == std::this_thread::get_id();
}

bool NamedLock::heldWholeByThisThread() const {
  Turns& turns = shared_->turnsNow();
  std::lock_guard<std::mutex> hold(turns.guard);
  return turns.depth > 0 && turns.owner == std::this_thread::get_id() && turns.filesHeld;
}

}  // namespace platform
