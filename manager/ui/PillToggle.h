#pragma once
// A two-segment pill switch. The owner sets the value; a click on the other segment only asks.
#include <FL/Fl_Widget.H>

#include <functional>
#include <string>

namespace manager::ui {

class FLPillToggle : public Fl_Widget {
 public:
  FLPillToggle(int x, int y, int w, int h, const char* leftLabel, const char* rightLabel, int fontSize);
  ~FLPillToggle() override;
  void draw() override;
  int handle(int event) override;
  void setCallback(std::function<void(int)> onChange) { onChange_ = std::move(onChange); }

  int value = -1;  // -1 none, 0 left, 1 right
  bool active = false;
  int hovered() const { return hovered_; }

 private:
  bool handleKey(int key);
  int segmentAt(int eventX) const { return eventX < x() + w() / 2 ? 0 : 1; }
  std::string left_, right_;
  int hovered_ = -1;
  int fontSize_;
  std::function<void(int)> onChange_;
};

}  // namespace manager::ui
