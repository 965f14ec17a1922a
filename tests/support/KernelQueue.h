#pragma once
// What the kernel shows of a lock file's queue: the requests waiting for it (the "->" lines of
// /proc/locks that name its device and inode). A test waits for a waiter to be in the queue,
// never for a time.
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace tests {

inline int waitingFor(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return -1;
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%lu ", ::major(file.st_dev), ::minor(file.st_dev),
                static_cast<unsigned long>(file.st_ino));
  std::ifstream locks("/proc/locks");
  int waiting = 0;
  for (std::string line; std::getline(locks, line);) {
    waiting += line.find("->") != std::string::npos && line.find(id) != std::string::npos;
  }
  return waiting;
}

// True once `count` requests wait for the file (false after 20 s: a waiter that never queued).
inline bool awaitWaiting(const std::string& path, int count) {
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitingFor(path) != count) {
    if (std::chrono::steady_clock::now() > giveUpAt) return false;
    ::poll(nullptr, 0, 1);
  }
  return true;
}

}  // namespace tests
