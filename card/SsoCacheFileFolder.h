#pragma once
// The folders of the single-sign-on cache, reached so that no link of anybody else's leads the
// cache (and its sweep of old files) into another folder: the local data folder is walked from "/"
// one part at a time, a link followed only where nobody but the user or root could have placed it
// (a link of the user or root, in a folder of the user or root that no one else may write), and
// the two folders below it, "Velqor" and "sso_cache", must be real folders of the user's own.
// Everything after the walk goes through the descriptors it opened, so a part renamed or replaced
// meanwhile cannot redirect it.
#include <string>

namespace ssocache {

// An open descriptor, closed with the object.
class OpenFd {
 public:
  OpenFd() = default;
  explicit OpenFd(int fd) : fd_(fd) {}
  ~OpenFd();
  OpenFd(OpenFd&& other) noexcept : fd_(other.release()) {}
  OpenFd& operator=(OpenFd&& other) noexcept;
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct CacheFolders {
  OpenFd velqor;  // <data folder>/Velqor: the user's own, writable by nobody else (a path descriptor)
  OpenFd cache;   // <data folder>/Velqor/sso_cache: the user's own and private, open for reading
};

// Opens both folders below `dataFolder` (an absolute path), creating what is missing (mode 0700)
// when `create`. A folder missing or refused (a refusal is logged) stays closed, and so does the
// cache folder below a "Velqor" that is.
CacheFolders openCacheFolders(const std::string& dataFolder, bool create);

}  // namespace ssocache
