#pragma once
// A rounded, shadowed action button that fills with its hover colour under the pointer.
#include <FL/Fl_Button.H>

namespace manager::ui {

class FLActionBox : public Fl_Button {
 public:
  FLActionBox(int x, int y, int w, int h, const char* label, Fl_Color fill, Fl_Color hoverFill, Fl_Color labelColour,
              int fontSize);
  ~FLActionBox() override;
  void draw() override;
  int handle(int event) override;
  bool hovered() const { return hovered_; }

 private:
  Fl_Color fill_, hoverFill_, labelColour_, hoverLabelColour_ = FL_WHITE;
  bool hovered_ = false;
  int fontSize_;
};

}  // namespace manager::ui
