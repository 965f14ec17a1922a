#include "manager/ui/TitleBar.h"

#include <FL/Fl_Box.H>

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
  bar.version = new Fl_Box(windowW - px(kVersionRight, scale), top, px(kVersionW, scale), size);
  bar.version->copy_label(versionText.c_str());
  bar.version->labelcolor(kVersionColour);
  bar.version->labelfont(FL_HELVETICA_BOLD);
  bar.version->labelsize(scaledFont(kTitleFontSize, scale));
  bar.version->align(FL_ALIGN_RIGHT | FL_ALIGN_INSIDE);
  return bar;
}

}  // namespace manager::ui
