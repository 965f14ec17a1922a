// What earlier versions of the data protection left on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dpapi.h"

namespace platform::dpapi {

void removeEarlierKeyFile(int velqorFolder) {
  struct stat info {};
  if (velqorFolder < 0 || ::fstat(velqorFolder, &info) != 0) return;
  if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
    ::unlinkat(velqorFolder, "dpapi.key", 0);
  }
}

}  // namespace platform::dpapi
