/*
 * Rereads the trace file by its path on every question, so a test sees the lines the program has
 * appended since. waitFor polls count, which reads the whole file through lines, every 50 ms.
 */
#include "tests/manager/harness/TraceFile.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace gui_harness {

std::vector<std::string> TraceFile::lines() const {
  std::vector<std::string> out;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

size_t TraceFile::count(const std::string& text) const {
  size_t n = 0;
  for (const std::string& line : lines())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

bool TraceFile::waitFor(const std::string& text, int timeoutMs, size_t wanted) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (count(text) >= wanted) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The temporary stream truncates the file on construction and closes it at once.
void TraceFile::clear() const { std::ofstream(path_, std::ios::trunc); }

}  // namespace gui_harness
