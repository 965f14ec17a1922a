#include "manager/ui/DesktopChooserWatch.h"

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <dlfcn.h>

namespace manager::ui {

namespace {

// GLib and GTK are not linked in: FLTK loads them into the process (for every library to see) when
// it opens the desktop's chooser, and their functions are found there.
struct GList {
  void* data;
  GList* next;
  GList* prev;
};
using SourceFunc = int (*)(void*);
using TimeoutAdd = unsigned (*)(unsigned, SourceFunc, void*);
using SourceRemove = int (*)(unsigned);
using ListToplevels = GList* (*)();
using ListFree = void (*)(GList*);
using WindowTitle = const char* (*)(void*);
using WidgetVisible = int (*)(void*);
using DialogResponse = void (*)(void*, int);
constexpr int kResponseCancel = -6;  // GTK_RESPONSE_CANCEL
constexpr int kKeepSource = 1;       // G_SOURCE_CONTINUE
// The chooser's loop blocks until GTK has an event, so the program's work is looked for on a timer
// (a look costs a poll of the program's descriptors); the device watcher itself looks once a second.
constexpr unsigned kServeEveryMs = 100;

template <class Function>
Function lookUp(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

DesktopChooserWatch* openWatch = nullptr;  // FLTK thread only
Fl_Window* modalBelow = nullptr;           // the modal window the chooser was opened over
Fl_Event_Dispatch outerDispatch = nullptr;

bool isUserInput(int event) {
  switch (event) {
    case FL_PUSH: case FL_RELEASE: case FL_DRAG: case FL_MOVE: case FL_ENTER: case FL_LEAVE:
    case FL_MOUSEWHEEL: case FL_KEYDOWN: case FL_KEYUP: case FL_SHORTCUT:
    case FL_DND_ENTER: case FL_DND_DRAG: case FL_DND_LEAVE: case FL_DND_RELEASE: case FL_PASTE:
      return true;
    default:
      return false;
  }
}

// The windows below the chooser take no input while it is open; a window the program's work opens
// meanwhile (a message) takes its own as ever.
int holdInputBelow(int event, Fl_Window* window) {
  if (isUserInput(event) && Fl::modal() == modalBelow) return 0;
  return outerDispatch ? outerDispatch(event, window) : Fl::handle_(event, window);
}

}  // namespace

DesktopChooserWatch::DesktopChooserWatch(const std::string& title) : title_(title) {
  if (openWatch || !Fl::option(Fl::OPTION_FNFC_USES_GTK)) return;
  auto timeoutAdd = lookUp<TimeoutAdd>("g_timeout_add");
  if (!timeoutAdd || !lookUp<DialogResponse>("gtk_dialog_response")) return;  // FLTK's own chooser opens
  modalBelow = Fl::modal();
  source_ = timeoutAdd(kServeEveryMs, serve, this);
  openWatch = this;
}

DesktopChooserWatch::~DesktopChooserWatch() {
  if (openWatch != this) return;
  openWatch = nullptr;
  if (auto sourceRemove = lookUp<SourceRemove>("g_source_remove")) sourceRemove(source_);
}

void DesktopChooserWatch::cancelOpen() {
  if (openWatch) openWatch->cancelling_ = true;
}

// Runs inside the chooser's loop: the program's due work first (which may ask for the cancel).
int DesktopChooserWatch::serve(void* self) {
  auto* watch = static_cast<DesktopChooserWatch*>(self);
  if (Fl::ready()) {
    outerDispatch = Fl::event_dispatch();
    Fl::event_dispatch(holdInputBelow);
    Fl::check();
    Fl::event_dispatch(outerDispatch);
  }
  if (watch->cancelling_) watch->cancelChooser();
  return kKeepSource;
}

void DesktopChooserWatch::cancelChooser() const {
  auto toplevels = lookUp<ListToplevels>("gtk_window_list_toplevels");
  auto listFree = lookUp<ListFree>("g_list_free");
  auto title = lookUp<WindowTitle>("gtk_window_get_title");
  auto visible = lookUp<WidgetVisible>("gtk_widget_get_visible");
  auto respond = lookUp<DialogResponse>("gtk_dialog_response");
  if (!toplevels || !listFree || !title || !visible || !respond) return;
  GList* windows = toplevels();
  for (GList* item = windows; item; item = item->next) {
    const char* name = title(item->data);
    if (name && title_ == name && visible(item->data)) respond(item->data, kResponseCancel);
  }
  listFree(windows);
}

}  // namespace manager::ui
