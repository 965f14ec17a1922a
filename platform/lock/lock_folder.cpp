#include "platform/lock/lock_folder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "platform/environment.h"
#include "platform/lock/lock_folder_lookup.h"
#include "platform/paths.h"

namespace platform::lock_folder {
namespace {

// The last look's answer, handed out at every lock until a folder of it is gone or may be joined
// by another: looking means listing /tmp, whose size any local user decides.
struct Remembered {
  Places places;
  uid_t user = 0;
  bool withSession = false;
  Lookup lookup;                          // its descriptors stay open while a thread may use it
  std::vector<struct stat> identities;    // of each folder, when it was found
};

// What every thread that takes a lock reads, also while the process exits (a device monitor left
// in its last call): made once and never destroyed. The guard is held only to copy or replace a
// member, never while a folder is looked for: a fork gate of the host (an atfork handler that
// waits for calls in progress to end) must not find a lock call waiting for it.
struct Contents {
  std::map<uid_t, std::string> homes;
  std::optional<Places> replaced;
  std::shared_ptr<const Remembered> remembered;  // a set in use stays open until its last user is done
};

class Kept {
 public:
  static Kept& kept() {
    static Kept& only = *new Kept;
    return only;
  }

  // The contents, while the guard is held.
  class Hold {
   public:
    Hold() : lock_(kept().guard_) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Contents& contents() { return kept().contents_; }

   private:
    std::lock_guard<std::mutex> lock_;
  };

 private:
  Kept() { ::pthread_atfork(nullptr, nullptr, [] { kept().startAfreshInChild(); }); }

  // The child has only the thread that forked: when another thread held the guard, the change it
  // was making may be half done and no thread will let the guard go. The child makes both anew,
  // leaving what was there untouched (and never freed).
  void startAfreshInChild() {
    if (guard_.try_lock()) {
      guard_.unlock();
      return;
    }
    new (&guard_) std::mutex;
    new (&contents_) Contents;
  }

  std::mutex guard_;
  Contents contents_;
};

// Looked up once per user id: the user database may be a network service, and locks are taken
// at every exchange. The home is that of the user the folders are named after (namedUser).
std::string homeOfEffectiveUser() {
  const uid_t user = ::geteuid();
  {
    Kept::Hold hold;
    const auto found = hold.contents().homes.find(user);
    if (found != hold.contents().homes.end()) return found->second;
  }
  const std::string home = paths::withoutTrailingSlash(environment::userDatabaseHomeOf(namedUser(user)));
  Kept::Hold hold;
  return hold.contents().homes.emplace(user, home).first->second;
}

bool samePlaces(const Places& a, const Places& b) {
  return a.chosen == b.chosen && a.systemRun == b.systemRun && a.sharedTemp == b.sharedTemp && a.home == b.home &&
         a.userRuntime == b.userRuntime;
}

std::shared_ptr<const Remembered> remember(const Places& places, uid_t user, bool withSession) {
  auto remembered =
      std::make_shared<Remembered>(Remembered{places, user, withSession, lookUp(places, user, withSession), {}});
  for (int fd : remembered->lookup.opened.fds) {
    struct stat info {};
    ::fstat(fd, &info);
    remembered->identities.push_back(info);
  }
  return remembered;
}

// The folder is still there under its name, still the user's alone. Its parents need no look:
// only the user or root can change them (walked_folder.h).
bool stillStands(const std::string& path, int fd, const struct stat& identity, uid_t user) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 && paths::privateFolderProblem(path, opened, user).empty() &&
         ::lstat(path.c_str(), &named) == 0 && named.st_dev == identity.st_dev && named.st_ino == identity.st_ino;
}

// A few stat calls: whether the remembered answer is still the one a look would give.
bool stillHolds(const Remembered& remembered, const Places& places, uid_t user, bool withSession) {
  if (remembered.user != user || !samePlaces(remembered.places, places)) return false;
  if (withSession && !remembered.withSession) return false;
  const Opened& opened = remembered.lookup.opened;
  for (size_t i = 0; i < opened.fds.size(); ++i) {
    if (!stillStands(opened.paths[i], opened.fds[i], remembered.identities[i], user)) return false;
  }
  for (const Sighting& place : remembered.lookup.passedOver) {
    if (worthAnotherLook(place, user)) return false;
  }
  // A folder of the user's own that could not be made (a full /tmp) is looked for again once there
  // is room: the look makes it, or finds one another process made meanwhile.
  return remembered.lookup.owedIn.empty() || !roomToMakeIn(remembered.lookup.owedIn);
}

// The remembered folders themselves: an answer keeps them open while a lock is taken with it.
std::shared_ptr<const Opened> handOut(const std::shared_ptr<const Remembered>& remembered) {
  return std::shared_ptr<const Opened>(remembered, &remembered->lookup.opened);
}

}  // namespace

Places places() {
  std::optional<Places> replaced;
  {
    Kept::Hold hold;
    replaced = hold.contents().replaced;
  }
  Places found;
  if (replaced) {
    found = *replaced;
  } else {
    found.systemRun = "/run";
    found.sharedTemp = "/tmp";
    found.home = homeOfEffectiveUser();
    found.userRuntime = "/run/user";
    found.machineRun = "/run/velqor";
  }
  found.chosen = paths::withoutTrailingSlash(environment::pathValue("VELQOR_LOCK_DIR"));
  return found;
}

void replacePlaces(const Places& replacement) {
  Kept::Hold hold;
  hold.contents().replaced = replacement;
}

Opened::~Opened() {
  for (int fd : fds) ::close(fd);
}

Opened::Opened(Opened&& other) noexcept
    : fds(std::move(other.fds)),
      paths(std::move(other.paths)),
      meets(std::move(other.meets)),
      refusals(std::move(other.refusals)),
      makesFiles(other.makesFiles) {
  other.fds.clear();
}

std::shared_ptr<const Opened> openAll(const Places& places, uid_t user, bool withSession) {
  std::shared_ptr<const Remembered> remembered;
  {
    Kept::Hold hold;
    remembered = hold.contents().remembered;
  }
  if (remembered && stillHolds(*remembered, places, user, withSession)) return handOut(remembered);
  // Threads that look at once each find a set; any of them will do. The one replaced closes its
  // folders' descriptors when its last user is done with it.
  const std::shared_ptr<const Remembered> found = remember(places, user, withSession);
  std::shared_ptr<const Remembered> replaced = found;
  {
    Kept::Hold hold;
    hold.contents().remembered.swap(replaced);
  }
  return handOut(found);
}

}  // namespace platform::lock_folder
