#include "platform/lock_folder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/environment.h"
#include "platform/lock_folder_lookup.h"
#include "platform/paths.h"

namespace platform::lock_folder {
namespace {

// The last look's answer, handed out at every lock until a folder of it is gone or may be joined
// by another: looking means listing /tmp, whose size any local user decides.
struct Remembered {
  Places places;
  uid_t user = 0;
  Lookup lookup;                          // its descriptors stay open while it is remembered
  std::vector<struct stat> identities;    // of each folder, when it was found
};

// Everything here is reached from any thread that takes a lock, also while the process exits (a
// device monitor left in its last call): made once and never destroyed. A fork waits for the
// guard, so that the child never starts with it held by a thread it does not have.
struct Kept {
  Kept() {
    ::pthread_atfork([] { kept().guard.lock(); }, [] { kept().guard.unlock(); }, [] { kept().guard.unlock(); });
  }
  static Kept& kept();

  std::mutex guard;
  std::map<uid_t, std::string> homes;
  std::optional<Places> replaced;
  std::optional<Remembered> remembered;
};

Kept& Kept::kept() {
  static Kept& only = *new Kept;
  return only;
}

// Looked up once per user id: the user database may be a network service, and locks are taken
// at every exchange.
std::string homeOfEffectiveUser() {
  const uid_t user = ::geteuid();
  std::lock_guard<std::mutex> hold(Kept::kept().guard);
  auto& homes = Kept::kept().homes;
  auto found = homes.find(user);
  if (found == homes.end()) {
    found = homes.emplace(user, paths::withoutTrailingSlash(environment::userDatabaseHome())).first;
  }
  return found->second;
}

bool samePlaces(const Places& a, const Places& b) {
  return a.chosen == b.chosen && a.systemRun == b.systemRun && a.sharedTemp == b.sharedTemp && a.home == b.home &&
         a.userRuntime == b.userRuntime;
}

Remembered remember(const Places& places, uid_t user) {
  Remembered remembered{places, user, lookUp(places, user), {}};
  for (int fd : remembered.lookup.opened.fds) {
    struct stat info {};
    ::fstat(fd, &info);
    remembered.identities.push_back(info);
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
bool stillHolds(const Remembered& remembered, const Places& places, uid_t user) {
  if (remembered.user != user || !samePlaces(remembered.places, places)) return false;
  const Opened& opened = remembered.lookup.opened;
  for (size_t i = 0; i < opened.fds.size(); ++i) {
    if (!stillStands(opened.paths[i], opened.fds[i], remembered.identities[i], user)) return false;
  }
  for (const Sighting& place : remembered.lookup.passedOver) {
    if (worthAnotherLook(place, user)) return false;
  }
  return true;
}

// Copies the caller may close. All or none: a lock taken in fewer folders than the user's may
// miss the process it should wait for.
Opened handOut(const Remembered& remembered) {
  Opened copy;
  copy.paths = remembered.lookup.opened.paths;
  copy.refusals = remembered.lookup.opened.refusals;
  for (int fd : remembered.lookup.opened.fds) {
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
      const std::string why = std::strerror(errno);
      for (int handed : copy.fds) ::close(handed);
      Opened none;
      none.refusals = copy.refusals;
      none.refusals.push_back("the lock folders cannot be opened again (" + why + ")");
      return none;
    }
    copy.fds.push_back(duplicate);
  }
  return copy;
}

}  // namespace

Places places() {
  std::optional<Places> replaced;
  {
    std::lock_guard<std::mutex> hold(Kept::kept().guard);
    replaced = Kept::kept().replaced;
  }
  Places found;
  if (replaced) {
    found = *replaced;
  } else {
    found.systemRun = "/run";
    found.sharedTemp = "/tmp";
    found.home = homeOfEffectiveUser();
    found.userRuntime = "/run/user";
  }
  found.chosen = paths::withoutTrailingSlash(environment::pathValue("VELQOR_LOCK_DIR"));
  return found;
}

void replacePlaces(const Places& replacement) {
  std::lock_guard<std::mutex> hold(Kept::kept().guard);
  Kept::kept().replaced = replacement;
}

Opened::~Opened() {
  for (int fd : fds) ::close(fd);
}

Opened::Opened(Opened&& other) noexcept
    : fds(std::move(other.fds)), paths(std::move(other.paths)), refusals(std::move(other.refusals)) {
  other.fds.clear();
}

Opened openAll(const Places& places, uid_t user) {
  std::lock_guard<std::mutex> hold(Kept::kept().guard);
  std::optional<Remembered>& remembered = Kept::kept().remembered;
  if (!remembered || !stillHolds(*remembered, places, user)) {
    remembered.reset();  // its folders' descriptors close with it
    remembered.emplace(remember(places, user));
  }
  return handOut(*remembered);
}

}  // namespace platform::lock_folder
