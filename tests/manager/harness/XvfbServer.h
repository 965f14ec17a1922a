#pragma once
// A private X server for one test: Xvfb picks a free display number itself (-displayfd), so tests
// running side by side never share or collide on a display; a number another server took over is
// not used.
#include <sys/types.h>

#include <string>

namespace gui_harness {

class XvfbServer {
 public:
  XvfbServer() = default;
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Starts the server (1280x800x24 by default); false when Xvfb is missing or does not come up.
  bool start(const std::string& geometry = "1280x800x24");
  void stop();
  // ":N" once started.
  const std::string& display() const { return display_; }

 private:
  bool startOnce(const std::string& geometry);

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace gui_harness
