#pragma once
// A private Xvfb for a suite of tests that draw in this process, with FLTK's display opened on it.
// The server outlives FLTK's display connection, which stays open until the process exits.
#include <FL/x.H>

#include <cstdlib>
#include <string>

#include "tests/manager/harness/XvfbServer.h"

namespace gui_harness {

class InProcessDisplay {
 public:
  // False when Xvfb did not come up: the suite's tests then skip.
  static bool start(const std::string& geometry) {
    server() = new XvfbServer;
    if (!server()->start(geometry)) return false;
    setenv("DISPLAY", server()->display().c_str(), 1);
    fl_open_display();
    return true;
  }
  static void stop() {
    delete server();
    server() = nullptr;
  }
  static bool available() { return server() != nullptr && !server()->display().empty(); }
  static std::string display() { return server() ? server()->display() : std::string(); }

 private:
  static XvfbServer*& server() {
    static XvfbServer* running = nullptr;
    return running;
  }
};

}  // namespace gui_harness
