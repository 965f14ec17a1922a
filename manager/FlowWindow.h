#pragma once
// What a flow of the token-manager window needs of the window: its scale, its processing overlay
// and a token that lives exactly as long as the window. Workers hand their outcome back through the
// UI task queue; a task whose window has gone (the weak "alive" token expired) does nothing. A flow
// object lives exactly as long as that token (a member of the window), since the tasks reach it.
#include <functional>
#include <memory>
#include <string>

class Fl_Window;

struct FlowWindow {
  float scaleX = 1.0f;
  float scaleY = 1.0f;
  Fl_Window* window = nullptr;  // the token-manager window (parent of the overlays); may be null
  std::function<void(const std::string& text)> showProcessing;
  std::function<void()> hideProcessing;
  std::weak_ptr<void> alive;  // must be set: without it no report ever arrives

  void processing(const std::string& text) const {
    if (showProcessing) showProcessing(text);
  }
  void doneProcessing() const {
    if (hideProcessing) hideProcessing();
  }
  // Posts `task` to the UI task queue; it runs only while the window is alive.
  void post(std::function<void()> task) const;
};
