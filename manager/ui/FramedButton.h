#pragma once
// A plain button (FLTK's box and label) that shows the kit's focus frame instead of FLTK's dotted
// one, which lies on a rounded box's own outline and can hardly be seen: the device list's
// entries, the certificate viewer's Close.
#include <FL/Fl_Button.H>

namespace manager::ui {

class FLFramedButton : public Fl_Button {
 public:
  FLFramedButton(int x, int y, int w, int h, const char* label = nullptr);
  ~FLFramedButton() override;
  void draw() override;
  // How far inside the box the frame is drawn.
  static constexpr int kFrameInset = 2;
};

}  // namespace manager::ui
