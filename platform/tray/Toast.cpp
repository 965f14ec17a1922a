#include "platform/tray/Toast.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_Menu_.H>
#include <FL/Fl_Valuator.H>
#include <FL/Fl_Double_Window.H>
#include <FL/x.H>

#include <utility>
#include <vector>

#include "platform/tray/NoticePlace.h"
#include "platform/tray/ShellWindows.h"
#include "platform/tray/TraceColour.h"
#include "platform/tray/Utf8Cut.h"
#include "platform/ui_trace/UiTrace.h"

namespace platform::tray {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 78;
constexpr int kTitleMax = 63;
constexpr int kMessageMax = 255;
const char* const kClass = "VelqorToast";

}  // namespace

struct Toast::Window : Fl_Double_Window {
  Fl_Box title;
  Fl_Box message;
  Window()
      : Fl_Double_Window(kWidth, kHeight, "Velqor DSC"),
        title(10, 8, kWidth - 20, 22),
        message(10, 32, kWidth - 20, kHeight - 40) {
    end();
    clear_border();
    color(fl_rgb_color(0xF4, 0xF6, 0xFA));
    box(FL_BORDER_BOX);
    title.labelfont(FL_HELVETICA_BOLD);
    title.labelsize(14);
    title.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    message.labelsize(13);
    message.align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP | FL_ALIGN_CLIP);
    xclass(kClass);
    markShellWindow(this);
  }
  ~Window() override { unmarkShellWindow(this); }
};

Toast::Toast() = default;

Toast::~Toast() {
  Fl::remove_timeout(expire, this);
  if (keepingOnTop_) Fl::remove_system_handler(keepOnTop);
  keepingOnTop_ = false;
  delete window_;
}

void Toast::show(const std::string& title, const std::string& message) {
  title_ = cutUtf8(title, kTitleMax);
  message_ = cutUtf8(message, kMessageMax);
  if (!window_) window_ = new Window();
  window_->title.label(title_.c_str());
  window_->message.label(message_.c_str());
  place();
  bool wasShown = window_->shown();
  window_->show();
  window_->redraw();
  platform::ui_trace::toast(title_, message_);
  if (!wasShown) platform::ui_trace::windowShown(window_->label(), kClass, traceColour(window_->color()));
  Fl::remove_timeout(expire, this);
  Fl::add_timeout(kShowSeconds, expire, this);
  // Once, however the window was last hidden (a window hidden by others leaves the handler in).
  if (!keepingOnTop_) Fl::add_system_handler(keepOnTop, this);
  keepingOnTop_ = true;
}

namespace {

bool isControl(Fl_Widget* widget) {
  return dynamic_cast<Fl_Button*>(widget) || dynamic_cast<Fl_Input_*>(widget) || dynamic_cast<Fl_Menu_*>(widget) ||
         dynamic_cast<Fl_Valuator*>(widget);
}

// The screen boxes of the group's visible controls that can act.
void collectControls(Fl_Group& group, int rootX, int rootY, std::vector<Box>& controls) {
  for (int i = 0; i < group.children(); ++i) {
    Fl_Widget* child = group.child(i);
    if (!child->visible() || !child->active()) continue;
    if (isControl(child)) controls.push_back({rootX + child->x(), rootY + child->y(), child->w(), child->h()});
    else if (Fl_Group* inner = child->as_group(); inner && !child->as_window()) collectControls(*inner, rootX, rootY, controls);
  }
}

}  // namespace

// Clear of the program's windows where the work area allows, and never over a control of one: a
// notice over a dialog would hide its buttons for as long as it shows.
void Toast::place() {
  Box area;
  Fl::screen_work_area(area.x, area.y, area.w, area.h, 0);
  std::vector<ShownWindow> windows;
  for (Fl_Window* shown = Fl::first_window(); shown; shown = Fl::next_window(shown)) {
    if (shown == window_ || !shown->visible() || shown->override() || isShellWindow(shown)) continue;
    ShownWindow seen{{shown->x(), shown->y(), shown->w(), shown->h()}, {}};
    collectControls(*shown, shown->x(), shown->y(), seen.controls);
    windows.push_back(std::move(seen));
  }
  Box at = placeNotice(area, kWidth, kHeight, windows);
  if (at.x != window_->x() || at.y != window_->y()) window_->position(at.x, at.y);
}

// Nothing else keeps the notice up where no window manager runs: a program window mapped or raised
// after it (FLTK raises a window when one of its controls takes the keyboard) would cover it. So
// whenever another window of the program takes a new place in the stack, the notice goes back on
// top. Menus and tooltips (override-redirect) are left above it.
int Toast::keepOnTop(void* event, void* self) {
  auto* toast = static_cast<Toast*>(self);
  const XEvent& happened = *static_cast<const XEvent*>(event);
  if (!toast->window_ || !toast->window_->shown()) return 0;
  ::Window notice = fl_xid(toast->window_);
  bool restacked = (happened.type == MapNotify && happened.xmap.window != notice && !happened.xmap.override_redirect) ||
                   (happened.type == ConfigureNotify && happened.xconfigure.window != notice &&
                    !happened.xconfigure.override_redirect);
  if (!restacked) return 0;
  // A window mapped or moved while the notice shows: it moves clear of it if it can.
  toast->place();
  XRaiseWindow(fl_display, notice);
  return 0;  // FLTK handles the event as ever
}

void Toast::hide() {
  Fl::remove_timeout(expire, this);
  if (keepingOnTop_) Fl::remove_system_handler(keepOnTop);
  keepingOnTop_ = false;
  if (!window_ || !window_->shown()) return;
  window_->hide();
  platform::ui_trace::windowHidden(window_->label(), kClass);
}

bool Toast::shown() const { return window_ && window_->shown(); }

void Toast::expire(void* self) { static_cast<Toast*>(self)->hide(); }

}  // namespace platform::tray
