#pragma once
// A user of the test's own whose lock folder name in /tmp another user made first, as any local
// user can: /tmp/velqor-locks-<uid>, owned by nobody and open to everyone. The user id is one no
// account has, different in every test process, so that runs beside each other do not meet. Needs
// root; the folders of that name (and the user's own ones beside it) go when the object does.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tests {

class TakenLockFolder {
 public:
  static constexpr uid_t kOtherUser = 65534;

  TakenLockFolder() : user_(static_cast<uid_t>(300000 + ::getpid() % 200000)) {
    removeAll();
    ::mkdir(takenPath().c_str(), 0700);
    ok_ = ::chown(takenPath().c_str(), kOtherUser, kOtherUser) == 0 && ::chmod(takenPath().c_str(), 0777) == 0;
  }
  ~TakenLockFolder() { removeAll(); }
  TakenLockFolder(const TakenLockFolder&) = delete;
  TakenLockFolder& operator=(const TakenLockFolder&) = delete;

  bool ok() const { return ok_; }
  uid_t user() const { return user_; }
  std::string takenPath() const { return "/tmp/velqor-locks-" + std::to_string(user_); }

  // In a forked child: becomes the user (no groups); false when that failed.
  bool becomeUser() const { return ::setgroups(0, nullptr) == 0 && ::setgid(user_) == 0 && ::setuid(user_) == 0; }

  // Gives a folder to the user, so that processes of theirs can write in it.
  bool give(const std::string& folder) const { return ::chown(folder.c_str(), user_, user_) == 0; }

 private:
  void removeAll() const {
    const std::string prefix = "velqor-locks-" + std::to_string(user_);
    DIR* tmp = ::opendir("/tmp");
    if (tmp == nullptr) return;
    while (dirent* entry = ::readdir(tmp)) {
      const std::string name = entry->d_name;
      if (name == prefix || name.rfind(prefix + ".", 0) == 0) {
        std::error_code ignored;
        std::filesystem::remove_all("/tmp/" + name, ignored);
      }
    }
    ::closedir(tmp);
  }

  uid_t user_;
  bool ok_ = false;
};

}  // namespace tests
