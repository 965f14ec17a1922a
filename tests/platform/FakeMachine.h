#pragma once
// A stand-in for the machine's lock places: run, tmp, home and run/user folders under one
// temporary folder, for the tests of where a user's locks go.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/lock/lock_folder.h"
#include "tests/support/TempFolder.h"

namespace tests {

struct FakeMachine {
  TempFolder root;
  platform::lock_folder::Places places;
  uid_t user = ::geteuid();

  FakeMachine() {
    for (const char* name : {"/run", "/tmp", "/home", "/run/user"}) ::mkdir((root.path() + name).c_str(), 0755);
    ::chmod((root.path() + "/tmp").c_str(), 01777);
    ::chmod(root.path().c_str(), 0755);
    places.systemRun = root.path() + "/run";
    places.sharedTemp = root.path() + "/tmp";
    places.home = root.path() + "/home";
    places.userRuntime = root.path() + "/run/user";
  }
  // Root acts as a user of the test's own; anyone else as themselves. The home is theirs.
  void actAs(uid_t who) {
    user = who;
    (void)!::chown(places.home.c_str(), user, user);
  }
  std::string id() const { return std::to_string(user); }
  std::string sharedName() const { return places.sharedTemp + "/velqor-locks-" + id(); }
  std::string inHome() const { return places.home + "/.cache/velqor-locks"; }
  std::string inSession() const { return places.userRuntime + "/" + id() + "/velqor-locks"; }
  void startSession() const {
    const std::string session = places.userRuntime + "/" + id();
    ::mkdir(session.c_str(), 0700);
    (void)!::chown(session.c_str(), user, user);
  }
  // The user's ~/.cache is a link (of theirs) to a folder open to everyone in another user's
  // folder, who can rename what is made there (needs root to give the folders away).
  std::string cacheLinkedIntoAnotherUsersFolder() const {
    const std::string theirs = root.path() + "/other", cache = theirs + "/cache";
    ::mkdir(theirs.c_str(), 0755);
    ::mkdir(cache.c_str(), 0777);
    ::chmod(cache.c_str(), 0777);
    for (const std::string& folder : {theirs, cache}) (void)!::chown(folder.c_str(), 65534, 65534);
    const std::string link = places.home + "/.cache";
    (void)!::symlink(cache.c_str(), link.c_str());
    (void)!::lchown(link.c_str(), user, user);
    return cache;
  }
};

// Another local user makes `folder` first, open to everyone (needs root to give it away).
inline void takenByAnotherUser(const std::string& folder) {
  ::mkdir(folder.c_str(), 0777);
  ::chmod(folder.c_str(), 0777);
  (void)!::chown(folder.c_str(), 65534, 65534);
}

}  // namespace tests
