// The Utils members that the token manager adds: the user's name, trimming and whole-file reads.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/Utils.h"

namespace {
// A file the program reads whole (a certificate, a PFX) is small; anything larger is refused rather
// than loaded into memory.
constexpr off_t kMaxReadFile = 1 << 20;
}  // namespace

std::string Utils::getUserName() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return "";
  return found->pw_name ? found->pw_name : "";
}

std::string& Utils::trim(std::string& text) {
  size_t first = text.find_first_not_of(whitespace());
  if (first == std::string::npos) {
    text.clear();
    return text;
  }
  size_t last = text.find_last_not_of(whitespace());
  text = text.substr(first, last - first + 1);
  return text;
}

std::vector<unsigned char> Utils::readFile(std::string path) {
  std::vector<unsigned char> content;
  // Non-blocking open: a named pipe (or a device) would otherwise hold the caller until a writer
  // comes; it is refused as not regular right after. Reads of a regular file never block anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return content;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxReadFile) {
    content.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::read(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != content.size()) content.clear();
  }
  ::close(fd);
  return content;
}
