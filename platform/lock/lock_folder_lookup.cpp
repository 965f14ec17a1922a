#include "platform/lock/lock_folder_lookup.h"

#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "platform/lock/lock_folder_record.h"
#include "platform/paths.h"
#include "platform/lock/walked_folder.h"

namespace platform::lock_folder {
namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool sameSight(const Sighting& a, const Sighting& b) {
  return a.levelsUp == b.levelsUp && a.seen == b.seen && a.info.st_dev == b.info.st_dev &&
         a.info.st_ino == b.info.st_ino && a.info.st_uid == b.info.st_uid && a.info.st_mode == b.info.st_mode;
}

class Collected {
 public:
  explicit Collected(uid_t user) : user_(user) {}

  // Adds `path` when it is (or, making its last `makeable` names, can be made) a private folder
  // of the user; its descriptor, or -1. A place passed over is watched from then on (`watched`):
  // what it looked like is taken before it is tried, so that a change right after the try is not
  // missed.
  int add(const std::string& path, int makeable, bool watched = true, bool noted = true) {
    const Sighting before = watched ? sight(path) : Sighting();
    std::string problem;
    const int fd = walked_folder::openPrivate(path, user_, makeable, problem);
    if (fd < 0) {
      if (noted) lookup_.opened.refusals.push_back(problem);
      if (watched) lookup_.passedOver.push_back(before);
      return -1;
    }
    lookup_.opened.fds.push_back(fd);
    lookup_.opened.paths.push_back(path);
    lookup_.opened.meets.push_back(true);
    return fd;
  }

  // A place passed over before, tried again: when it gives a folder now, it is no longer watched;
  // when it does not, its refusal was noted the first time.
  int addAgain(const std::string& path, int makeable) {
    const int fd = add(path, makeable, false, false);
    if (fd >= 0) {
      auto& passed = lookup_.passedOver;
      passed.erase(std::remove_if(passed.begin(), passed.end(), [&path](const Sighting& s) { return s.path == path; }),
                   passed.end());
    }
    return fd;
  }

  // Each of the user's own folders named, as <name>.<suffix> under `temp`; how many are in the set.
  size_t addOwn(const std::string& temp, const std::string& name, const std::vector<std::string>& suffixes) {
    size_t added = 0;
    for (const std::string& suffix : suffixes) {
      const std::string folder = temp + "/" + name + "." + suffix;
      const std::vector<std::string>& taken = lookup_.opened.paths;
      if (std::find(taken.begin(), taken.end(), folder) != taken.end() || add(folder, 0, false) >= 0) ++added;
    }
    return added;
  }

  // The user's own folders beside the shared name, however many processes made one, found by
  // listing `temp`; their suffixes.
  std::vector<std::string> listOwn(const std::string& temp, const std::string& name) {
    std::vector<std::string> suffixes;
    for (const std::string& folder : paths::ownFoldersBeside(temp, name, user_)) {
      suffixes.push_back(folder.substr(folder.size() - kSuffixLength));
    }
    return suffixes;
  }

  // Adds the session's folder when it is there and private (its descriptor, or -1); when it is
  // not there, it is watched for. It goes at logout, so a process that meets others elsewhere may
  // let it drop out.
  int addWhenThere(const std::string& path) {
    const Sighting before = sight(path);
    if (before.levelsUp == 0) return addSession(path, 0);
    lookup_.passedOver.push_back(before);
    return -1;
  }
  // `quietly`: a refusal is neither noted nor watched (the place is watched already).
  int addSession(const std::string& path, int makeable = 1, bool quietly = false) {
    const int fd = add(path, makeable, !quietly, !quietly);
    if (fd >= 0) lookup_.opened.meets.back() = false;
    return fd;
  }

  void refuse(const std::string& problem) { lookup_.opened.refusals.push_back(problem); }
  void owe(const std::string& temp) { lookup_.owedIn = temp; }
  bool found() const { return lookup_.opened.found(); }
  uid_t user() const { return user_; }

  // Every process takes the locks in the same order: no two wait for each other's first one.
  Lookup inNameOrder() {
    Opened& opened = lookup_.opened;
    std::vector<size_t> order(opened.paths.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&opened](size_t a, size_t b) { return opened.paths[a] < opened.paths[b]; });
    Lookup sorted;
    for (size_t i : order) {
      sorted.opened.fds.push_back(opened.fds[i]);
      sorted.opened.paths.push_back(opened.paths[i]);
      sorted.opened.meets.push_back(opened.meets[i]);
    }
    opened.fds.clear();
    sorted.opened.refusals = std::move(opened.refusals);
    sorted.passedOver = std::move(lookup_.passedOver);
    sorted.owedIn = std::move(lookup_.owedIn);
    return sorted;
  }

  static constexpr size_t kSuffixLength = 6;

 private:
  uid_t user_;
  Lookup lookup_;
};

// One of the user's own beside the shared name, made in a /tmp the walk trusts (a folder made
// where it would then be refused would only be left behind): never removed here, as a folder one
// process locks in must stay among those any later one finds. Its suffix; empty when none was
// made. One that cannot be made now (a full /tmp) is owed: a later lock looks again once /tmp has
// room.
std::string makeOwnBeside(Collected& collected, const std::string& temp, const std::string& name) {
  std::string problem;
  if (!walked_folder::reachable(temp, collected.user(), problem)) {
    collected.refuse("no folder of the user's own is made: " + problem);
    return "";
  }
  std::string pattern = temp + "/" + name + ".XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    collected.refuse("no folder of the user's own can be made under " + temp + " (" + std::strerror(errno) + ")");
    collected.owe(temp);
    return "";
  }
  return pattern.substr(pattern.size() - Collected::kSuffixLength);
}

// The user's own folders beside the shared name (see lock_folder.h): read from the record of
// `recordIn` (the shared name's folder, else the home's, else the session's; -1 for none) when it
// is whole, else found by listing /tmp, after which the record is made whole. Without the shared name one of
// them is the lasting folder every later process meets (the home's may be emptied by a cache
// cleaner while a lock is held), so one is made when there is none; and the shared name is tried
// again afterwards: a process that made it meanwhile lists /tmp after making it and so finds
// these, or this process finds the shared name.
void addOwnFolders(Collected& collected, const std::string& temp, const std::string& name, int recordIn,
                   bool haveSharedName) {
  const bool fromRecord = recordIn >= 0 && record::settled(recordIn);
  std::vector<std::string> own = fromRecord ? record::suffixes(recordIn) : collected.listOwn(temp, name);
  size_t added = collected.addOwn(temp, name, own);
  if (!haveSharedName && added == 0) {
    const std::string made = makeOwnBeside(collected, temp, name);
    if (!made.empty() && fromRecord) {
      record::add(recordIn, made);
      added = collected.addOwn(temp, name, {made});
    } else if (!made.empty()) {
      // Racing makers each list after making theirs: a later one finds an earlier one's.
      own = collected.listOwn(temp, name);
      added = collected.addOwn(temp, name, own);
    }
  }
  if (recordIn >= 0 && !fromRecord) record::settle(recordIn, own);
  if (!haveSharedName && added > 0) collected.addAgain(temp + "/" + name, 1);
}

}  // namespace

Sighting sight(const std::string& path) {
  Sighting sighting;
  sighting.path = path;
  for (std::string at = path; !at.empty(); at = at == "/" ? "" : parentOf(at), ++sighting.levelsUp) {
    if (::lstat(at.c_str(), &sighting.info) == 0) {
      sighting.seen = true;
      return sighting;
    }
  }
  sighting.info = {};
  return sighting;
}

uid_t namedUser(uid_t user) {
  if (user != 0 || walked_folder::uidZeroIsTheMachinesRoot()) return user;
  // Each line of uid_map is "inside outside count", outside in the namespace above.
  FILE* map = std::fopen("/proc/self/uid_map", "re");
  if (map == nullptr) return user;
  unsigned long inside = 0, outside = 0, count = 0;
  uid_t named = user;
  while (std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3) {
    if (inside == 0 && count > 0) named = static_cast<uid_t>(outside);
  }
  std::fclose(map);
  return named;
}

bool roomToMakeIn(const std::string& folder) {
  struct statvfs room {};
  return ::statvfs(folder.c_str(), &room) == 0 && room.f_bavail > 0 && room.f_favail > 0;
}

bool worthAnotherLook(const Sighting& before, uid_t user) {
  const Sighting now = sight(before.path);
  if (sameSight(now, before) || !now.seen) return false;
  if (now.levelsUp == 0) return paths::privateFolderProblem(now.path, now.info, user).empty();
  return S_ISDIR(now.info.st_mode) && (now.info.st_uid == user || walked_folder::countsAsRoot(now.info.st_uid));
}

Lookup lookUp(const Places& places, uid_t user, bool withSession) {
  Collected collected(user);
  // A folder that only this user (or root) can name and that never goes stands alone.
  if (!places.chosen.empty() && collected.add(places.chosen, 1) >= 0) return collected.inNameOrder();
  const uid_t named = namedUser(user);
  if (named == 0 && !places.systemRun.empty() && collected.add(places.systemRun + "/velqor-locks", 1) >= 0) {
    return collected.inNameOrder();
  }
  const std::string name = "velqor-locks-" + std::to_string(named);
  const int shared = places.sharedTemp.empty() ? -1 : collected.add(places.sharedTemp + "/" + name, 1);
  // The cache folder is made as the desktop would make it (a missing home is not).
  const int home = places.home.empty() ? -1 : collected.add(places.home + "/.cache/velqor-locks", 2);
  // The session's folder goes at logout: it is used by every process that finds it, and made only
  // by a user with neither the shared name nor the home's folder (to keep the record of the own
  // folders in /tmp, which is then not listed at every first lock) or with no other folder at
  // all, so that one that locks there alone meets the others.
  const std::string session =
      places.userRuntime.empty() ? "" : places.userRuntime + "/" + std::to_string(named) + "/velqor-locks";
  int inSession = session.empty() ? -1 : collected.addWhenThere(session);
  if (inSession < 0 && (withSession || (shared < 0 && home < 0)) && !session.empty()) {
    inSession = collected.addSession(session, 1, true);
  }
  if (!places.sharedTemp.empty()) {
    const int recordIn = shared >= 0 ? shared : home >= 0 ? home : inSession;
    addOwnFolders(collected, places.sharedTemp, name, recordIn, shared >= 0);
  }
  if (!session.empty() && !collected.found()) collected.addSession(session);
  return collected.inNameOrder();
}

}  // namespace platform::lock_folder
