#include "manager/ui/TitleBar.h"

#include <FL/Fl_Box.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>

#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/HoverButtons.h"

namespace manager::ui {
namespace {

// Design units at scale 1: the buttons' line and the label's box, right to left.
constexpr int kTop = 20;
constexpr int kButtonSize = 30;
constexpr int kCloseRight = 45;
constexpr int kMinimiseRight = 85;
constexpr int kVersionRight = 195;
constexpr int kVersionW = 80;
// The title in the background picture is drawn at this size.
constexpr int kTitleFontSize = 24;
constexpr Fl_Color kVersionColour = 0x00A65100;

}  // namespace

TitleBar addTitleBar(int windowW, float scale, const std::string& versionText) {
  TitleBar bar;
  int top = px(kTop, scale), size = px(kButtonSize, scale);
  bar.close = new FLHoverButton(windowW - px(kCloseRight, scale), top, size, size, "close.png");
  bar.minimise = new FLHoverButton(windowW - px(kMinimiseRight, scale), top, size, size, "minimize.png");
  // A version text wider than the design's box grows it to the left: its right edge stays.
  int fontSize = scaledFont(kTitleFontSize, scale);
  int versionW = px(kVersionW, scale);
  if (fl_display) {  // measured where there is a display to measure with
    fl_font(FL_HELVETICA_BOLD, fontSize);
    versionW = std::max(versionW, static_cast<int>(fl_width(versionText.c_str())) + 8);
  }
  int versionRight = windowW - px(kVersionRight, scale) + px(kVersionW, scale);
  bar.version = new Fl_Box(versionRight - versionW, top, versionW, size);
  bar.version->copy_label(versionText.c_str());
  bar.version->labelcolor(kVersionColour);
  bar.version->labelfont(FL_HELVETICA_BOLD);
  bar.version->labelsize(fontSize);
  bar.version->align(FL_ALIGN_RIGHT | FL_ALIGN_INSIDE);
  return bar;
}

}  // namespace manager::ui
