#include "manager/ui/FileDialogs.h"

#include <FL/Fl.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Window.H>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "manager/ui/DesktopChooserWatch.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/KeyboardReturn.h"
#include "manager/ui/MessageDialogs.h"
#include "platform/ui_trace/UiTrace.h"

namespace manager::ui {

const char* const kCertificateFilter =
    "Certificate Files (*.pfx;*.p12;*.crt;*.cer)\t*.{pfx,p12,crt,cer}\nAll Files (*.*)\t*";

namespace {

// How often the program closed its choosers; a chooser or question open across a change was ended
// by the program. FLTK thread only.
unsigned dismissals = 0;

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
  // No SAVEAS_CONFIRM: FLTK's question would replace on Enter and the desktop's asks before the
  // default extension is added; the kit asks its own after either (chooseFileToSave).
  Fl_Native_File_Chooser chooser(type);
  chooser.title(title.c_str());
  chooser.filter(filter.c_str());
  if (!suggestedName.empty()) chooser.preset_file(suggestedName.c_str());
  KeyboardReturn back;
  Fl_Window* over = Fl::focus() ? Fl::focus()->top_window() : Fl::modal();
  ChooserPlacement placement{title, Fl_Widget_Tracker(over)};
  if (over) Fl::add_check(ChooserPlacement::place, &placement);
  unsigned dismissedBefore = dismissals;
  int shown = 0;
  {
    DesktopChooserWatch watch(title);
    shown = chooser.show();
  }
  Fl::remove_check(ChooserPlacement::place, &placement);
  back.giveBack();
  // FLTK's chooser hidden by the program gives what its name field holds as if OK was pressed.
  if (dismissals != dismissedBefore) return std::nullopt;
  if (shown != 0 || !chooser.filename() || !*chooser.filename()) return std::nullopt;
  return std::string(chooser.filename());
}

bool isFolder(const std::string& path) {
  struct stat status {};
  return (!path.empty() && path.back() == '/') || (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode));
}

// A name that exists (a link too, even one that leads nowhere), other than a folder, which no save
// writes.
bool nameTaken(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && !isFolder(path);
}

bool replaceConfirmed(const std::string& path) {
  std::string question = replaceFileQuestion(path);
  platform::ui_trace::message(kReplaceFileTitle, question);
  CustomConfirmDialog dialog(uiScale(), uiScale(), kReplaceFileTitle, question);
  // Yes destroys the file: a stray Enter, or a glance at the button drawn as the default, answers No.
  dialog.makeCancelTheDefault();
  return dialog.showModal() == 1;
}

}  // namespace

std::optional<std::string> chooseFileToOpen(const std::string& title, const std::string& filter) {
  return run(Fl_Native_File_Chooser::BROWSE_FILE, title, filter, "");
}

std::optional<std::string> chooseFileToSave(const std::string& title, const std::string& filter,
                                            const std::string& suggestedName, const std::string& defaultExtension) {
  unsigned dismissedBefore = dismissals;
  std::optional<std::string> path = run(Fl_Native_File_Chooser::BROWSE_SAVE_FILE, title, filter, suggestedName);
  if (!path) return std::nullopt;
  *path = withDefaultExtension(*path, defaultExtension);
  if (nameTaken(*path) && (!replaceConfirmed(*path) || dismissals != dismissedBefore)) return std::nullopt;
  return path;
}

std::string replaceFileQuestion(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1) + " already exists.\nDo you want to replace it?";
}

std::string withDefaultExtension(const std::string& path, const std::string& extension) {
  if (extension.empty() || isFolder(path)) return path;
  std::string name = path.substr(path.find_last_of('/') + 1);
  return name.find('.') == std::string::npos ? path + "." + extension : path;
}

void dismissFileChoosers() {
  ++dismissals;
  DesktopChooserWatch::cancelOpen();
}

}  // namespace manager::ui
