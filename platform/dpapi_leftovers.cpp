// What earlier versions of the data protection left on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/dpapi.h"
#include "platform/paths.h"

namespace platform::dpapi {

void removeEarlierKeyFile() {
  const std::string base = platform::paths::localDataFolder();
  if (base.empty()) return;
  const std::string folder = base + "/Velqor";
  // Checked through the open folder, so that the file deleted is the one in the folder checked.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
    ::unlinkat(fd, "dpapi.key", 0);
  }
  ::close(fd);
}

}  // namespace platform::dpapi
