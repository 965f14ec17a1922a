#pragma once
// The close and minimise buttons and the version label at the top right of a window drawn from a
// background picture that carries its title. They follow the window's scale like the title does,
// and the two buttons share one line.
#include <string>

class Fl_Box;
class Fl_Window;

namespace manager::ui {

class FLHoverButton;

struct TitleBar {
  FLHoverButton* close = nullptr;
  FLHoverButton* minimise = nullptr;
  Fl_Box* version = nullptr;
};

// Adds them to the current group (the window) of a window `windowW` pixels wide at `scale`; the
// label keeps its own copy of versionText.
TitleBar addTitleBar(int windowW, float scale, const std::string& versionText);

}  // namespace manager::ui
