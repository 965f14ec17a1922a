#pragma once
// The program's icon in the notification area. Docked into the XEmbed system tray when the screen
// has one; otherwise a small borderless window that stays at the bottom right of the work area.
// Double-click runs "on double-click"; the right button opens a menu of "Open" (1001, only when
// "on open" is set), a separator and "Quit" (1002). Balloons appear as a toast window.
// FLTK thread only.
#include <functional>
#include <memory>
#include <string>

#include "platform/tray/MenuPlacement.h"

class Fl_Menu_Item;

namespace platform::tray {

class Toast;

class TrayIcon {
 public:
  using Action = std::function<void()>;
  static constexpr int kOpenCommand = 1001;
  static constexpr int kQuitCommand = 1002;

  TrayIcon();
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Builds the window and the icon with the tooltip; false when the display cannot be opened.
  bool create(const std::string& tooltip);
  void setOnDoubleClick(Action action) { onDoubleClick_ = std::move(action); }
  void setOnOpen(Action action) { onOpen_ = std::move(action); }
  void setOnQuit(Action action) { onQuit_ = std::move(action); }
  // Shows the icon (once): docked when a system tray runs, else as the fallback window.
  void add();
  void showBalloon(const std::string& title, const std::string& message);
  void remove();

  // What the menu and the mouse do, callable directly.
  void command(int id);
  void doubleClick();
  void popupMenu();

  bool added() const { return added_; }
  bool docked() const { return docked_; }

 private:
  struct Window;
  Rect menuPlace(const Fl_Menu_Item* items, int count) const;
  std::unique_ptr<Window> window_;
  std::unique_ptr<Toast> toast_;
  std::string tooltip_;
  Action onDoubleClick_;
  Action onOpen_;
  Action onQuit_;
  bool added_ = false;
  bool docked_ = false;
};

}  // namespace platform::tray
