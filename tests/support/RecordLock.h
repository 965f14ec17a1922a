// A record lock of the kernel's (fcntl) on bytes of a file, such as any process that may write a
// lock file can place beside the named lock's own.
#pragma once

#include <fcntl.h>

namespace tests {

// Write-locks `length` bytes of the file open as `fd` from `start` (0: to the end of any file),
// without waiting; false when it cannot.
inline bool lockBytes(int fd, off_t start, off_t length) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return fd >= 0 && ::fcntl(fd, F_SETLK, &range) == 0;
}

}  // namespace tests
