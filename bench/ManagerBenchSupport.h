#pragma once
// What the token manager's benchmarks share: the emulator program's arguments for tokens on the
// virtual HID bus that trust the manager, with a control FIFO, and the small measuring helpers.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/manager/e2e/ManagerTokens.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

inline bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Waits for a token's entry on the virtual bus to appear or go.
inline void waitForBusEntry(const std::string& path, bool present) {
  while (exists(path) != present) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

inline long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The manager's issuer in `home`, the control FIFO, and one HID token of the model per serial, each
// with a user certificate for "User <serial>" (files written to `files`).
inline std::vector<std::string> managerTokenArguments(const std::string& home, const std::string& files,
                                                      const std::string& control,
                                                      const std::vector<std::string>& serials,
                                                      const std::string& model) {
  std::vector<std::string> arguments = manager_tests::managerIssuerArguments(home);
  arguments.insert(arguments.end(), {"--control", control});
  for (const std::string& serial : serials) {
    manager_tests::TokenFiles token = manager_tests::writeTokenFiles(files, "User " + serial);
    arguments.insert(arguments.end(), {"--token", manager_tests::hidTokenOptions(serial, model, token)});
  }
  return arguments;
}

}  // namespace bench
