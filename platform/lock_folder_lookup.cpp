#include "platform/lock_folder_lookup.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "platform/paths.h"
#include "platform/walked_folder.h"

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
  // of the user. A place passed over is watched from then on (`watched`): what it looked like is
  // taken before it is tried, so that a change right after the try is not missed.
  bool add(const std::string& path, int makeable, bool watched = true) {
    const Sighting before = watched ? sight(path) : Sighting();
    std::string problem;
    const int fd = walked_folder::openPrivate(path, user_, makeable, problem);
    if (fd < 0) {
      lookup_.opened.refusals.push_back(problem);
      if (watched) lookup_.passedOver.push_back(before);
      return false;
    }
    lookup_.opened.fds.push_back(fd);
    lookup_.opened.paths.push_back(path);
    return true;
  }

  // The user's own folders beside the shared name, however many processes made one; how many.
  size_t addOwnBeside(const std::string& temp, const std::string& name) {
    size_t added = 0;
    for (const std::string& folder : paths::ownFoldersBeside(temp, name, user_)) {
      const std::vector<std::string>& taken = lookup_.opened.paths;
      if (std::find(taken.begin(), taken.end(), folder) != taken.end()) {
        ++added;
      } else if (add(folder, 0, false)) {
        ++added;
      }
    }
    return added;
  }

  // Adds the folder when it is there and private; when it is not there, it is watched for.
  void addWhenThere(const std::string& path) {
    const Sighting before = sight(path);
    if (before.levelsUp == 0) {
      add(path, 0);
    } else {
      lookup_.passedOver.push_back(before);
    }
  }

  void refuse(const std::string& problem) { lookup_.opened.refusals.push_back(problem); }
  void owe(const std::string& name) { lookup_.owedBeside = name; }
  bool found() const { return lookup_.opened.found(); }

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
    }
    opened.fds.clear();
    sorted.opened.refusals = std::move(opened.refusals);
    sorted.passedOver = std::move(lookup_.passedOver);
    sorted.owedBeside = std::move(lookup_.owedBeside);
    return sorted;
  }

 private:
  uid_t user_;
  Lookup lookup_;
};

// One of the user's own beside the shared name: never removed here, as a folder one process
// locks in must stay among those any later one finds. Racing makers each list /tmp after making
// theirs, so a later one finds an earlier one's. One that cannot be made now (a full /tmp) is owed:
// it is tried again at every lock until it is made, and /tmp then listed again.
void makeOwnBeside(Collected& collected, const std::string& temp, const std::string& name) {
  if (!ownFolderMade(temp + "/" + name)) {
    collected.refuse("no folder of the user's own can be made under " + temp + " (" + std::strerror(errno) + ")");
    collected.owe(temp + "/" + name);
    return;
  }
  collected.addOwnBeside(temp, name);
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

bool ownFolderMade(const std::string& name) {
  std::string pattern = name + ".XXXXXX";
  return ::mkdtemp(&pattern[0]) != nullptr;
}

bool worthAnotherLook(const Sighting& before, uid_t user) {
  const Sighting now = sight(before.path);
  if (sameSight(now, before) || !now.seen) return false;
  if (now.levelsUp == 0) return paths::privateFolderProblem(now.path, now.info, user).empty();
  return S_ISDIR(now.info.st_mode) && (now.info.st_uid == user || walked_folder::countsAsRoot(now.info.st_uid));
}

Lookup lookUp(const Places& places, uid_t user) {
  Collected collected(user);
  // A folder that only this user (or root) can name and that never goes stands alone.
  if (!places.chosen.empty() && collected.add(places.chosen, 1)) return collected.inNameOrder();
  if (user == 0 && !places.systemRun.empty() && collected.add(places.systemRun + "/velqor-locks", 1)) {
    return collected.inNameOrder();
  }
  const std::string name = "velqor-locks-" + std::to_string(user);
  const bool haveSharedName = !places.sharedTemp.empty() && collected.add(places.sharedTemp + "/" + name, 1);
  // The cache folder is made as the desktop would make it (a missing home is not).
  const bool haveHome = !places.home.empty() && collected.add(places.home + "/.cache/velqor-locks", 2);
  // /tmp, whose size any local user decides, is listed only when one of the two lasting folders
  // every process of the user has is missing. Without the shared name, the user's own folders
  // beside it are the second lasting folder: removing the home's one (a cache cleaner) while a
  // lock is held must leave a folder every process of the user still meets in.
  if (!places.sharedTemp.empty() && !(haveSharedName && haveHome)) {
    if (collected.addOwnBeside(places.sharedTemp, name) == 0 && !haveSharedName) {
      makeOwnBeside(collected, places.sharedTemp, name);
    }
  }
  // The session's folder goes at logout: it is made only by a user with no lasting folder at all,
  // and used by every process that finds it, so that one that locks there alone meets the others.
  if (!places.userRuntime.empty()) {
    const std::string session = places.userRuntime + "/" + std::to_string(user) + "/velqor-locks";
    if (collected.found()) {
      collected.addWhenThere(session);
    } else {
      collected.add(session, 1);
    }
  }
  return collected.inNameOrder();
}

}  // namespace platform::lock_folder
