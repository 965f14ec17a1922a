#pragma once
// The VELQOR_UI_TRACE file of a program under test, read while it grows.
#include <string>
#include <vector>

namespace gui_harness {

class TraceFile {
 public:
  explicit TraceFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  std::vector<std::string> lines() const;
  // Waits until a line holds `text` (at least `count` such lines); false after the time-out, a
  // safety bound far above what a sanitizer build on two busy cores needs.
  bool waitFor(const std::string& text, int timeoutMs = 120000, size_t count = 1) const;
  size_t count(const std::string& text) const;
  // Empties the file, for a test's next case (the program appends to it line by line).
  void clear() const;

 private:
  std::string path_;
};

}  // namespace gui_harness
