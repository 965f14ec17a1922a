// The print dialog worked with real keys (xdotool) on a private Xvfb, no window manager, the
// pointer in the screen's corner: Tab and shift+Tab visit and mark each control in reading order,
// typing and Space act on the marked one, the dialog and its file chooser open over the window
// below, and the page reaches the chosen file or printer as PostScript.
#include <gtest/gtest.h>
// X11 headers come after gtest: their macros (None, Bool) clash with its names.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/x.H>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "manager/PrintService.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/FormControls.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PrintDialog.h"
#include "tests/manager/harness/DesktopTools.h"
#include "tests/manager/harness/FltkPump.h"
#include "tests/manager/harness/KeyTyping.h"
#include "tests/manager/ui_gui/GuiDisplayEnvironment.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

using namespace manager::ui;
using gui_harness::KeyStage;

VELQOR_GUI_DISPLAY_ENVIRONMENT();

namespace {

constexpr const char* kDialogTitle = "Velqor PrintDialog";

using Pixels = std::vector<unsigned long>;

// The control's pixels as the server shows them, once every drawing has reached it.
Pixels pixelsOf(Fl_Window& window, Fl_Widget& control) {
  Fl::flush();
  XSync(fl_display, False);
  Pixels pixels;
  XImage* image =
      XGetImage(fl_display, fl_xid(&window), control.x(), control.y(), control.w(), control.h(), AllPlanes, ZPixmap);
  if (!image) return pixels;
  for (int y = 0; y < control.h(); ++y)
    for (int x = 0; x < control.w(); ++x) pixels.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
  XDestroyImage(image);
  return pixels;
}

size_t focusGreenIn(const Pixels& pixels) {
  size_t count = 0;
  for (unsigned long pixel : pixels) count += pixel == (kFocusFrameColour >> 8);
  return count;
}

std::string nameOf(Fl_Widget* control) {
  if (!control) return "nothing";
  if (auto* picture = dynamic_cast<FLHoverButton*>(control)) return picture->imageName();
  if (control->label()) return control->label();
  return "a control at " + std::to_string(control->x()) + "," + std::to_string(control->y());
}

// A stand-in for the token-manager window, away from the screen's corner.
struct WindowBelow {
  Fl_Double_Window window{320, 240, 800, 520, "Velqor Token Manager"};
  WindowBelow() {
    window.end();
    window.show();
    gui_harness::pumpUntil([this] { return gui_harness::mapped(&window); }, 10);
    window.wait_for_expose();
  }
  ~WindowBelow() { window.hide(); }
};

// A bound, not a wait: when the keys leave a window opened inside the flow open (the dialog or the
// chooser), it is closed so the case fails instead of hanging the test.
struct ModalBound {
  static constexpr double kSeconds = 45.0;
  bool closed = false;
  static void close(void* self) {
    if (Fl_Window* open = Fl::modal()) {
      static_cast<ModalBound*>(self)->closed = true;
      open->hide();
    }
    Fl::repeat_timeout(0.5, close, self);
  }
  ModalBound() { Fl::add_timeout(kSeconds, close, this); }
  ~ModalBound() { Fl::remove_timeout(close, this); }
};

class PrintDialogTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!gui_harness::InProcessDisplay::available()) GTEST_SKIP() << "Xvfb not available";
    const char* dir = std::getenv("VELQOR_MANAGER_IMAGES");
    setImagesFolder(dir ? dir : "manager/images");
    ::setenv("VELQOR_UI_PLAIN_CHOOSER", "1", 1);
  }
};

// The X input focus stays on the window below, as it does without a window manager once its print
// button was pressed. One press of the key per stage; each stage waits until the keyboard has moved on and the dialog
// is drawn, and notes where it is and how every control looks.
struct Walk {
  std::vector<Fl_Widget*> focused;
  std::vector<std::map<Fl_Widget*, Pixels>> looks;
};

Walk walkWith(PrintDialog& dialog, Fl_Window& below, const std::vector<Fl_Widget*>& controls, const std::string& key,
              size_t presses) {
  Walk walk;
  auto settled = [&dialog, &controls, &walk] {
    Fl_Widget* now = Fl::focus();
    if (!gui_harness::mapped(&dialog) || dialog.damage()) return false;
    if (!walk.focused.empty() && now == walk.focused.back()) return false;
    walk.focused.push_back(now);
    std::map<Fl_Widget*, Pixels> looks;
    for (Fl_Widget* control : controls) looks[control] = pixelsOf(dialog, *control);
    walk.looks.push_back(std::move(looks));
    return true;
  };
  std::vector<KeyStage> stages;
  for (size_t i = 0; i < presses; ++i)
    stages.push_back({settled, {key}, i == 0 ? [&below] { return &below; } : std::function<Fl_Window*()>()});
  stages.push_back({settled, {"Escape"}});
  EXPECT_EQ(gui_harness::runWithKeyStages(dialog, [&] { return dialog.showModal(); }, stages), 0);
  return walk;
}

// Tab visits each control once in reading order (a group of round choices once), round to where
// it started, and shift+Tab the exact reverse; the control with the keyboard, and only it, shows a mark: the kit's green frame
// or ring (a white frame over a green picture button), drawn over its look without the keyboard.
TEST_F(PrintDialogTest, TabAndShiftTabVisitAndMarkEachControl) {
  struct Case {
    const char* key;
    bool backwards;
    float scale;
  } cases[] = {{"Tab", false, 1.0f}, {"shift+Tab", true, 1.0f}, {"Tab", false, 0.864f}, {"shift+Tab", true, 0.864f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.scale));
    PrintDialog dialog(c.scale, c.scale, {"Office"}, "");
    std::vector<Fl_Widget*> controls = {dialog.printerChoice, dialog.allPages,    dialog.pageRange, dialog.copies,
                                        dialog.collate,       dialog.paperChoice, dialog.portrait,  dialog.landscape,
                                        dialog.cancelButton,  dialog.printButton};
    // A group of round choices is one stop, at its chosen partner (All, Portrait); the page fields
    // are closed while All is chosen.
    std::vector<Fl_Widget*> stops = {dialog.printerChoice, dialog.allPages, dialog.copies,       dialog.collate,
                                     dialog.paperChoice,   dialog.portrait, dialog.cancelButton, dialog.printButton};
    // Print has the keyboard when the dialog opens; the round ends there again.
    std::vector<Fl_Widget*> expected = {dialog.printButton};
    const size_t n = stops.size();
    for (size_t i = 0; i < n; ++i) {
      if (!c.backwards)
        expected.push_back(stops[i]);
      else
        expected.push_back(i + 1 < n ? stops[n - 2 - i] : stops[n - 1]);  // Cancel first, Print last
    }
    WindowBelow below;
    Walk walk = walkWith(dialog, below.window, controls, c.key, stops.size());
    ASSERT_EQ(walk.focused.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(walk.focused[i], expected[i]) << "press " << i << ": " << nameOf(walk.focused[i]) << " instead of "
                                              << nameOf(expected[i]);
    // A control's look without the keyboard: at a stage where another one has it.
    std::map<Fl_Widget*, Pixels> plain;
    for (size_t i = 0; i < walk.focused.size(); ++i)
      for (Fl_Widget* control : controls)
        if (control != walk.focused[i] && !plain.count(control)) plain[control] = walk.looks[i][control];
    for (size_t i = 0; i < walk.focused.size(); ++i) {
      for (Fl_Widget* control : controls) {
        const Pixels& now = walk.looks[i][control];
        bool picture = dynamic_cast<FLHoverButton*>(control) != nullptr;
        if (control == walk.focused[i]) {
          EXPECT_NE(now, plain[control]) << nameOf(control) << " has the keyboard but looks as without it";
          if (!picture) {
            EXPECT_GT(focusGreenIn(now), focusGreenIn(plain[control])) << nameOf(control) << " unmarked";
          }
        } else {
          EXPECT_EQ(now, plain[control]) << nameOf(control) << " looks marked while " << nameOf(walk.focused[i])
                                         << " has the keyboard";
        }
      }
    }
  }
}

// Keys act on the marked control: the arrows step a choice and pick a round choice (the page
// fields open to the keyboard with From), Space ticks Collate, typed digits replace a count and the
// arrows count on; Enter prints with what was chosen.
TEST_F(PrintDialogTest, KeysActOnTheMarkedControl) {
  PrintDialog dialog(1.0f, 1.0f, {"Office", "Lab & Co"}, "");
  dialog.pages = 3;
  WindowBelow below;
  std::vector<std::string> keys = {"Tab", "Down", "Down", "Tab", "Right", "Tab", "=2",   "Tab", "=3",    "Tab",
                                   "=12", "Up",   "Tab",  "space", "Tab", "Down", "Tab", "Right", "Return"};
  std::vector<KeyStage> stages = {{nullptr, keys, [&below] { return &below.window; }}};
  ASSERT_EQ(gui_harness::runWithKeyStages(dialog, [&] { return dialog.showModal(); }, stages), 1);
  PrintSettings chosen = dialog.settings();
  EXPECT_EQ(chosen.printer, "Lab & Co");
  EXPECT_FALSE(chosen.allPages);
  EXPECT_EQ(chosen.firstPage, 2);
  EXPECT_EQ(chosen.lastPage, 3);
  EXPECT_EQ(chosen.copies, 13);
  EXPECT_TRUE(chosen.collate);
  EXPECT_EQ(chosen.paper, Fl_Paged_Device::A5);
  EXPECT_EQ(chosen.layout, Fl_Paged_Device::LANDSCAPE);
}

// Key presses the dialog's loop has dispatched, the modifiers not counted.
int g_keysHandled = 0;

int countingDispatch(int event, Fl_Window* window) {
  int handled = Fl::handle_(event, window);
  if (event == FL_KEYDOWN && !(Fl::event_key() >= FL_Shift_L && Fl::event_key() <= FL_Alt_R)) ++g_keysHandled;
  return handled;
}

// In a group of round choices an arrow moves to the partner before or after and chooses it, as
// Space does, and stays in the group at its ends; Tab and shift+Tab leave the group, and enter it
// at the chosen partner.
TEST_F(PrintDialogTest, ArrowsChooseARoundChoiceAndTabLeavesItsGroup) {
  struct Case {
    std::vector<std::string> keys;  // from Print, which has the keyboard when the dialog opens
    const char* focused;
    bool range, landscape;  // From and Landscape chosen
  } cases[] = {
      {{"Tab", "Tab", "Right"}, "From", true, false},
      {{"Tab", "Tab", "Right", "Down"}, "From", true, false},
      {{"Tab", "Tab", "Right", "Left"}, "All", false, false},
      {{"Tab", "Tab", "Up"}, "All", false, false},
      {{"Tab", "Tab", "Right", "Tab"}, "first page", true, false},
      {{"Tab", "Tab", "Tab"}, "# Copies", false, false},
      {{"Tab", "Tab", "Right", "shift+Tab", "Tab"}, "From", true, false},
      {{"shift+Tab", "shift+Tab", "Down"}, "Landscape", false, true},
      {{"shift+Tab", "shift+Tab", "Down", "Tab"}, "Cancel", false, true},
  };
  Fl::event_dispatch(countingDispatch);
  for (const Case& c : cases) {
    std::string keys;
    for (const std::string& key : c.keys) keys += key + " ";
    SCOPED_TRACE(keys);
    PrintDialog dialog(1.0f, 1.0f, {"Office"}, "");
    std::map<std::string, Fl_Widget*> named = {
        {"All", dialog.allPages},      {"From", dialog.pageRange},   {"first page", dialog.firstPage},
        {"# Copies", dialog.copies},   {"Landscape", dialog.landscape}, {"Cancel", dialog.cancelButton}};
    WindowBelow below;
    int before = g_keysHandled;
    Fl_Widget* focused = nullptr;
    auto allHandled = [&] {
      if (g_keysHandled < before + static_cast<int>(c.keys.size()) || dialog.damage()) return false;
      focused = Fl::focus();
      return true;
    };
    std::vector<KeyStage> stages = {{nullptr, c.keys, [&below] { return &below.window; }}, {allHandled, {"Escape"}}};
    EXPECT_EQ(gui_harness::runWithKeyStages(dialog, [&] { return dialog.showModal(); }, stages), 0);
    EXPECT_EQ(focused, named[c.focused]) << "the keyboard is on " << nameOf(focused);
    EXPECT_EQ(dialog.pageRange->value() != 0, c.range);
    EXPECT_NE(dialog.allPages->value(), dialog.pageRange->value()) << "both or neither of All and From chosen";
    EXPECT_EQ(dialog.firstPage->active() != 0, c.range) << "the page fields open with From";
    EXPECT_EQ(dialog.landscape->value() != 0, c.landscape);
    EXPECT_NE(dialog.portrait->value(), dialog.landscape->value()) << "both or neither of Portrait and Landscape";
  }
  Fl::event_dispatch(nullptr);
}

// Letters typed into a count change nothing; Down counts down and stops at one copy (never wraps).
TEST_F(PrintDialogTest, CopiesTakeDigitsOnlyAndNeverWrap) {
  struct Case {
    std::vector<std::string> typed;  // once Tab reached the copies
    const char* copies;
  } cases[] = {{{"=x7y", "Down"}, "6"}, {{"=2", "Down", "Down", "Down"}, "1"}, {{"=998", "Up", "Up", "Up"}, "999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.front());
    PrintDialog dialog(1.0f, 1.0f, {}, "");
    WindowBelow below;
    std::vector<std::string> keys = {"Tab", "Tab", "Tab"};  // the printer, All, the copies
    keys.insert(keys.end(), c.typed.begin(), c.typed.end());
    keys.push_back("Escape");
    std::vector<KeyStage> stages = {{nullptr, keys, [&below] { return &below.window; }}};
    EXPECT_EQ(gui_harness::runWithKeyStages(dialog, [&] { return dialog.showModal(); }, stages), 0);
    EXPECT_STREQ(dialog.copies->value(), c.copies);
  }
}

// A shell script in the folder.
void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// lpstat and lp stand-ins in `folder`/bin, first on the PATH while this lives: lpstat lists the
// printers Office (the default) and `other`, and lp runs `lpBody`. No VELQOR_PRINT_FILE takes the
// page instead.
class StandInPrinters {
 public:
  StandInPrinters(const std::string& folder, const std::string& other, const std::string& lpBody)
      : path_(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") {
    const std::string bin = folder + "/bin";
    ::mkdir(bin.c_str(), 0755);
    writeScript(bin + "/lpstat",
                "echo 'printer Office is idle.  enabled since Mon 01 Jan 2024'\n"
                "echo 'printer " + other + " is idle.  enabled since Mon 01 Jan 2024'\n"
                "echo 'system default destination: Office'\n");
    writeScript(bin + "/lp", lpBody);
    ::setenv("PATH", (bin + ":" + path_).c_str(), 1);
    ::unsetenv("VELQOR_PRINT_FILE");
  }
  ~StandInPrinters() { ::setenv("PATH", path_.c_str(), 1); }
  StandInPrinters(const StandInPrinters&) = delete;
  StandInPrinters& operator=(const StandInPrinters&) = delete;

 private:
  std::string path_;
};

std::string pageText(const std::string& file) {
  return gui_harness::runOn(gui_harness::InProcessDisplay::display(),
                            {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=txtwrite", "-sOutputFile=-", file});
}

// The system's printers come from lpstat and the job goes to lp (both stand-ins here, first on
// the PATH); printing to a file asks for it in FLTK's chooser, which opens over the dialog as the
// dialog opens over the window; the page reaches the file or lp as PostScript.
TEST_F(PrintDialogTest, PrintsToTheChosenFileOrPrinterFromTheKeyboard) {
  tests::TempFolder folder;
  const std::string page = folder.path() + "/page.ps";
  StandInPrinters printers(folder.path(), "Lab",
                           "printf '%s\\n' \"$@\" > '" + folder.path() + "/lp-args'\ncat > '" + folder.path() +
                               "/lp-page.ps'\n");
  const std::vector<std::string> lines = {"Certificate CN: Print Person", "Issuer (CN): Print CA"};
  struct Case {
    const char* name;
    std::vector<std::string> inDialog;   // from Print, which has the keyboard when it opens
    std::vector<std::string> inChooser;  // none: no chooser opens
    std::vector<std::string> after;      // once the chooser has gone
    bool printed;
    std::string printedTo;                    // the PostScript's file
    std::vector<std::string> pageMarks;       // the paper and the orientation as the PostScript gives them
  } cases[] = {
      {"to a file, A5 landscape",
       {"Tab", "Up", "Tab", "Tab", "Tab", "Tab", "Down", "Tab", "Right", "Tab", "Tab", "Return"},
       {"End", "shift+Home", "BackSpace", "=/" + page, "Return"}, {}, true, page,
       {"%%BeginFeature: *PageSize A5", "%%PageOrientation: Landscape"}},
      // The keyboard is back on Print once the chooser has gone: shift+Tab and Space cancel.
      {"to a file, the chooser cancelled, then the dialog", {"Tab", "Up", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab",
       "space"}, {"Escape"}, {"shift+Tab", "space"}, false, "", {}},
      {"to the default printer, two copies", {"Tab", "Tab", "Tab", "=2", "Return"}, {}, {}, true,
       folder.path() + "/lp-page.ps", {"%%BeginFeature: *PageSize A4", "%%PageOrientation: Portrait"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowBelow below;
    bool dialogOverWindow = false, chooserOverDialog = false;
    auto dialogSettled = [&] {
      Fl_Window* dialog = gui_harness::windowTitled(kDialogTitle);
      if (!dialog || dialog->damage()) return false;
      dialogOverWindow = gui_harness::shownOver(kDialogTitle, below.window);
      return true;
    };
    auto chooserSettled = [&] {
      Fl_Window* chooser = gui_harness::windowTitled(kPrintFileChooserTitle);
      Fl_Window* dialog = gui_harness::windowTitled(kDialogTitle);
      if (!chooser || chooser->damage() || !dialog) return false;
      chooserOverDialog = gui_harness::shownOver(kPrintFileChooserTitle, *dialog);
      return true;
    };
    auto chooserGone = [] { return gui_harness::windowTitled(kPrintFileChooserTitle) == nullptr; };
    std::vector<KeyStage> stages = {{dialogSettled, c.inDialog, [&below] { return &below.window; }}};
    if (!c.inChooser.empty()) {
      // The folder the chooser starts in is erased, the path typed from "//" (see WindowGuiFixture).
      stages.push_back({chooserSettled, c.inChooser});
      if (!c.after.empty()) stages.push_back({chooserGone, c.after});
    }
    bool printed = false;
    ModalBound bound;
    gui_harness::runWithKeyStages(below.window, [&] {
      printed = manager::PrintService::printLines(manager::kPrintDocumentName, lines);
      return 0;
    }, stages);
    EXPECT_FALSE(bound.closed) << "the keys left a window open";
    EXPECT_EQ(printed, c.printed);
    EXPECT_TRUE(dialogOverWindow) << "the print dialog opened away from the window";
    if (!c.inChooser.empty()) {
      EXPECT_TRUE(chooserOverDialog) << "the chooser opened away from the print dialog";
    }
    if (c.printedTo.empty()) continue;
    std::string text = pageText(c.printedTo);
    for (const std::string& line : lines) EXPECT_NE(text.find(line), std::string::npos) << text;
    std::string postScript = tests::readWholeFile(c.printedTo);
    for (const std::string& mark : c.pageMarks) EXPECT_NE(postScript.find(mark), std::string::npos) << mark;
    if (c.printedTo != page) {
      EXPECT_EQ(tests::readWholeFile(folder.path() + "/lp-args"),
                "-s\n-d\nOffice\n-n\n2\n-t\nCertificate Details\n-o\nmedia=A4\n");
    }
  }
}

// A print that produces nothing says why in one message, and for a range past the document's one
// page before any file is asked for (the dialog stays, Escape then cancels it): the range to a file
// and to a printer, a printer that refuses the job, and a file that cannot be written (in /proc). lpstat and lp are stand-ins first on the
// PATH; lp refuses the printer "Broken".
TEST_F(PrintDialogTest, APrintOfNothingSaysWhy) {
  tests::TempFolder folder;
  const std::string jobs = folder.path() + "/lp-jobs";
  StandInPrinters printers(folder.path(), "Broken",
                           "cat > /dev/null\necho job >> '" + jobs + "'\ncase \"$*\" in *Broken*) exit 1;; esac\n");
  struct Case {
    const char* name;
    std::vector<std::string> inDialog;  // from Print, which has the keyboard when it opens
    std::vector<std::string> inChooser;  // none: no file may be asked for
    std::string message;
    std::vector<std::string> afterMessage;  // once the message has gone
    bool jobSent;
  } cases[] = {
      {"pages 2 to 2 to a file", {"Tab", "Up", "Tab", "Right", "Tab", "=2", "Return"}, {},
       emptyRangeMessage(2), {"Escape"}, false},
      {"pages 3 to 3 to a printer", {"Tab", "Tab", "Right", "Tab", "=3", "Return"}, {}, emptyRangeMessage(3),
       {"Escape"}, false},
      {"a printer that refuses the job", {"Tab", "Down", "Return"}, {}, manager::kPrinterRefusedText, {}, true},
      {"a file that cannot be written", {"Tab", "Up", "Return"},
       {"End", "shift+Home", "BackSpace", "=//proc/velqor-page.ps", "Return"}, manager::kFileNotWrittenText, {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(jobs.c_str());
    WindowBelow below;
    bool chooserSeen = false;
    std::string told;
    auto dialogSettled = [] {
      Fl_Window* dialog = gui_harness::windowTitled(kDialogTitle);
      return dialog && !dialog->damage();
    };
    auto messageShown = [&] {
      chooserSeen = chooserSeen || gui_harness::windowTitled(kPrintFileChooserTitle) != nullptr;
      auto* box = dynamic_cast<VelqorMessageBox*>(Fl::modal());
      if (!box || !gui_harness::mapped(box) || box->damage()) return false;
      told = box->messageLabel->label() ? box->messageLabel->label() : "";
      return true;
    };
    auto messageGone = [] { return dynamic_cast<VelqorMessageBox*>(Fl::modal()) == nullptr; };
    auto chooserSettled = [] {
      Fl_Window* chooser = gui_harness::windowTitled(kPrintFileChooserTitle);
      return chooser && !chooser->damage();
    };
    std::vector<KeyStage> stages = {{dialogSettled, c.inDialog, [&below] { return &below.window; }}};
    if (!c.inChooser.empty()) stages.push_back({chooserSettled, c.inChooser});
    // The stand-in window below holds no control for the closed dialogs to give the keyboard back
    // to (the token manager's print button would take it, and its window the X input focus): the
    // message is given the input focus as that window would pass it on.
    stages.push_back({messageShown, {"Return"}, [] { return Fl::modal(); }});
    if (!c.afterMessage.empty()) stages.push_back({messageGone, c.afterMessage});
    bool printed = true;
    ModalBound bound;
    gui_harness::runWithKeyStages(below.window, [&] {
      printed = manager::PrintService::printLines(manager::kPrintDocumentName, {"Certificate CN: Print Person"});
      return 0;
    }, stages);
    EXPECT_FALSE(bound.closed) << "the keys left a window open";
    EXPECT_FALSE(printed);
    EXPECT_EQ(told, c.message);
    if (c.inChooser.empty()) {
      EXPECT_FALSE(chooserSeen) << "a file was asked for";
    }
    EXPECT_EQ(::access(jobs.c_str(), F_OK) == 0, c.jobSent) << "lp ran";
  }
}

}  // namespace
