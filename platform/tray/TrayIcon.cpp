#include "platform/tray/TrayIcon.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/tray/ShellWindows.h"
#include "platform/tray/TraceColour.h"
#include "platform/tray/SystemTrayDock.h"
#include "platform/tray/Toast.h"
#include "platform/tray/TrayGlyph.h"
#include "platform/ui_trace/UiTrace.h"

namespace platform::tray {
namespace {

constexpr int kIconSize = 24;
const char* const kTrayClass = "VelqorTrayWindow";
const char* const kTrayTitle = "Velqor Tray";

std::mutex& shellGuard() {
  static std::mutex guard;
  return guard;
}
std::set<const Fl_Window*>& shellWindows() {
  static std::set<const Fl_Window*> windows;
  return windows;
}

}  // namespace

bool isShellWindow(const Fl_Window* window) {
  std::lock_guard<std::mutex> hold(shellGuard());
  return shellWindows().count(window) != 0;
}
void markShellWindow(const Fl_Window* window) {
  std::lock_guard<std::mutex> hold(shellGuard());
  shellWindows().insert(window);
}
void unmarkShellWindow(const Fl_Window* window) {
  std::lock_guard<std::mutex> hold(shellGuard());
  shellWindows().erase(window);
}

struct TrayIcon::Window : Fl_Double_Window {
  TrayIcon& owner;
  std::unique_ptr<Fl_RGB_Image> glyph;
  Window(TrayIcon& icon, const char* tooltip)
      : Fl_Double_Window(kIconSize, kIconSize, kTrayTitle), owner(icon), glyph(makeTrayGlyph(kIconSize)) {
    end();
    clear_border();
    color(fl_rgb_color(0x30, 0x30, 0x38));
    xclass(kTrayClass);
    this->tooltip(tooltip);
    // Escape, or a window manager's close, would hide the icon with FLTK's default callback: the
    // program would go on running with no way left to reach it. The icon goes only with remove().
    callback([](Fl_Widget*, void*) {});
    markShellWindow(this);
  }
  ~Window() override { unmarkShellWindow(this); }

  void draw() override {
    fl_rectf(0, 0, w(), h(), color());
    if (glyph) {
      Fl_Image* fitted = glyph->w() == w() && glyph->h() == h() ? nullptr : glyph->copy(w(), h());
      (fitted ? fitted : glyph.get())->draw(0, 0);
      delete fitted;
    }
  }

  int handle(int event) override {
    switch (event) {
      case FL_PUSH:
        if (Fl::event_button() == FL_LEFT_MOUSE && Fl::event_clicks()) {
          Fl::event_clicks(0);
          owner.doubleClick();
        }
        return 1;
      case FL_RELEASE:
        if (Fl::event_button() == FL_RIGHT_MOUSE) owner.popupMenu();
        return 1;
      default:
        return Fl_Double_Window::handle(event);
    }
  }
};

TrayIcon::TrayIcon() = default;

TrayIcon::~TrayIcon() { remove(); }

bool TrayIcon::create(const std::string& tooltip) {
  tooltip_ = tooltip;
  fl_open_display();
  if (!fl_display) return false;
  window_ = std::make_unique<Window>(*this, tooltip_.c_str());
  toast_ = std::make_unique<Toast>();
  return true;
}

void TrayIcon::add() {
  if (added_ || !window_) return;
  added_ = true;
  int x = 0, y = 0, w = 0, h = 0;
  Fl::screen_work_area(x, y, w, h, 0);
  window_->position(x + w - kIconSize - 4, y + h - kIconSize - 4);
  // A system tray sizes its icons from the size hints: ask for the icon's own size.
  window_->size_range(kIconSize, kIconSize, kIconSize, kIconSize);
  window_->show();
  docked_ = requestDock(fl_display, fl_screen, fl_xid(window_.get()));
  platform::ui_trace::windowShown(kTrayTitle, kTrayClass, traceColour(window_->color()));
  platform::ui_trace::event("tray", docked_ ? "docked" : "fallback window");
}

void TrayIcon::showBalloon(const std::string& title, const std::string& message) {
  if (toast_) toast_->show(title, message);
}

void TrayIcon::remove() {
  if (toast_) toast_->hide();
  if (window_ && added_) {
    window_->hide();
    platform::ui_trace::windowHidden(kTrayTitle, kTrayClass);
  }
  added_ = false;
  toast_.reset();
  window_.reset();
}

void TrayIcon::command(int id) {
  if (id == kOpenCommand && onOpen_) onOpen_();
  if (id == kQuitCommand && onQuit_) onQuit_();
}

void TrayIcon::doubleClick() {
  platform::ui_trace::event("tray", "double-click");
  if (onDoubleClick_) onDoubleClick_();
}

// The menu's rectangle on the screen: FLTK draws each item one label high plus its leading, inside
// a raised frame; the estimate errs on the large side, which only lifts the menu a little.
Rect TrayIcon::menuPlace(const Fl_Menu_Item* items, int count) const {
  int width = 0, height = 0;
  for (int i = 0; i < count; ++i) {
    int itemHeight = 0;
    width = std::max(width, items[i].measure(&itemHeight, nullptr));
    height += itemHeight + 4;
  }
  int frame = 2 * Fl::box_dh(FL_UP_BOX) + 4;
  int x = 0, y = 0, w = 0, h = 0;
  Fl::screen_work_area(x, y, w, h, Fl::event_x_root(), Fl::event_y_root());
  return placeMenu(Fl::event_x_root(), Fl::event_y_root(), width + 2 * frame + 16, height + frame, Rect{x, y, w, h});
}

void TrayIcon::popupMenu() {
  // Value-initialised items: the fields not set here stay zero, as FLTK's table form expects.
  Fl_Menu_Item items[4] = {};
  int count = 0;
  if (onOpen_) {
    items[count].text = "Open";
    items[count].user_data_ = reinterpret_cast<void*>(static_cast<intptr_t>(kOpenCommand));
    items[count++].flags = FL_MENU_DIVIDER;
  }
  items[count].text = "Quit";
  items[count++].user_data_ = reinterpret_cast<void*>(static_cast<intptr_t>(kQuitCommand));
  platform::ui_trace::event("menu", onOpen_ ? "Open|-|Quit" : "Quit");
  Rect menu = menuPlace(items, count);
  platform::ui_trace::event("menu-at", std::to_string(menu.x) + " " + std::to_string(menu.y) + " " +
                                           std::to_string(menu.w) + " " + std::to_string(menu.h));
  // FLTK takes the corner relative to the window of the click.
  const Fl_Menu_Item* chosen = items[0].popup(menu.x - (Fl::event_x_root() - Fl::event_x()),
                                              menu.y - (Fl::event_y_root() - Fl::event_y()));
  if (!chosen) return;
  platform::ui_trace::event("menu-chosen", chosen->label());
  command(static_cast<int>(reinterpret_cast<intptr_t>(chosen->user_data())));
}

}  // namespace platform::tray
