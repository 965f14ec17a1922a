#include "manager/ui/FileDialogs.h"

#include <FL/Fl.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Window.H>

#include <cstdlib>
#include <string>

#include "manager/ui/KeyboardReturn.h"

namespace manager::ui {

const char* const kCertificateFilter =
    "Certificate Files (*.pfx;*.p12;*.crt;*.cer)\t*.{pfx,p12,crt,cer}\nAll Files (*.*)\t*";

namespace {

// FLTK's own chooser opens with its file list under the pointer, which may rest anywhere (in a
// corner, when the dialog is worked from the keyboard): it is put over the window it was opened
// from before it is first drawn.
struct ChooserPlacement {
  std::string title;
  Fl_Widget_Tracker over;

  static void place(void* self) {
    auto* placement = static_cast<ChooserPlacement*>(self);
    auto* over = static_cast<Fl_Window*>(placement->over.widget());
    if (!over || !over->shown()) {
      Fl::remove_check(place, self);
      return;
    }
    for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window)) {
      if (window == over || !window->label() || placement->title != window->label()) continue;
      window->position(over->x_root() + (over->w() - window->w()) / 2, over->y_root() + (over->h() - window->h()) / 2);
      Fl::remove_check(place, self);
      return;
    }
  }
};

std::optional<std::string> run(Fl_Native_File_Chooser::Type type, const std::string& title, const std::string& filter,
                               const std::string& suggestedName) {
  if (std::getenv("VELQOR_UI_PLAIN_CHOOSER")) Fl::option(Fl::OPTION_FNFC_USES_GTK, false);
  Fl_Native_File_Chooser chooser(type);
  chooser.title(title.c_str());
  chooser.filter(filter.c_str());
  if (!suggestedName.empty()) chooser.preset_file(suggestedName.c_str());
  if (type == Fl_Native_File_Chooser::BROWSE_SAVE_FILE) chooser.options(Fl_Native_File_Chooser::SAVEAS_CONFIRM);
  KeyboardReturn back;
  Fl_Window* over = Fl::focus() ? Fl::focus()->top_window() : Fl::modal();
  ChooserPlacement placement{title, Fl_Widget_Tracker(over)};
  if (over) Fl::add_check(ChooserPlacement::place, &placement);
  int shown = chooser.show();
  Fl::remove_check(ChooserPlacement::place, &placement);
  back.giveBack();
  if (shown != 0 || !chooser.filename() || !*chooser.filename()) return std::nullopt;
  return std::string(chooser.filename());
}

}  // namespace

std::optional<std::string> chooseFileToOpen(const std::string& title, const std::string& filter) {
  return run(Fl_Native_File_Chooser::BROWSE_FILE, title, filter, "");
}

std::optional<std::string> chooseFileToSave(const std::string& title, const std::string& filter,
                                            const std::string& suggestedName) {
  return run(Fl_Native_File_Chooser::BROWSE_SAVE_FILE, title, filter, suggestedName);
}

}  // namespace manager::ui
