// A signing process stopped (SIGSTOP, as Ctrl-Z or a debugger stops it) where the benchmark wants
// it: holding the shared lock, or waiting for it, as the kernel's list of locks shows.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace bench {

// The shared lock's file in the benchmark's lock folder (empty until a process made it).
inline std::string lockFile() {
  const char* folder = std::getenv("VELQOR_LOCK_DIR");
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == "Global_Velqor_SharedDLL_Critical_Lock") return it->path().string();
  }
  return {};
}

enum class Place { Holding, Waiting };

// Whether the kernel shows `pid` holding the file (or waiting for it) now.
inline bool isAt(const std::string& file, pid_t pid, Place place) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return false;
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%lu ", ::major(status.st_dev), ::minor(status.st_dev),
                static_cast<unsigned long>(status.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(id) == std::string::npos) continue;
    const bool waiting = line.find("->") != std::string::npos;
    if (waiting != (place == Place::Waiting)) continue;
    // "1: POSIX  ADVISORY  WRITE 4711 fe:00:10953049 0 0": the lock itself is the first byte (the
    // other bytes' locks mark processes waiting).
    const size_t kind = line.find("POSIX");
    if (kind == std::string::npos) continue;
    std::istringstream fields(line.substr(kind));
    std::string posix, advisory, mode, device, start;
    long holder = 0;
    fields >> posix >> advisory >> mode >> holder >> device >> start;
    if (holder == pid && start == "0") return true;
  }
  return false;
}

// Stops `pid` at the place asked (tries for 20 s); false when it never was there.
inline bool stopAt(pid_t pid, Place place) {
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < giveUpAt) {
    const std::string file = lockFile();
    if (file.empty() || !isAt(file, pid, place)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    ::kill(pid, SIGSTOP);
    int status = 0;
    ::waitpid(pid, &status, WUNTRACED);
    // Held still (a holder), or not taken meanwhile (a waiter leaves the kernel's queue as it stops).
    if (place == Place::Holding ? isAt(file, pid, Place::Holding) : !isAt(file, pid, Place::Holding)) return true;
    ::kill(pid, SIGCONT);
  }
  return false;
}

}  // namespace bench
