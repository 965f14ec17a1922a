#pragma once
// A program a window test starts: its own environment additions, output to a log file, stopped
// (SIGTERM, then SIGKILL) when the object goes, and killed by the kernel when the test process ends.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace gui_harness {

class ChildProgram {
 public:
  ChildProgram() = default;
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
             const std::string& logFile = "/dev/null");
  // The exit code once it ended within the time (-1 when it did not, or ended by a signal).
  int waitForExit(int timeoutMs);
  bool running();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace gui_harness
