#pragma once
// Real key presses (xdotool) into a window of this process on its private Xvfb, while the window
// runs modally. The keys are typed from the FLTK thread (a timeout inside the window's modal loop)
// once the server shows the window: xdotool is started only from there, never while another
// thread of this process may hold the allocator's lock that a forked child needs. All keys reach
// the server before FLTK handles the first, so keys after one that opens a nested dialog go to
// that dialog's focused control, as a user's quick typing would.
#include <gtest/gtest.h>
// X11 headers come after gtest: their macros (None, Bool) clash with its names.
#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include <functional>
#include <string>
#include <vector>

#include "tests/manager/harness/DesktopTools.h"
#include "tests/manager/harness/InProcessDisplay.h"

namespace gui_harness {

// "=text" types the text; anything else is one xdotool key name ("Return", "shift+Tab").
struct KeyDriver {
  Fl_Window* window;
  std::vector<std::string> keys;
  bool typed = false;
  bool gaveUp = false;  // the keys left the window open: the test closed it rather than hang

  // A bound, not a wait: a window that ignores its keys fails its case instead of hanging the test.
  static constexpr double kGiveUpSeconds = 30.0;
  static void giveUp(void* self) {
    auto* driver = static_cast<KeyDriver*>(self);
    driver->gaveUp = true;
    driver->window->hide();
  }

  static void drive(void* self) {
    auto* driver = static_cast<KeyDriver*>(self);
    XWindowAttributes attributes;
    if (!driver->window->shown() ||
        !XGetWindowAttributes(fl_display, fl_xid(driver->window), &attributes) || attributes.map_state != IsViewable) {
      Fl::repeat_timeout(0.02, drive, self);
      return;
    }
    std::string display = InProcessDisplay::display();
    runOn(display, {"xdotool", "windowfocus", "--sync", std::to_string(fl_xid(driver->window))});
    for (const std::string& key : driver->keys) {
      bool text = key.size() > 1 && key[0] == '=';
      runOn(display, text ? std::vector<std::string>{"xdotool", "type", "--delay", "30", key.substr(1)}
                          : std::vector<std::string>{"xdotool", "key", "--delay", "30", key});
    }
    driver->typed = true;  // the window handles the keys once this returns to its loop
    Fl::add_timeout(kGiveUpSeconds, giveUp, self);
  }
};

// Keys typed in stages: each stage waits (polled from whichever modal loop runs) until its fact holds,
// then gives the X input focus to its window when it names one, and types its keys. Nothing else
// moves the focus or the pointer between stages, as for a user without a window manager.
struct KeyStage {
  std::function<bool()> ready;
  std::vector<std::string> keys;
  std::function<Fl_Window*()> focus = nullptr;  // may be empty: the keys go wherever the keyboard is
};

inline bool mapped(Fl_Window* window) {
  XWindowAttributes attributes;
  return window && window->shown() && XGetWindowAttributes(fl_display, fl_xid(window), &attributes) &&
         attributes.map_state == IsViewable;
}

// The shown top-level window of this process with that title, else null.
inline Fl_Window* windowTitled(const std::string& title) {
  for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window))
    if (window->label() && title == window->label() && mapped(window)) return window;
  return nullptr;
}

// Whether the shown window of that title has its centre over the window below (their places on
// the screen as the server has them).
inline bool shownOver(const std::string& title, Fl_Window& below) {
  Fl_Window* above = windowTitled(title);
  auto place = [](Fl_Window& window, int& x, int& y) {
    ::Window child = 0;
    return XTranslateCoordinates(fl_display, fl_xid(&window), DefaultRootWindow(fl_display), 0, 0, &x, &y, &child);
  };
  int aboveX = 0, aboveY = 0, belowX = 0, belowY = 0;
  if (!above || !place(*above, aboveX, aboveY) || !place(below, belowX, belowY)) return false;
  int centreX = aboveX + above->w() / 2, centreY = aboveY + above->h() / 2;
  return centreX >= belowX && centreX < belowX + below.w() && centreY >= belowY && centreY < belowY + below.h();
}

struct StagedKeyDriver {
  Fl_Window* window;
  std::vector<KeyStage> stages;
  size_t next = 0;
  bool gaveUp = false;

  static void giveUp(void* self) {
    auto* driver = static_cast<StagedKeyDriver*>(self);
    driver->gaveUp = true;
    driver->window->hide();
  }

  static void drive(void* self) {
    auto* driver = static_cast<StagedKeyDriver*>(self);
    if (driver->next >= driver->stages.size()) return;
    const KeyStage& stage = driver->stages[driver->next];
    if (!mapped(driver->window) || (stage.ready && !stage.ready())) {
      Fl::repeat_timeout(0.02, drive, self);
      return;
    }
    std::string display = InProcessDisplay::display();
    if (stage.focus) {
      if (Fl_Window* target = stage.focus())
        runOn(display, {"xdotool", "windowfocus", "--sync", std::to_string(fl_xid(target))});
    }
    for (const std::string& key : stage.keys) {
      bool text = key.size() > 1 && key[0] == '=';
      runOn(display, text ? std::vector<std::string>{"xdotool", "type", "--delay", "30", key.substr(1)}
                          : std::vector<std::string>{"xdotool", "key", "--delay", "30", key});
    }
    if (++driver->next < driver->stages.size()) {
      Fl::repeat_timeout(0.02, drive, self);
      return;
    }
    Fl::add_timeout(KeyDriver::kGiveUpSeconds, giveUp, self);
  }
};

// Runs a window modally while the stages' keys are typed; the first stage may name the window
// itself as its focus. The pointer is put in the screen's corner first, away from every window,
// so that no key reaches a window only because the pointer is over it. Gives what `run` gave; a
// window the keys leave open (or a stage whose fact never comes) fails the calling test.
inline int runWithKeyStages(Fl_Window& window, const std::function<int()>& run, std::vector<KeyStage> stages) {
  runOn(InProcessDisplay::display(), {"xdotool", "mousemove", "0", "0"});
  StagedKeyDriver driver{&window, std::move(stages)};
  Fl::add_timeout(0.0, StagedKeyDriver::drive, &driver);
  Fl::add_timeout(KeyDriver::kGiveUpSeconds * 2, StagedKeyDriver::giveUp, &driver);
  int result = run();
  Fl::remove_timeout(StagedKeyDriver::drive, &driver);
  Fl::remove_timeout(StagedKeyDriver::giveUp, &driver);
  EXPECT_EQ(driver.next, driver.stages.size()) << "a stage's fact never came";
  EXPECT_FALSE(driver.gaveUp) << "the keys did not close the window";
  return result;
}

// Runs a window modally (`run` returns once it is closed) while the keys are typed into it; gives
// what `run` gave. A window the keys leave open fails the calling test.
inline int runWithKeys(Fl_Window& window, const std::function<int()>& run, const std::vector<std::string>& keys) {
  KeyDriver driver{&window, keys};
  Fl::add_timeout(0.0, KeyDriver::drive, &driver);
  int result = run();
  Fl::remove_timeout(KeyDriver::drive, &driver);
  Fl::remove_timeout(KeyDriver::giveUp, &driver);
  EXPECT_TRUE(driver.typed);
  EXPECT_FALSE(driver.gaveUp) << "the keys did not close the window";
  return result;
}

}  // namespace gui_harness
