// The token-manager window in this process, on the scripted core, on a private Xvfb whose screen
// (VELQOR_LAYOUT_SCREEN, 1920x1080 or 1280x720) gives the window its scale (1.0 or 0.864).
// For every state of the window with one to four and with seven tokens: no visible, active control
// overlaps another (read from FLTK's widget tree), every control lies on the window, no text is cut
// or lies under a control, and real pointer clicks (xdotool) at the centre of each list entry and
// of each half of the role toggle reach them, as the UI trace shows. Long texts as real tokens and
// certificates bring them (a long subject and issuer, a name of wide letters, a 4096-bit key in
// View Keys) fit, and a rename shows in the list at once. And: a failed information read after
// Refresh leaves no option of the earlier state and the login disabled.
#include <gtest/gtest.h>
// X11 comes after gtest: its macros clash with gtest's names.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/Fl_Tooltip.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "manager/CertificateViewerDialog.h"
#include "manager/DeviceEvents.h"
#include "manager/UiTaskQueue.h"
#include "manager/VersionCheck.h"
#include "manager/ui/ActionBox.h"
#include "manager/ui/EditableLabel.h"
#include "manager/ui/FingerprintDialog.h"
#include "manager/ui/FLDialog.h"
#include "manager/ui/FittedLabel.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/LiteralText.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PasswordDialogs.h"
#include "manager/ui/PillToggle.h"
#include "manager/ui/PlaceholderInputs.h"
#include "manager/ui/ViewKeysDialog.h"
#include "manager/window/TokenManager.h"
#include "manager/window/WindowRules.h"
#include "platform/cert_store/CertStore.h"
#include "platform/tray/NoticePlace.h"
#include "platform/tray/Toast.h"
#include "tests/manager/harness/DesktopTools.h"
#include "tests/manager/harness/FltkPump.h"
#include "tests/manager/harness/ScreenCheck.h"
#include "tests/manager/harness/TraceFile.h"
#include "tests/manager/harness/XvfbServer.h"
#include "tests/manager/window/WidgetTree.h"
#include "tests/manager/support/FixedFingerprints.h"
#include "tests/manager/support/ScriptedCoreApi.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using manager::window::TokenManager;
using manager_window_tests::Control;
using manager_window_tests::controlsOf;
using manager_window_tests::controlsOutside;
using manager_window_tests::findWidget;
using manager_window_tests::infoTextsCut;
using manager_window_tests::overlaps;
using manager_window_tests::textsCut;
using manager_window_tests::textsUnderControls;

gui_harness::XvfbServer* g_server = nullptr;
// The suite's screenshots and trace; removed with its contents when the process ends.
std::unique_ptr<tests::TempFolder> g_files;

std::string screenGeometry() {
  const char* screen = std::getenv("VELQOR_LAYOUT_SCREEN");
  return screen && *screen ? screen : "1920x1080";
}

// Runs FLTK until the predicate holds or the time is up.
bool pumpUntil(const std::function<bool()>& done, double seconds = 20) {
  return gui_harness::pumpUntil(done, seconds);
}

// Button releases FLTK has dispatched to a window and handled (a callback the release ran, a
// dialog it opened and closed, included): a click has been handled once its release is counted.
int g_releasesHandled = 0;

// Key presses FLTK has dispatched and handled (as a shortcut, too, when nothing took them), not
// counting the modifiers (Shift, Control, Caps Lock, Meta, Alt) pressed with them.
int g_keysHandled = 0;

bool isModifier(int key) { return key >= FL_Shift_L && key <= FL_Alt_R; }

int countingDispatch(int event, Fl_Window* window) {
  int handled = Fl::handle_(event, window);
  if (event == FL_RELEASE) ++g_releasesHandled;
  if (event == FL_KEYDOWN && !isModifier(Fl::event_key())) ++g_keysHandled;
  return handled;
}

// Closes the modal questions a state passes through: a message with its OK, the forced password
// change with Cancel (which leaves the window as it is). A key-pair dialog is first handed to the
// test's inspection, then closed with OK.
class ModalCloser {
 public:
  ModalCloser() { Fl::add_timeout(kPoll, poll, this); }
  ~ModalCloser() { Fl::remove_timeout(poll, this); }
  std::function<void(manager::ui::ViewKeysDialog&)> inspectKeys;
  // When set, a modal window shown on the screen is handed to it (once) instead of being closed.
  std::function<void(Fl_Window&)> takeModal;
  // While set, nothing is closed: the test closes its dialogs itself.
  bool leaveOpen = false;

 private:
  static constexpr double kPoll = 0.05;
  static bool viewable(Fl_Window& shown) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(fl_display, fl_xid(&shown), &attributes) && attributes.map_state == IsViewable;
  }
  static void poll(void* self) {
    auto* closer = static_cast<ModalCloser*>(self);
    Fl_Window* modal = closer->leaveOpen ? nullptr : Fl::modal();
    if (modal && modal->shown() && modal->visible() && closer->takeModal) {
      if (!viewable(*modal)) {
        Fl::repeat_timeout(kPoll, poll, self);
        return;
      }
      std::function<void(Fl_Window&)> take = std::move(closer->takeModal);
      closer->takeModal = nullptr;
      take(*modal);
    } else if (modal && modal->shown() && modal->visible()) {
      if (auto* box = dynamic_cast<manager::ui::VelqorMessageBox*>(modal)) {
        box->okButton->do_callback();
      } else if (auto* change = dynamic_cast<manager::ui::ChangePasswordDialog*>(modal)) {
        change->setResult(0);
        change->hide();
      } else if (auto* keys = dynamic_cast<manager::ui::ViewKeysDialog*>(modal)) {
        // Inspected once the server shows it (a later poll when not yet) and FLTK has drawn it.
        if (!viewable(*keys)) {
          Fl::repeat_timeout(kPoll, poll, self);
          return;
        }
        keys->wait_for_expose();
        keys->redraw();
        Fl::flush();
        XSync(fl_display, False);
        if (closer->inspectKeys) closer->inspectKeys(*keys);
        keys->setResult(1);
        keys->hide();
      }
    }
    Fl::repeat_timeout(kPoll, poll, self);
  }
};

// AllActions: a certificate token that also holds a key pair without certificate, its
// administrator password changed, so that every action that destroys something is offered.
// ManyCertificates: a certificate token holding more certificates than its list shows at once.
enum class Kind { Certificate, Fingers, NoFingers, Fresh, LongTexts, OutsideTexts, AllActions, ManyCertificates };

// As a person's certificate names its holder with organisation and unit: 61 characters each.
const std::string kLongSubject = "Maximiliane Oberhuber-Wittgenstein Finance and Controlling EU";
const std::string kLongIssuer = "Velqor Qualified Electronic Signature Issuing Authority CA 07";
// The longest name the list shows whole, in wide letters.
const std::string kWideName = "WMWMWMWMWMWMWMWMWMWMWM";

// A holder's certificate issued by a CA named issuerName.
tests::Certificate issuedCertificate(const std::string& issuerName, const tests::CertificateTemplate& holder,
                                     tests::KeyKind holderKey) {
  tests::CertificateTemplate issuerTemplate;
  issuerTemplate.subject = {{"CN", issuerName}};
  issuerTemplate.ca = true;
  issuerTemplate.keyUsage = tests::kKeyCertSign | tests::kCrlSign;
  tests::Certificate issuer = tests::makeSelfSigned(issuerTemplate, tests::makeKey(tests::KeyKind::EcP256));
  return tests::makeIssued(holder, tests::makeKey(holderKey), issuer);
}

// The certificate of a token with long texts: a 4096-bit key, the long subject, the long issuer.
const tests::Certificate& longCertificate() {
  static const tests::Certificate certificate = [] {
    tests::CertificateTemplate holder;
    holder.subject = {{"O", "Velqor Finance"}, {"OU", "Controlling"}, {"CN", kLongSubject}};
    return issuedCertificate(kLongIssuer, holder, tests::KeyKind::Rsa4096);
  }();
  return certificate;
}

// Texts from outside with FLTK's label marks ('@' symbols, '&' shortcuts) and letters beyond ASCII:
// token names for the list, a maker for the information panel, a subject and a long issuer (its
// line shortened, so it has a tooltip) for the certificate card.
const std::vector<std::string> kOutsideNames = {"@+ R&D & Co \xC3\x9C\xCE\xA9", "@->Z\xC3\xBCrich &&",
                                                "a@@b && C\xC3\xB6ln", "@@ &E x@"};
const std::string kOutsideMaker = "Velqor & S\xC3\xB6hne @ Co";
const std::string kOutsideSubject = "@-> Z\xC3\xBCrich & Co @@ \xCE\xA9";
const std::string kOutsideIssuer = "@+ Issuer & Co WMWMWMWMWMWMWMWMWMWMWMWMWMWM Z\xC3\xBCrich \xCE\xA9 @@ 07";

const tests::Certificate& outsideCertificate() {
  static const tests::Certificate certificate = [] {
    tests::CertificateTemplate holder;
    holder.subject = {{"CN", kOutsideSubject}};
    return issuedCertificate(kOutsideIssuer, holder, tests::KeyKind::Rsa2048);
  }();
  return certificate;
}

// Model texts: a '0' fifth gives the sensor.
manager_tests::ScriptedToken scriptedToken(const std::string& serial, Kind kind) {
  static const tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::Rsa2048, "Layout User");
  bool sensor = kind == Kind::Fingers || kind == Kind::NoFingers;
  bool longTexts = kind == Kind::LongTexts;
  manager_tests::ScriptedToken token;
  token.info = manager_tests::tokenInfo(serial, sensor ? "VK-3000" : "VK-3300", "1.5.0", kind == Kind::Fresh ? 0 : 1);
  bool outside = kind == Kind::OutsideTexts;
  token.info.label = longTexts ? kWideName : outside ? kOutsideNames[0] : "Token " + serial;
  token.info.manufacturer = outside ? kOutsideMaker : "Velqor Technologies";
  if (sensor) {
    token.info.modelFlag = 1;
    token.info.fingerprintCapacity = 10;
    token.info.fingerprintSlotsFree = kind == Kind::Fingers ? 8 : 10;
  }
  const tests::Certificate& shown = longTexts ? longCertificate() : outside ? outsideCertificate() : certificate;
  token.keyPairs.push_back(manager_tests::keyPairRecord(shown.key().rsaModulus(), 1, 0x21));
  if (longTexts) {
    VelqorKeyPair& pair = token.keyPairs.back();
    pair.algorithm = 4;
    std::snprintf(pair.label, sizeof pair.label, "%s", "Qualified signature key of M. Oberhuber");
    const uint8_t id[] = {0x01, 0xAB, 0x3C, 0x7F, 0x90, 0x12, 0x5E, 0xD4, 0x77, 0x08, 0xC1, 0x2A, 0x6B, 0xF3, 0x45, 0x9E};
    std::memcpy(pair.objectId, id, sizeof id);
    pair.objectIdLength = sizeof id;
  }
  token.certificates.push_back(manager_tests::certificateRecord(shown.der(), 0x21));
  if (kind == Kind::ManyCertificates) {
    static const std::vector<tests::Certificate> more = {
        tests::makeCertificate(tests::KeyKind::Rsa2048, "Second Card"),
        tests::makeCertificate(tests::KeyKind::Rsa2048, "Third Card"),
        tests::makeCertificate(tests::KeyKind::Rsa2048, "Fourth Card")};
    for (size_t i = 0; i < more.size(); ++i) {
      auto id = static_cast<uint8_t>(0x31 + i);
      token.keyPairs.push_back(manager_tests::keyPairRecord(more[i].key().rsaModulus(), 1, id));
      token.certificates.push_back(manager_tests::certificateRecord(more[i].der(), id));
    }
  }
  if (kind == Kind::AllActions) {
    static const tests::Certificate spare = tests::makeCertificate(tests::KeyKind::Rsa2048, "Spare Key");
    token.keyPairs.push_back(manager_tests::keyPairRecord(spare.key().rsaModulus(), 1, 0x22));
    token.info.infoValue60 = 1;
  }
  return token;
}

enum class State { UserLogin, AdminLogin, UserOptions, AdminOptions, ForcedChange, ReadFailed };

const char* stateName(State state) {
  switch (state) {
    case State::UserLogin: return "user login";
    case State::AdminLogin: return "admin login";
    case State::UserOptions: return "user options";
    case State::AdminOptions: return "admin options";
    case State::ForcedChange: return "forced password change";
    case State::ReadFailed: return "read failed";
  }
  return "";
}

struct LayoutCase {
  State state;
  Kind shown;  // the first token, the one shown
  int tokens;
};

std::string describe(const LayoutCase& c) {
  const char* kinds[] = {"certificate",   "fingers",     "no fingers",  "fresh",
                         "long texts",    "outside texts", "all actions", "many certificates"};
  return std::string(stateName(c.state)) + ", " + kinds[static_cast<int>(c.shown)] + " token shown, " +
         std::to_string(c.tokens) + " token(s)";
}

class WindowLayoutTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_server) return;
    g_files = std::make_unique<tests::TempFolder>();
    g_server = new gui_harness::XvfbServer;
    if (!g_server->start(screenGeometry() + "x24")) return;
    ::setenv("DISPLAY", g_server->display().c_str(), 1);
    ::setenv("VELQOR_UI_TRACE", (g_files->path() + "/trace").c_str(), 1);
    fl_open_display();
    const char* images = std::getenv("VELQOR_MANAGER_IMAGES");
    manager::ui::setImagesFolder(images ? images : "manager/images");
    UiTaskQueue::instance().attachToFltk();
    manager::claimAutomaticVersionCheck();  // no version service here
    Fl::event_dispatch(countingDispatch);
    // A tooltip window under the pointer would take the next click meant for the window: tooltips
    // show only where a test looks at them.
    Fl_Tooltip::disable();
    Fl_Tooltip::delay(0.1f);
  }

  void SetUp() override {
    if (!g_server || g_server->display().empty()) GTEST_SKIP() << "Xvfb not available";
  }

  void TearDown() override { closeWindow(); }

  void closeWindow() {
    if (!window) return;
    window->hide();
    delete window;
    window = nullptr;
    Fl::wait(0.05);
  }

  void openWindow() {
    closeWindow();
    std::filesystem::remove(trace.path());  // each case reads its own lines
    core = std::make_unique<manager_tests::ScriptedCoreApi>();
    window = new TokenManager(TokenManager::Dependencies{*core, UiTaskQueue::instance(), store, services});
    window->show();
    ASSERT_TRUE(pumpUntil([&] { return window->shown() && window->visible(); }));
    expectedScale = screenGeometry() == "1280x720" ? 0.864f : 1.0f;
    ASSERT_FLOAT_EQ(window->scaleXFactor(), expectedScale);
  }

  // Lines of the trace holding `text`.
  size_t traced(const std::string& text) { return trace.count(text); }

  bool waitTraced(const std::string& text, size_t atLeast) {
    return pumpUntil([&] { return traced(text) >= atLeast; });
  }

  // Nothing modal open, every task queued before now run (a marker posted behind them has run),
  // and what they changed drawn and on the server.
  void settle() {
    pumpUntil([] { return Fl::modal() == nullptr; });
    bool markerRan = false;
    UiTaskQueue::instance().post([&markerRan] { markerRan = true; });
    ASSERT_TRUE(pumpUntil([&] { return markerRan; })) << "the UI task queue did not reach its marker";
    Fl::flush();
    XSync(fl_display, False);
  }

  // No window manager: the pointer parked in the corner, the test gives the window the keyboard.
  void parkPointerAndFocusWindow() {
    gui_harness::runOn(g_server->display(), {"xdotool", "mousemove", "--sync", "0", "0"});
    gui_harness::runOn(g_server->display(), {"xdotool", "windowfocus", "--sync", std::to_string(fl_xid(window))});
  }

  std::string serialOf(int index) { return "VKLAY" + std::to_string(index); }

  // The kind of the token at that place: the shown one first, then the others in turn.
  static Kind kindAt(int index, Kind shown) {
    const Kind others[] = {Kind::Fingers, Kind::Certificate, Kind::NoFingers};
    return index == 0 ? shown : others[(index - 1) % 3];
  }

  // Connects the tokens, the shown one first, and brings the window into the state.
  void enterState(const LayoutCase& c) {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    for (int i = 0; i < c.tokens; ++i) {
      std::string serial = serialOf(i);
      Kind kind = kindAt(i, c.shown);
      // A token whose read fails: the window is told of it, the core does not answer for it.
      if (!(i == 0 && c.state == State::ReadFailed)) core->connect(serial, scriptedToken(serial, kind));
      window->deviceConnected(serial);
    }
    std::string first = serialOf(0);
    switch (c.state) {
      case State::ReadFailed:
        ASSERT_TRUE(waitTraced("token-read-failed \"" + first + "\"", 1));
        break;
      case State::ForcedChange:
        ASSERT_TRUE(waitTraced("options \"user " + first + " default\"", 1));
        break;
      default:
        ASSERT_TRUE(waitTraced("token-shown \"" + first + " |", 1));
        break;
    }
    if (c.tokens > 1) {
      ASSERT_TRUE(waitTraced("device-list \"" + std::to_string(c.tokens) + " ", 1));
    }
    settle();
    if (c.state == State::AdminLogin || c.state == State::AdminOptions) {
      ASSERT_NO_FATAL_FAILURE(clickToggle(1));
    }
    if (c.state == State::UserOptions || c.state == State::AdminOptions) {
      std::string line = c.state == State::UserOptions ? "options \"user " + first + " changed\""
                                                         : "options \"admin " + first + "\"";
      ASSERT_NO_FATAL_FAILURE(logIn(line));
    }
    settle();
  }

  void logIn(const std::string& optionsLine) {
    auto* input = findWidget<Fl_Secret_Input>(window, [](Fl_Secret_Input* field) { return field->active() != 0; });
    ASSERT_NE(input, nullptr);
    input->value("12345678");
    Fl_Group* panel = input->parent();
    Fl_Widget* loginButton = panel->child(panel->children() - 1);
    size_t before = traced(optionsLine);
    loginButton->do_callback();
    ASSERT_TRUE(waitTraced(optionsLine, before + 1)) << optionsLine;
  }

  // Whether the pointer already rests at the window's point (xdotool's synchronous move waits long
  // for a movement that is not needed).
  bool pointerAt(int x, int y) {
    Window root = DefaultRootWindow(fl_display), child = 0;
    int rootX = 0, rootY = 0, pointerX = 0, pointerY = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    if (!XTranslateCoordinates(fl_display, fl_xid(window), root, x, y, &rootX, &rootY, &child)) return false;
    if (!XQueryPointer(fl_display, root, &root, &child, &pointerX, &pointerY, &windowX, &windowY, &mask)) return false;
    return pointerX == rootX && pointerY == rootY;
  }

  // The pointer rests at the window's point.
  void pointAt(int x, int y) {
    if (pointerAt(x, y)) return;
    gui_harness::runOn(g_server->display(), {"xdotool", "mousemove", "--sync", "--window",
                                             std::to_string(fl_xid(window)), std::to_string(x), std::to_string(y)});
  }

  // A real click at the window's point, through the X server; returns once the window has handled
  // it (its button release dispatched, whatever that ran finished).
  void clickAt(int x, int y) {
    int before = g_releasesHandled;
    pointAt(x, y);
    gui_harness::runOn(g_server->display(), {"xdotool", "click", "1"});
    ASSERT_TRUE(pumpUntil([&] { return g_releasesHandled > before; })) << "the click at " << x << "," << y;
  }

  manager::ui::FLPillToggle* roleToggle() {
    return findWidget<manager::ui::FLPillToggle>(
        window, [&](manager::ui::FLPillToggle* toggle) { return toggle->x() < window->w() / 3; });
  }

  // Clicks the centre of the role toggle's half (0 User, 1 Admin) and waits for that login state.
  void clickToggle(int half) {
    manager::ui::FLPillToggle* toggle = roleToggle();
    ASSERT_NE(toggle, nullptr);
    std::string line = half == 1 ? "login-state \"admin\"" : "login-state \"user\"";
    size_t before = traced(line);
    ASSERT_NO_FATAL_FAILURE(clickAt(toggle->x() + toggle->w() / 4 + half * toggle->w() / 2, toggle->y() + toggle->h() / 2));
    ASSERT_TRUE(waitTraced(line, before + 1)) << "the role toggle's " << (half ? "Admin" : "User") << " half";
    settle();
  }

  // The list entry of the token (its tooltip is the serial).
  Fl_Button* listEntry(const std::string& serial) {
    return findWidget<Fl_Button>(window, [&](Fl_Button* button) {
      return button->tooltip() && serial == button->tooltip();
    });
  }

  // Brings the entry into the list's view as a user does, with the wheel over the list.
  void scrollIntoView(Fl_Button* entry) {
    auto* scroll = dynamic_cast<Fl_Scroll*>(entry->parent());
    if (!scroll) return;
    auto inView = [&] { return entry->y() >= scroll->y() && entry->y() + entry->h() <= scroll->y() + scroll->h(); };
    if (inView()) return;
    ASSERT_NO_FATAL_FAILURE(pointAt(scroll->x() + scroll->w() / 2, scroll->y() + scroll->h() / 2));
    for (int turn = 0; turn < 40 && !inView(); ++turn) {
      int before = scroll->yposition();
      const char* wheel = entry->y() < scroll->y() ? "4" : "5";
      gui_harness::runOn(g_server->display(), {"xdotool", "click", wheel});
      ASSERT_TRUE(pumpUntil([&] { return scroll->yposition() != before; })) << "the list did not scroll";
    }
    ASSERT_TRUE(inView()) << "the entry did not come into view";
    settle();
  }

  // Clicks the centre of the token's list entry; the token is shown (or its read fails again).
  void clickEntry(const std::string& serial) {
    Fl_Button* entry = listEntry(serial);
    ASSERT_NE(entry, nullptr) << serial;
    ASSERT_NO_FATAL_FAILURE(scrollIntoView(entry));
    std::string shown = "token-shown \"" + serial + " |", failed = "token-read-failed \"" + serial + "\"";
    size_t before = traced(shown) + traced(failed);
    ASSERT_NO_FATAL_FAILURE(clickAt(entry->x() + entry->w() / 2, entry->y() + entry->h() / 2));
    ASSERT_TRUE(pumpUntil([&] { return traced(shown) + traced(failed) > before; })) << "the entry of " << serial;
    settle();
  }

  // With VELQOR_REFERENCE_SHOTS=<folder> the window's picture is saved there as a reference shot.
  void referenceShot(const std::string& name) {
    const char* folder = std::getenv("VELQOR_REFERENCE_SHOTS");
    if (!folder || !*folder) return;
    settle();
    window->redraw();
    referenceShot(*window, name);
  }

  void referenceShot(Fl_Window& shown, const std::string& name) {
    const char* folder = std::getenv("VELQOR_REFERENCE_SHOTS");
    if (!folder || !*folder) return;
    Fl::flush();
    XSync(fl_display, False);
    gui_harness::runOn(g_server->display(),
                       {"import", "-window", std::to_string(fl_xid(&shown)), std::string(folder) + "/" + name});
  }

  void expectNothingOverlaps(const std::string& when) {
    for (const std::string& overlap : overlaps(window)) ADD_FAILURE() << when << ": " << overlap;
  }

  void expectInfoTextsFit(const std::string& when) {
    for (const std::string& cut : infoTextsCut(window)) ADD_FAILURE() << when << ": " << cut;
  }

  // Every control on the window, no text cut, none under a control.
  void expectAllOnWindowAndWhole(Fl_Window* shown, const std::string& when) {
    for (const std::string& outside : controlsOutside(shown)) ADD_FAILURE() << when << ": " << outside;
    for (const std::string& cut : textsCut(shown)) ADD_FAILURE() << when << ": cut: " << cut;
    for (const std::string& under : textsUnderControls(shown)) ADD_FAILURE() << when << ": " << under;
  }

  void expectLayoutSound(const std::string& when) {
    expectNothingOverlaps(when);
    expectInfoTextsFit(when);
    expectAllOnWindowAndWhole(window, when);
  }

  gui_harness::TraceFile trace{g_files ? g_files->path() + "/trace" : std::string()};
  std::unique_ptr<manager_tests::ScriptedCoreApi> core;
  platform::cert_store::CertStore* store = nullptr;  // the user's store the window is given; none when null
  manager::window::WindowServices services;          // the window's dialogs from outside; none by default
  TokenManager* window = nullptr;
  float expectedScale = 1.0f;
  ModalCloser closer;
};

std::vector<LayoutCase> layoutCases() {
  struct Shown {
    State state;
    Kind kind;
  } shown[] = {{State::UserLogin, Kind::Certificate},    {State::AdminLogin, Kind::Certificate},
               {State::UserOptions, Kind::Certificate},  {State::UserOptions, Kind::Fingers},
               {State::UserOptions, Kind::NoFingers},    {State::AdminOptions, Kind::Certificate},
               {State::AdminOptions, Kind::Fingers},     {State::ForcedChange, Kind::Fresh},
               {State::ReadFailed, Kind::Certificate}};
  std::vector<LayoutCase> cases;
  for (const Shown& s : shown)
    for (int tokens : {1, 2, 3, 4, 7}) cases.push_back({s.state, s.kind, tokens});
  return cases;
}

std::string scaleSuffix() { return screenGeometry() == "1280x720" ? "_0864" : ""; }

TEST_F(WindowLayoutTest, NoControlCoversAnotherAndEveryEntryAndTheToggleTakeTheirClick) {
  ASSERT_NO_FATAL_FAILURE(openWindow());  // no token at all
  settle();
  expectLayoutSound("no token at " + screenGeometry());
  for (const LayoutCase& c : layoutCases()) {
    std::string when = describe(c) + " at " + screenGeometry();
    SCOPED_TRACE(when);
    ASSERT_NO_FATAL_FAILURE(enterState(c));
    expectLayoutSound(when);
    if (c.tokens == 4 && screenGeometry() == "1280x720") {
      if (c.state == State::UserLogin) referenceShot("token_manager_four_tokens_login_0864.png");
      if (c.state == State::UserOptions && c.shown == Kind::Fingers) {
        referenceShot("token_manager_four_tokens_fingerprint_0864.png");
        // The information rows scrolled to their end.
        auto* rows = findWidget<Fl_Scroll>(window, [&](Fl_Scroll* scroll) { return scroll->y() < window->h() / 2; });
        ASSERT_NE(rows, nullptr);
        int contentH = 0;
        for (int i = 0; i < rows->children(); ++i)
          if (rows->child(i) != &rows->scrollbar && rows->child(i) != &rows->hscrollbar)
            contentH = std::max(contentH, rows->child(i)->h());
        rows->scroll_to(0, std::max(0, contentH - rows->h()));
        referenceShot("token_manager_information_end_0864.png");
        rows->scroll_to(0, 0);
      }
    }
    if (c.tokens == 7 && c.state == State::UserOptions && c.shown == Kind::Fingers)
      referenceShot("token_manager_seven_tokens_fingerprint" + scaleSuffix() + ".png");
    if (c.tokens == 7 && c.state == State::UserLogin) referenceShot("token_manager_seven_tokens_login" + scaleSuffix() + ".png");
    bool login = c.state == State::UserLogin || c.state == State::AdminLogin;
    if (login) {
      ASSERT_NO_FATAL_FAILURE(clickToggle(c.state == State::AdminLogin ? 0 : 1));
      ASSERT_NO_FATAL_FAILURE(clickToggle(c.state == State::AdminLogin ? 1 : 0));
    }
    if (c.tokens < 2) continue;
    // Every other entry from the second on, then back to the first: each click shows its token.
    for (int i = 1; i < c.tokens; ++i) {
      ASSERT_NO_FATAL_FAILURE(clickEntry(serialOf(i)));
      expectLayoutSound(when + ", after showing " + serialOf(i));
    }
    ASSERT_NO_FATAL_FAILURE(clickEntry(serialOf(0)));
    expectLayoutSound(when + ", back on the first token");
  }
}

// A person's certificate with a long subject and issuer, on a token whose name is the longest
// the list shows, in wide letters: every text stays inside its card or entry, clear of the
// buttons, and a shortened one shows whole where the pointer rests.
TEST_F(WindowLayoutTest, LongNamesAndCertificateTextsFitAndShowWholeWherePointed) {
  for (int tokens : {1, 4, 7}) {
    LayoutCase c{State::UserOptions, Kind::LongTexts, tokens};
    std::string when = describe(c) + " at " + screenGeometry();
    SCOPED_TRACE(when);
    ASSERT_NO_FATAL_FAILURE(enterState(c));
    ASSERT_TRUE(waitTraced("certificate-card \"" + kLongSubject + " |", 1));
    settle();
    expectLayoutSound(when);
    if (tokens > 1) {
      Fl_Button* entry = listEntry(serialOf(0));
      ASSERT_NE(entry, nullptr);
      EXPECT_STREQ(entry->label(), kWideName.c_str()) << "the list entry shows the whole name";
    }
    for (const std::string& text : {kLongSubject, "Issued by - " + kLongIssuer}) {
      auto* line = findWidget<manager::ui::FLFittedLabel>(
          window, [&](manager::ui::FLFittedLabel* label) { return label->text() == text; });
      ASSERT_NE(line, nullptr) << text;
      if (!line->shortened()) continue;  // whole already
      // The pointer on the shortened text: its tooltip window shows the whole text.
      Fl_Tooltip::enable();
      ASSERT_NO_FATAL_FAILURE(pointAt(line->x() + 20, line->y() + line->h() / 2));
      auto tooltipShown = [&] {
        for (Fl_Window* shown = Fl::first_window(); shown; shown = Fl::next_window(shown))
          if (shown != window && shown->visible() && shown->label() && manager::ui::literalLabel(text) == shown->label())
            return true;
        return false;
      };
      EXPECT_TRUE(pumpUntil(tooltipShown, 10)) << "no tooltip with \"" << text << "\"";
      ASSERT_NO_FATAL_FAILURE(pointAt(window->w() - 5, window->h() - 5));
      Fl_Tooltip::disable();
      EXPECT_TRUE(pumpUntil([&] { return !tooltipShown(); }, 10));
    }
    if (tokens == 4) referenceShot("token_manager_long_certificate" + scaleSuffix() + ".png");
  }
}

// Names, a maker, a subject and an issuer holding '@', "@@", "@->", '&', "&&" and letters beyond
// ASCII: each widget is given the text escaped for FLTK's label drawing and takes no shortcut from
// it, a shortened line's tooltip (and the tooltip window) holds the whole text escaped, and keys
// that would be the names' shortcuts switch no token.
TEST_F(WindowLayoutTest, OutsideTextsAreShownAsTheyAre) {
  using manager::ui::literalLabel;
  ASSERT_NO_FATAL_FAILURE(openWindow());
  int tokens = static_cast<int>(kOutsideNames.size());
  for (int i = 0; i < tokens; ++i) {
    std::string serial = serialOf(i);
    manager_tests::ScriptedToken token = scriptedToken(serial, i == 0 ? Kind::OutsideTexts : Kind::Certificate);
    token.info.label = kOutsideNames[static_cast<size_t>(i)];
    core->connect(serial, token);
    window->deviceConnected(serial);
  }
  ASSERT_TRUE(waitTraced("token-shown \"" + serialOf(0) + " |", 1));
  ASSERT_TRUE(waitTraced("device-list \"" + std::to_string(tokens) + " ", 1));
  settle();
  ASSERT_NO_FATAL_FAILURE(logIn("options \"user " + serialOf(0) + " changed\""));
  ASSERT_TRUE(waitTraced("certificate-card \"" + kOutsideSubject + " |", 1));
  settle();
  std::string when = "outside texts at " + screenGeometry();
  expectLayoutSound(when);
  // The device list.
  for (int i = 0; i < tokens; ++i) {
    Fl_Button* entry = listEntry(literalLabel(serialOf(i)));
    ASSERT_NE(entry, nullptr) << serialOf(i);
    EXPECT_EQ(std::string(entry->label()), literalLabel(kOutsideNames[static_cast<size_t>(i)]));
    EXPECT_FALSE(manager::ui::takesLabelShortcut(*entry)) << entry->label();
  }
  // The information panel: the name and the maker.
  auto* name = findWidget<manager::ui::FLEditableLabel>(window, [](manager::ui::FLEditableLabel*) { return true; });
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name->display()->label()), literalLabel(kOutsideNames[0]));
  auto* maker = findWidget<Fl_Box>(window, [](Fl_Box* box) {
    return box->label() && std::string(box->label()) == literalLabel(kOutsideMaker);
  });
  EXPECT_NE(maker, nullptr) << "the maker's row";
  // The certificate card: the subject whole, the issuer shortened with its whole text as tooltip.
  auto lineOf = [&](const std::string& text) {
    return findWidget<manager::ui::FLFittedLabel>(
        window, [&](manager::ui::FLFittedLabel* label) { return label->text() == text; });
  };
  manager::ui::FLFittedLabel* subject = lineOf(kOutsideSubject);
  ASSERT_NE(subject, nullptr);
  EXPECT_FALSE(subject->shortened());
  EXPECT_EQ(std::string(subject->label()), literalLabel(kOutsideSubject));
  std::string issuerText = "Issued by - " + kOutsideIssuer;
  manager::ui::FLFittedLabel* issuer = lineOf(issuerText);
  ASSERT_NE(issuer, nullptr);
  ASSERT_TRUE(issuer->shortened());
  std::string shown = issuer->label();
  EXPECT_EQ(shown.rfind("Issued by - @@+ Issuer & Co", 0), 0u) << shown;
  ASSERT_NE(issuer->tooltip(), nullptr);
  EXPECT_EQ(std::string(issuer->tooltip()), literalLabel(issuerText));
  // Pointed at, the issuer's tooltip window holds the escaped text.
  Fl_Tooltip::enable();
  ASSERT_NO_FATAL_FAILURE(pointAt(issuer->x() + 20, issuer->y() + issuer->h() / 2));
  auto tooltipShown = [&] {
    for (Fl_Window* open = Fl::first_window(); open; open = Fl::next_window(open))
      if (open != window && open->visible() && open->label() && literalLabel(issuerText) == open->label()) return true;
    return false;
  };
  EXPECT_TRUE(pumpUntil(tooltipShown, 10)) << "no tooltip with the issuer";
  ASSERT_NO_FATAL_FAILURE(pointAt(window->w() - 5, window->h() - 5));
  Fl_Tooltip::disable();
  EXPECT_TRUE(pumpUntil([&] { return !tooltipShown(); }, 10));
  referenceShot("token_manager_outside_texts" + scaleSuffix() + ".png");
  // The letters after each '&' as Alt shortcuts: the shown token stays. Each letter belongs to a
  // token other than the shown one, which a shortcut taken from its name would show.
  gui_harness::runOn(g_server->display(), {"xdotool", "windowfocus", "--sync", std::to_string(fl_xid(window))});
  size_t shownBefore = traced("token-shown");
  int released = g_keysHandled;
  gui_harness::runOn(g_server->display(), {"xdotool", "key", "alt+e", "alt+shift+e"});
  ASSERT_TRUE(pumpUntil([&] { return g_keysHandled >= released + 2; })) << "the keys did not arrive";
  settle();
  EXPECT_EQ(traced("token-shown"), shownBefore) << "a name's letter switched the shown token";
}

// View Keys on the 4096-bit key: every row and the whole public key can be read, the key wrapped
// in its box and scrolled to its end.
TEST_F(WindowLayoutTest, ViewKeysShowsTheWholeOfALongKey) {
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserOptions, Kind::LongTexts, 2}));
  ASSERT_TRUE(waitTraced("certificate-card \"" + kLongSubject + " |", 1));
  settle();
  std::string expectedKey =
      manager::ui::spacedHex(longCertificate().key().rsaModulus().data(), longCertificate().key().rsaModulus().size());
  bool inspected = false;
  closer.inspectKeys = [&](manager::ui::ViewKeysDialog& dialog) {
    inspected = true;
    Fl::flush();
    std::string when = "View Keys at " + screenGeometry();
    expectAllOnWindowAndWhole(&dialog, when);
    EXPECT_STREQ(dialog.fields[2]->value(), "RSA 4096");
    ASSERT_NE(dialog.publicKey, nullptr);
    EXPECT_EQ(dialog.publicKey->text(), expectedKey);
    manager::ui::FLWrappedValue& key = *dialog.publicKey;
    int left = key.x() + Fl::box_dx(key.box()), right = key.x() + key.w() - Fl::box_dx(key.box()) - key.scrollbar_width();
    fl_font(key.textfont(), key.textsize());
    int length = static_cast<int>(expectedKey.size());
    // Its first character whole at the box's left; then, scrolled down, its last one whole.
    int x = 0, y = 0;
    EXPECT_TRUE(key.position_to_xy(0, &x, &y));
    EXPECT_GE(x, left);
    int lines = key.count_lines(0, length, true);
    EXPECT_GT(lines, 3) << "the key is wrapped into lines";
    // Whole lines only: each line in view ends above the box's inner bottom, and at least two show.
    int lineH = key.lineHeight();
    int innerBottom = key.y() + key.h() - (Fl::box_dh(key.box()) - Fl::box_dy(key.box()));
    int whole = 0;
    for (int start = 0; start < length && key.position_to_xy(start, &x, &y); start = key.skip_lines(start, 1, true)) {
      EXPECT_LE(y + lineH, innerBottom) << "line " << whole + 1 << " of the key is cut";
      ++whole;
    }
    EXPECT_GE(whole, 2) << "whole lines of the key in view";
    key.scroll(lines, 0);
    Fl::flush();
    XSync(fl_display, False);
    referenceShot(dialog, "view_keys_4096" + scaleSuffix() + ".png");
    ASSERT_TRUE(key.position_to_xy(length - 2, &x, &y)) << "the key's end does not come into view";
    EXPECT_LE(x + static_cast<int>(fl_width(expectedKey.substr(length - 2, 1).c_str())), right);
  };
  auto* viewKeys = findWidget<manager::ui::FLActionBox>(
      window, [](manager::ui::FLActionBox* box) { return box->label() && std::string(box->label()) == "View Keys"; });
  ASSERT_NE(viewKeys, nullptr);
  size_t shown = traced("window-shown \"Velqor ViewKeysDialog\"");
  ASSERT_NO_FATAL_FAILURE(clickAt(viewKeys->x() + viewKeys->w() / 2, viewKeys->y() + viewKeys->h() / 2));
  EXPECT_EQ(traced("window-shown \"Velqor ViewKeysDialog\""), shown + 1);
  EXPECT_TRUE(inspected);
  closer.inspectKeys = nullptr;
}

// The shown token pulled while a dialog of the window is open: the dialog closes, and the "Token
// removed" notice that the shell shows first stays above the window and can be read, as the notice
// of a token plugged in does (no window manager keeps it up).
TEST_F(WindowLayoutTest, RemovedNoticeStaysAboveTheWindowWhenADialogWasOpen) {
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserOptions, Kind::Certificate, 2}));
  auto* change = findWidget<manager::ui::FLHoverButton>(
      window, [](manager::ui::FLHoverButton* button) { return button->imageName() == "change_password.png"; });
  ASSERT_NE(change, nullptr);
  platform::tray::Toast toast;
  bool pulled = false;
  closer.takeModal = [&](Fl_Window&) {
    // As the shell reports a removal: the notice, then the window's own handling.
    toast.show("Velqor DSC", "Token removed");
    window->deviceRemoved(serialOf(0));
    pulled = true;
  };
  Fl::add_timeout(0.0, [](void* button) { static_cast<Fl_Widget*>(button)->do_callback(); }, change);
  ASSERT_TRUE(pumpUntil([&] { return pulled && Fl::modal() == nullptr; })) << "the dialog did not close";
  ASSERT_TRUE(waitTraced("token-shown \"" + serialOf(1) + " |", 1));
  settle();
  ASSERT_TRUE(toast.shown());
  Fl_Window* notice = nullptr;
  for (Fl_Window* shown = Fl::first_window(); shown; shown = Fl::next_window(shown))
    if (shown->xclass() && std::string(shown->xclass()) == "VelqorToast") notice = shown;
  ASSERT_NE(notice, nullptr);
  // The server's stacking order: the notice above the window (the server may still be restacking).
  auto noticeAbove = [&] {
    XSync(fl_display, False);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(fl_display, DefaultRootWindow(fl_display), &root, &parent, &children, &count)) return false;
    int noticeAt = -1, windowAt = -1;
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == fl_xid(notice)) noticeAt = static_cast<int>(i);
      if (children[i] == fl_xid(window)) windowAt = static_cast<int>(i);
    }
    XFree(children);
    return windowAt >= 0 && noticeAt > windowAt;
  };
  ASSERT_TRUE(pumpUntil(noticeAbove, 5)) << "the notice lies beneath the window";
  Fl::flush();
  XSync(fl_display, False);
  // Its text on its pale card where it stands.
  std::string shot = g_files->path() + "/notice.ppm";
  ASSERT_TRUE(gui_harness::screenshot(g_server->display(), shot));
  gui_harness::RegionColours card =
      gui_harness::regionColours(shot, notice->x() + 4, notice->y() + 4, notice->w() - 8, notice->h() - 8, 0xF4F6FA);
  ASSERT_TRUE(card.read);
  EXPECT_GT(card.backgroundShare, 0.5);
  EXPECT_GT(card.darkPixels, 20);
  toast.hide();
}

// A rename of the shown token: its list entry reads the new name at once, without the token being
// read again or another one shown.
TEST_F(WindowLayoutTest, RenamedTokenShowsItsNewNameInTheListAtOnce) {
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserOptions, Kind::Certificate, 2}));
  std::string serial = serialOf(0);
  auto* label = findWidget<manager::ui::FLEditableLabel>(window, [](manager::ui::FLEditableLabel*) { return true; });
  ASSERT_NE(label, nullptr);
  // The edit button beside the name.
  Fl_Widget* edit = nullptr;
  Fl_Group* rows = label->parent();
  for (int i = 0; i < rows->children(); ++i)
    if (rows->child(i) != label && rows->child(i)->visible() && rows->child(i)->active() &&
        rows->child(i)->y() < label->y() + label->h() && rows->child(i)->y() + rows->child(i)->h() > label->y())
      edit = rows->child(i);
  ASSERT_NE(edit, nullptr);
  // No window manager: the test gives the window the keyboard.
  gui_harness::runOn(g_server->display(), {"xdotool", "windowfocus", "--sync", std::to_string(fl_xid(window))});
  ASSERT_NO_FATAL_FAILURE(clickAt(edit->x() + edit->w() / 2, edit->y() + edit->h() / 2));
  ASSERT_TRUE(pumpUntil([&] { return label->editing(); }));
  gui_harness::runOn(g_server->display(), {"xdotool", "key", "ctrl+a", "BackSpace"});
  gui_harness::runOn(g_server->display(), {"xdotool", "type", "--delay", "10", kWideName});
  gui_harness::runOn(g_server->display(), {"xdotool", "key", "Return"});
  ASSERT_TRUE(waitTraced("renamed \"" + serial + " | " + kWideName + "\"", 1));
  Fl_Button* entry = listEntry(serial);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->label(), kWideName.c_str());
  EXPECT_EQ(core->tokenInfo(serial).label, kWideName);
  settle();
  expectLayoutSound("after the rename at " + screenGeometry());
  EXPECT_EQ(label->text(), kWideName);
}

// The widget walk's checks fail where they must: a control off the window or cut off by its group,
// a text longer than its box, a text under a button; a control far down a scroll area's content
// counts as reachable.
TEST_F(WindowLayoutTest, WidgetWalkFindsControlsOffTheWindowCutTextsAndTextsUnderButtons) {
  auto act = [](Fl_Widget*, void*) {};
  Fl_Window probe(300, 200, "probe");
  auto* inside = new Fl_Button(10, 10, 80, 30, "Inside");
  inside->callback(act);
  auto* below = new Fl_Button(10, 190, 80, 30, "Below");  // its lower part beyond the window's edge
  below->callback(act);
  auto* group = new Fl_Group(150, 10, 100, 40);
  auto* cutOff = new Fl_Button(200, 10, 80, 30, "Cut");  // reaches out of its group
  cutOff->callback(act);
  group->end();
  auto* scroll = new Fl_Scroll(150, 60, 100, 80);
  scroll->type(Fl_Scroll::VERTICAL);
  auto* farDown = new Fl_Button(155, 400, 60, 30, "Far");  // reached by scrolling
  farDown->callback(act);
  scroll->end();
  auto* longText = new Fl_Box(10, 60, 40, 20, "A text far too long for its box");
  longText->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  auto* underButton = new Fl_Box(10, 100, 200, 20, "Under the button");
  underButton->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  auto* over = new Fl_Button(40, 95, 40, 30, "X");
  over->callback(act);
  probe.end();
  probe.show();
  ASSERT_TRUE(pumpUntil([&] { return probe.shown() && probe.visible(); }));

  auto mentions = [](const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  std::vector<std::string> outside = controlsOutside(&probe);
  EXPECT_TRUE(mentions(outside, "\"Below\""));
  EXPECT_TRUE(mentions(outside, "\"Cut\""));
  EXPECT_FALSE(mentions(outside, "\"Inside\""));
  EXPECT_FALSE(mentions(outside, "\"Far\""));
  EXPECT_EQ(outside.size(), 2u);
  std::vector<std::string> cut = textsCut(&probe);
  EXPECT_TRUE(mentions(cut, "A text far too long"));
  EXPECT_FALSE(mentions(cut, "Under the button"));
  std::vector<std::string> under = textsUnderControls(&probe);
  EXPECT_TRUE(mentions(under, "Under the button"));
  EXPECT_FALSE(mentions(under, "Inside"));
  probe.hide();
}

// The information panel drawn once, as on a token's first display: every text that lies wholly in
// the rows' view shows down to its lower half (FLTK's scroll area would clip along the strip where
// a scroll bar of the default size stood before it decided that none was needed).
TEST_F(WindowLayoutTest, InformationRowsAreWholeOnTheirFirstDraw) {
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserLogin, Kind::Certificate, 2}));
  ASSERT_NO_FATAL_FAILURE(clickEntry(serialOf(1)));  // a new panel, drawn once
  auto* rows = findWidget<Fl_Scroll>(window, [&](Fl_Scroll* scroll) { return scroll->y() < window->h() / 2; });
  ASSERT_NE(rows, nullptr);
  XSync(fl_display, False);  // the server has drawn what FLTK sent
  std::string shot = g_files->path() + "/first-draw.ppm";
  ASSERT_TRUE(gui_harness::screenshot(g_server->display(), shot));
  gui_harness::Geometry at = gui_harness::windowGeometry(g_server->display(), std::to_string(fl_xid(window)));
  int viewBottom = rows->y() + rows->h() - (rows->hscrollbar.visible() ? rows->hscrollbar.h() : 0);
  int checked = 0;
  std::function<void(Fl_Widget*)> visit = [&](Fl_Widget* widget) {
    if (Fl_Group* group = widget->as_group()) {
      for (int i = 0; i < group->children(); ++i) visit(group->child(i));
      return;
    }
    if (!dynamic_cast<Fl_Box*>(widget) || !widget->label() || !*widget->label()) return;
    if (widget->y() < rows->y() || widget->y() + widget->h() > viewBottom) return;
    fl_font(widget->labelfont(), widget->labelsize());
    int textW = 0, textH = 0;
    fl_measure(widget->label(), textW, textH, 0);
    int textTop = widget->y() + (widget->h() - textH) / 2;
    // The band from the middle of the line to three quarters down holds every glyph's lower half.
    gui_harness::RegionColours band =
        gui_harness::regionColours(shot, at.x + widget->x(), at.y + textTop + textH / 2, textW, textH / 4, 0xF5F7FA);
    ASSERT_TRUE(band.read);
    EXPECT_LT(band.backgroundShare, 0.95) << "\"" << widget->label() << "\" is cut at its bottom";
    ++checked;
  };
  visit(rows);
  EXPECT_GE(checked, 6);  // Name and the first rows' captions and values
}

// The list grows under a panel that is already up: the panel moves below it.
TEST_F(WindowLayoutTest, PanelsMoveBelowTheListAsTokensArrive) {
  for (State state : {State::UserLogin, State::UserOptions}) {
    LayoutCase c{state, Kind::Fingers, 1};
    SCOPED_TRACE(describe(c));
    ASSERT_NO_FATAL_FAILURE(enterState(c));
    for (int i = 1; i < 7; ++i) {
      std::string serial = serialOf(i);
      core->connect(serial, scriptedToken(serial, Kind::Certificate));
      window->deviceConnected(serial);
      ASSERT_TRUE(waitTraced("device-list \"" + std::to_string(i + 1) + " ", 1));
      settle();
      expectLayoutSound(describe(c) + " and " + std::to_string(i) + " token(s) more");
    }
    ASSERT_NO_FATAL_FAILURE(clickEntry(serialOf(6)));
    expectLayoutSound(describe(c) + ", the last token shown");
  }
}

// Logged in, the token's information read fails at Refresh: as when it is shown afresh and its
// read fails, no option button stays and the login is disabled.
TEST_F(WindowLayoutTest, FailedReadAtRefreshLeavesNoOptionAndTheLoginDisabled) {
  for (int tokens : {1, 2}) {
    LayoutCase c{State::UserOptions, Kind::Certificate, tokens};
    SCOPED_TRACE(describe(c));
    ASSERT_NO_FATAL_FAILURE(enterState(c));
    std::string first = serialOf(0);
    // The information panel's last control is Refresh.
    auto* rows = findWidget<Fl_Scroll>(window, [&](Fl_Scroll* scroll) { return scroll->y() < window->h() / 2; });
    ASSERT_NE(rows, nullptr);
    Fl_Widget* refresh = rows->parent()->child(rows->parent()->children() - 1);
    ASSERT_TRUE(refresh->visible());
    core->setResult("tokenInfo", 40);
    size_t failures = traced("token-read-failed \"" + first + "\"");
    size_t pictures = traced("no-device");
    size_t refreshed = traced("overlay \"Refreshing token, please wait..\"");
    size_t disabled = traced("login-state \"disabled\"");
    ASSERT_NO_FATAL_FAILURE(clickAt(refresh->x() + refresh->w() / 2, refresh->y() + refresh->h() / 2));
    ASSERT_TRUE(waitTraced("overlay \"Refreshing token, please wait..\"", refreshed + 1));
    ASSERT_TRUE(waitTraced("no-device", pictures + 1));
    settle();
    EXPECT_EQ(traced("token-read-failed \"" + first + "\""), failures + 1);
    EXPECT_EQ(traced("login-state \"disabled\""), disabled + 1);
    // Left column: only the list's entries; the login panel is there and off.
    for (const Control& control : controlsOf(window)) {
      if (control.shown.x > window->w() / 3) continue;
      bool entry = control.widget->tooltip() != nullptr;
      EXPECT_TRUE(entry) << "still usable: " << control.name();
    }
    auto* input = findWidget<Fl_Secret_Input>(window, [](Fl_Secret_Input*) { return true; });
    ASSERT_NE(input, nullptr);
    EXPECT_FALSE(input->active());
    manager::ui::FLPillToggle* toggle = roleToggle();
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->active);
    // A click where Change Password stood opens nothing.
    size_t dialogs = traced("window-shown \"Velqor ChangePasswordDialog\"");
    ASSERT_NO_FATAL_FAILURE(clickAt(window->w() / 6, window->h() / 2));
    settle();
    EXPECT_EQ(traced("window-shown \"Velqor ChangePasswordDialog\""), dialogs);
    core->setResult("tokenInfo", 0);
  }
}

// What the user's store holds: each entry's thumbprint, token and adder.
std::vector<std::string> storeContents(const platform::cert_store::CertStore& store) {
  std::vector<std::string> entries;
  for (const platform::cert_store::Entry& entry : store.enumerate())
    entries.push_back(entry.thumbprint + " " + entry.tokenSerial + " " + entry.addedBy);
  return entries;
}

// Enter on a question whose Yes destroys something (a real key press into the question) answers
// No: the token and the user's certificate store stay as they were and no password is asked for.
TEST_F(WindowLayoutTest, EnterOnEachDestructiveQuestionLeavesTokenAndStoreAsTheyWere) {
  auto option = [this](const std::string& picture) {
    return [this, picture]() -> Fl_Widget* {
      return findWidget<manager::ui::FLHoverButton>(
          window, [&](manager::ui::FLHoverButton* button) { return button->imageName() == picture; });
    };
  };
  auto cardAction = [this](const std::string& text) {
    return [this, text]() -> Fl_Widget* {
      return findWidget<manager::ui::FLActionBox>(
          window, [&](manager::ui::FLActionBox* box) { return box->label() && text == box->label(); });
    };
  };
  struct Case {
    const char* name;
    State state;
    std::function<Fl_Widget*()> control;
  } cases[] = {
      {"delete a certificate", State::UserOptions, cardAction("Delete")},
      {"delete a key pair", State::UserOptions, cardAction("Delete Key Pair")},
      {"initialise", State::AdminOptions, option("initialize_key.png")},
      {"zeroize", State::AdminOptions, option("zeroize_key.png")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempFolder storeFolder;
    platform::cert_store::CertStore userStore(storeFolder.path() + "/MY");
    std::string error;
    ASSERT_TRUE(userStore.open(error)) << error;
    manager_tests::ScriptedToken held = scriptedToken(serialOf(0), Kind::AllActions);
    ASSERT_TRUE(userStore.add(manager::window::certificateDer(held.certificates.at(0)), std::nullopt,
                              kStoreAddedBy, serialOf(0), error))
        << error;
    store = &userStore;
    ASSERT_NO_FATAL_FAILURE(enterState({c.state, Kind::AllActions, 1}));
    store = nullptr;
    Fl_Widget* control = c.control();
    ASSERT_NE(control, nullptr) << "the window does not offer it";
    std::vector<std::string> storeBefore = storeContents(userStore);
    size_t certificatesBefore = core->storedCertificates(serialOf(0)).size();
    size_t keyPairsBefore = core->storedKeyPairs(serialOf(0)).size();
    ASSERT_EQ(certificatesBefore, 1u);
    ASSERT_EQ(keyPairsBefore, 2u);
    core->clearCalls();

    std::vector<std::string> asked;  // the classes of the modal windows that opened, in turn
    auto classOf = [](Fl_Window& shown) { return std::string(shown.xclass() ? shown.xclass() : "?"); };
    Fl_Window* question = nullptr;
    const std::string overlayLine = "overlay \"Please wait...\"";
    size_t overlaysBefore = traced(overlayLine);
    bool dimmed = false;  // the processing overlay was up when the question showed
    std::function<void(Fl_Window&)> cancelWhatFollows = [&](Fl_Window& modal) {
      closer.takeModal = cancelWhatFollows;
      if (&modal == question && classOf(modal) == "ConfirmationDialog") return;  // its Enter not handled yet
      asked.push_back(classOf(modal));
      if (auto* dialog = dynamic_cast<manager::ui::FLDialog*>(&modal)) dialog->setResult(0);
      modal.hide();
    };
    closer.takeModal = [&](Fl_Window& shown) {
      question = &shown;
      dimmed = traced(overlayLine) > overlaysBefore;
      asked.push_back(classOf(shown));
      gui_harness::runOn(g_server->display(), {"xdotool", "windowfocus", "--sync", std::to_string(fl_xid(&shown))});
      gui_harness::runOn(g_server->display(), {"xdotool", "key", "Return"});
      closer.takeModal = cancelWhatFollows;  // a password question after a Yes would be cancelled
    };
    Fl::add_timeout(0.0, [](void* pressed) { static_cast<Fl_Widget*>(pressed)->do_callback(); }, control);
    ASSERT_TRUE(pumpUntil([&] { return !asked.empty() && Fl::modal() == nullptr; })) << "no question came";
    settle();
    closer.takeModal = nullptr;
    EXPECT_EQ(asked, std::vector<std::string>{"ConfirmationDialog"}) << "Enter answered Yes";
    EXPECT_TRUE(dimmed) << "the question opened without the processing overlay";
    EXPECT_EQ(core->storedCertificates(serialOf(0)).size(), certificatesBefore);
    EXPECT_EQ(core->storedKeyPairs(serialOf(0)).size(), keyPairsBefore);
    for (const std::string& call : core->tokenCalls())
      for (const char* destroying : {"initializeToken", "zeroizeKey", "deleteKeyPair", "deleteCertificate"})
        EXPECT_EQ(call.rfind(destroying, 0), std::string::npos) << call;
    EXPECT_EQ(storeContents(userStore), storeBefore);
    closeWindow();
  }
}

// The "Token removed" notice shown while the certificate viewer is open covers none of the viewer's
// controls (at 0.864 the viewer leaves no corner of the work area free for it).
TEST_F(WindowLayoutTest, NoticeStandsClearOfTheViewersControls) {
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserOptions, Kind::Certificate, 2}));
  auto* view = findWidget<manager::ui::FLActionBox>(
      window, [](manager::ui::FLActionBox* box) { return box->label() && std::string(box->label()) == "View Certificate"; });
  ASSERT_NE(view, nullptr);
  platform::tray::Toast toast;
  std::vector<std::string> covered;
  bool looked = false;
  closer.takeModal = [&](Fl_Window& viewer) {
    toast.show("Velqor DSC", "Token removed");
    Fl_Window* notice = nullptr;
    for (Fl_Window* shown = Fl::first_window(); shown; shown = Fl::next_window(shown))
      if (shown->xclass() && std::string(shown->xclass()) == "VelqorToast") notice = shown;
    if (notice) {
      platform::tray::Box at{notice->x(), notice->y(), notice->w(), notice->h()};
      for (const manager_window_tests::Control& control : controlsOf(&viewer)) {
        platform::tray::Box box{viewer.x() + control.shown.x, viewer.y() + control.shown.y, control.shown.w,
                                control.shown.h};
        if (platform::tray::overlapArea(at, box) > 0) covered.push_back(control.name());
      }
    }
    looked = notice != nullptr;
    toast.hide();
    viewer.hide();
  };
  Fl::add_timeout(0.0, [](void* pressed) { static_cast<Fl_Widget*>(pressed)->do_callback(); }, view);
  ASSERT_TRUE(pumpUntil([&] { return looked && Fl::modal() == nullptr; })) << "the viewer did not open";
  settle();
  EXPECT_TRUE(covered.empty()) << "the notice covers " << covered.front();
}

// A tooltip of a list entry goes when the list scrolls under it, rather than standing over another
// entry and taking the click meant for it.
TEST_F(WindowLayoutTest, TooltipGoesWhenTheListScrolls) {
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserLogin, Kind::Certificate, 7}));
  Fl_Button* entry = listEntry(serialOf(0));
  ASSERT_NE(entry, nullptr);
  auto* list = dynamic_cast<Fl_Scroll*>(entry->parent());
  ASSERT_NE(list, nullptr) << "seven tokens: the list scrolls";
  ASSERT_NO_FATAL_FAILURE(scrollIntoView(entry));
  Fl_Tooltip::enable();
  auto tooltipShown = [&] {
    for (Fl_Window* open = Fl::first_window(); open; open = Fl::next_window(open))
      if (open != window && open->visible() && open->label() && serialOf(0) == open->label()) return true;
    return false;
  };
  ASSERT_NO_FATAL_FAILURE(pointAt(entry->x() + entry->w() / 2, entry->y() + entry->h() / 2));
  bool appeared = pumpUntil(tooltipShown, 10);
  int before = list->yposition();
  const char* wheel = before == 0 ? "5" : "4";  // towards the other entries
  if (appeared) gui_harness::runOn(g_server->display(), {"xdotool", "click", wheel});
  bool scrolled = appeared && pumpUntil([&] { return list->yposition() != before; });
  if (scrolled) settle();
  bool stayed = tooltipShown();
  ASSERT_NO_FATAL_FAILURE(pointAt(window->w() - 5, window->h() - 5));
  Fl_Tooltip::disable();
  ASSERT_TRUE(appeared) << "no tooltip over the entry";
  ASSERT_TRUE(scrolled) << "the list did not scroll";
  EXPECT_FALSE(stayed) << "the tooltip stayed after the list scrolled";
}

// The keyboard alone, without a window manager and with the pointer still in the screen's corner:
// the password typed and Enter log in; Tab goes round every control that acts, in reading order
// (the left column top to bottom, then the right one, then the title bar), each showing the kit's
// focus frame; Enter or Space opens Fingerprints, Import and View Keys, Escape closes each and the
// keyboard is back on the control that opened it; Enter on Logout logs out.
class KeyboardWalk {
 public:
  KeyboardWalk(TokenManager& window, const std::string& display) : window_(window), display_(display) {}

  // One key (an xdotool name) or "=text", handled by the window before this returns.
  void press(const std::string& key) {
    bool text = key.size() > 1 && key[0] == '=';
    int before = g_keysHandled, count = text ? static_cast<int>(key.size()) - 1 : 1;
    gui_harness::runOn(display_, text ? std::vector<std::string>{"xdotool", "type", "--delay", "15", key.substr(1)}
                                      : std::vector<std::string>{"xdotool", "key", key});
    ASSERT_TRUE(pumpUntil([&] { return g_keysHandled >= before + count; })) << "the window never handled " << key;
  }

  // Tab until the control has the focus; false when a whole round passed without it.
  bool tabTo(Fl_Widget* control) {
    for (int presses = 0; presses < 80 && Fl::focus() != control; ++presses) {
      press("Tab");
      if (testing::Test::HasFatalFailure()) return false;
    }
    return Fl::focus() == control;
  }

  // Once round with Tab (or the key given) from the control that has the focus: every control the
  // focus reached, in turn, each press's control handed to afterEach.
  std::vector<Fl_Widget*> round(const std::string& key = "Tab",
                                const std::function<void(Fl_Widget*)>& afterEach = nullptr) {
    std::vector<Fl_Widget*> reached;
    Fl_Widget* first = Fl::focus();
    for (int presses = 0; presses < 80; ++presses) {
      press(key);
      if (testing::Test::HasFatalFailure()) break;
      Fl::wait(0);  // what follows the keyboard (a list scrolling to it) runs before the look
      if (afterEach) afterEach(Fl::focus());
      if (Fl::focus() == first) break;
      reached.push_back(Fl::focus());
    }
    if (first) reached.insert(reached.begin(), first);
    return reached;
  }

  // The key opens a dialog of that class; Escape, typed once the server shows it, closes it.
  // Gives whether it was seen.
  bool openAndEscape(const std::string& key, const std::string& className) {
    struct Watch {
      std::string className, display;
      bool seen = false;
      static void poll(void* self) {
        auto* watch = static_cast<Watch*>(self);
        auto* dialog = dynamic_cast<manager::ui::FLDialog*>(Fl::modal());
        XWindowAttributes attributes;
        if (dialog && dialog->className() == watch->className && dialog->shown() &&
            XGetWindowAttributes(fl_display, fl_xid(dialog), &attributes) && attributes.map_state == IsViewable) {
          watch->seen = true;
          gui_harness::runOn(watch->display, {"xdotool", "key", "Escape"});
          return;
        }
        Fl::repeat_timeout(0.05, poll, self);
      }
    } watch{className, display_};
    Fl::add_timeout(0.05, Watch::poll, &watch);
    press(key);
    // The window's own work behind the dialog (an overlay, a fetch on a worker) ends after it.
    pumpUntil([&] { return watch.seen && Fl::modal() == nullptr; });
    Fl::remove_timeout(Watch::poll, &watch);
    return watch.seen;
  }

  // The colour (0xRRGGBB) of the window's pixel on the screen.
  unsigned pixel(int x, int y) {
    window_.redraw();
    Fl::flush();
    XSync(fl_display, False);
    XImage* image = XGetImage(fl_display, fl_xid(&window_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFFu;
    unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return static_cast<unsigned>(value & 0xFFFFFF);
  }

 private:
  TokenManager& window_;
  std::string display_;
};

std::string nameOf(Fl_Widget* control) {
  if (!control) return "nothing";
  if (auto* picture = dynamic_cast<manager::ui::FLHoverButton*>(control)) return picture->imageName();
  if (control->label()) return control->label();
  if (control->tooltip()) return control->tooltip();
  return "a control at " + std::to_string(control->x()) + "," + std::to_string(control->y());
}

// The controls of the window that act now: buttons with an action, fields, the pill switches.
void actingControls(Fl_Widget* widget, std::vector<Fl_Widget*>& found) {
  if (!widget->visible() || !widget->active()) return;
  bool acting = (dynamic_cast<Fl_Button*>(widget) && widget->callback() != Fl_Widget::default_callback) ||
                dynamic_cast<Fl_Secret_Input*>(widget) ||
                (dynamic_cast<manager::ui::FLPillToggle*>(widget) && static_cast<manager::ui::FLPillToggle*>(widget)->active);
  if (acting) found.push_back(widget);
  if (Fl_Group* group = widget->as_group())
    for (int i = 0; i < group->children(); ++i) actingControls(group->child(i), found);
}

TEST_F(WindowLayoutTest, KeyboardAloneLogsInOpensFingerprintsImportAndViewKeysAndLogsOut) {
  services.manageFingerprints = [](const std::string& serial, float sx, float sy) {
    auto fingers = std::make_shared<manager_tests::FixedFingerprints>(serial, 10, std::vector<std::string>{"Thumb"});
    manager::ui::FingerPrintManagementDialog dialog(serial, sx, sy, fingers);
    return dialog.showModal();
  };
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserLogin, Kind::Fingers, 2}));
  closer.leaveOpen = true;
  const std::string serial = serialOf(0);
  gui_harness::runOn(g_server->display(), {"xdotool", "mousemove", "--sync", "0", "0"});
  // No window manager: the test gives the window the keyboard, once.
  gui_harness::runOn(g_server->display(), {"xdotool", "windowfocus", "--sync", std::to_string(fl_xid(window))});
  ASSERT_TRUE(pumpUntil([] { return dynamic_cast<Fl_Secret_Input*>(Fl::focus()) != nullptr; }))
      << "the password field has no keyboard: " << nameOf(Fl::focus());
  KeyboardWalk walk(*window, g_server->display());
  ASSERT_NO_FATAL_FAILURE(walk.press("=12345678"));
  ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
  ASSERT_TRUE(waitTraced("options \"user " + serial + " changed\"", 1));
  settle();

  std::vector<Fl_Widget*> wanted;
  actingControls(window, wanted);
  ASSERT_NE(Fl::focus(), nullptr) << "the keyboard went nowhere after logging in";
  int rightX = static_cast<int>(351 * expectedScale), contentTop = static_cast<int>(55 * expectedScale);
  // On the first control of the left column, not on the title bar that was all that was left while
  // the options were built.
  EXPECT_TRUE(Fl::focus()->y() >= contentTop && Fl::focus()->x() < rightX)
      << "after logging in the keyboard is on " << nameOf(Fl::focus());
  std::vector<Fl_Widget*> round = walk.round();
  ASSERT_FALSE(HasFatalFailure());
  for (Fl_Widget* control : wanted)
    EXPECT_NE(std::find(round.begin(), round.end(), control), round.end()) << "Tab never reached " << nameOf(control);
  auto band = [&](Fl_Widget* control) { return control->y() < contentTop ? 2 : control->x() >= rightX ? 1 : 0; };
  std::vector<Fl_Widget*> reading = round;
  // Read from the left column's first control on.
  auto start = std::find_if(reading.begin(), reading.end(), [&](Fl_Widget* c) { return band(c) == 0; });
  std::rotate(reading.begin(), start, reading.end());
  for (size_t i = 1; i < reading.size(); ++i) {
    Fl_Widget *previous = reading[i - 1], *control = reading[i];
    EXPECT_LE(band(previous), band(control)) << nameOf(control) << " comes after " << nameOf(previous);
    if (band(previous) == 0 && band(control) == 0) {
      EXPECT_GT(control->y(), previous->y()) << nameOf(control) << " comes after " << nameOf(previous);
    }
  }

  auto option = [&](const char* picture) {
    return findWidget<manager::ui::FLHoverButton>(
        window, [&](manager::ui::FLHoverButton* b) { return b->imageName() == picture; });
  };
  auto viewKeys = [&] {
    return findWidget<manager::ui::FLActionBox>(
        window, [](manager::ui::FLActionBox* box) { return box->label() && std::string(box->label()) == "View Keys"; });
  };
  struct Step {
    std::function<Fl_Widget*()> find;  // found anew: closing Fingerprints builds the options and cards again
    const char* key;
    const char* dialog;
  };
  const Step steps[] = {{[&] { return option("fp_management.png"); }, "Return", "FingerPrintManagementDialog"},
                        {[&] { return option("import_certificate.png"); }, "space", "ImportDialog"},
                        {viewKeys, "Return", "ViewKeysDialog"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.dialog);
    Fl_Widget* control = step.find();
    ASSERT_NE(control, nullptr);
    // The kit's focus frame shows at the middle of its left edge, inside the control: the focus
    // green, or white over a green picture.
    auto* picture = dynamic_cast<manager::ui::FLHoverButton*>(control);
    int frameX = control->x() + (picture ? picture->focusFrameInset() : 2);
    int frameY = control->y() + control->h() / 2;
    unsigned unfocused = walk.pixel(frameX, frameY);
    ASSERT_TRUE(walk.tabTo(control)) << "Tab never reached it";
    unsigned focused = walk.pixel(frameX, frameY);
    EXPECT_TRUE(focused == 0x228B57u || focused == 0xFFFFFFu) << std::hex << focused;
    EXPECT_NE(focused, unfocused) << "no focus frame";
    size_t shown = traced("window-shown \"Velqor " + std::string(step.dialog) + "\"");
    EXPECT_TRUE(walk.openAndEscape(step.key, step.dialog)) << "the key did not open it";
    EXPECT_EQ(traced("window-shown \"Velqor " + std::string(step.dialog) + "\""), shown + 1);
    settle();
    Fl::wait(0);  // the window's keyboard check after options built again
    EXPECT_EQ(Fl::focus(), step.find()) << "the keyboard went to " << nameOf(Fl::focus());
  }

  // The device list moves with the arrow keys (Enter or Space would show the entry's token).
  auto entry = [&](const std::string& entrySerial) {
    return findWidget<Fl_Button>(window, [&](Fl_Button* b) { return b->tooltip() && entrySerial == b->tooltip(); });
  };
  ASSERT_TRUE(walk.tabTo(entry(serialOf(0))));
  ASSERT_NO_FATAL_FAILURE(walk.press("Down"));
  EXPECT_EQ(Fl::focus(), entry(serialOf(1))) << "Down went to " << nameOf(Fl::focus());
  ASSERT_NO_FATAL_FAILURE(walk.press("Up"));
  EXPECT_EQ(Fl::focus(), entry(serialOf(0))) << "Up went to " << nameOf(Fl::focus());

  Fl_Widget* logout = option("logout.png");
  ASSERT_NE(logout, nullptr);
  ASSERT_TRUE(walk.tabTo(logout));
  size_t loginShown = traced("login-state \"user\"");
  ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
  EXPECT_TRUE(waitTraced("login-state \"user\"", loginShown + 1)) << "Enter on Logout did not log out";
  closer.leaveOpen = false;
}

// Whether the control lies whole on the window and inside the view of every scroll area it is in.
bool inSight(Fl_Widget& control, Fl_Window& window) {
  auto inside = [&](int x, int y, int w, int h) {
    return control.x() >= x && control.y() >= y && control.x() + control.w() <= x + w &&
           control.y() + control.h() <= y + h;
  };
  if (!inside(0, 0, window.w(), window.h())) return false;
  for (Fl_Group* group = control.parent(); group && group != &window; group = group->parent()) {
    auto* scroll = dynamic_cast<Fl_Scroll*>(group);
    if (!scroll) continue;
    // The view: inside the box, left of and above the scroll bars shown.
    Fl_Boxtype box = scroll->box();
    int w = scroll->w() - Fl::box_dw(box) - (scroll->scrollbar.visible() ? scroll->scrollbar.w() : 0);
    int h = scroll->h() - Fl::box_dh(box) - (scroll->hscrollbar.visible() ? scroll->hscrollbar.h() : 0);
    if (!inside(scroll->x() + Fl::box_dx(box), scroll->y() + Fl::box_dy(box), w, h)) return false;
  }
  return true;
}

// The window's pixels in the box as the server shows them now, without drawing anything again.
std::vector<unsigned long> shownPixels(Fl_Window& window, int x, int y, int w, int h) {
  Fl::flush();
  XSync(fl_display, False);
  std::vector<unsigned long> pixels;
  XImage* image = XGetImage(fl_display, fl_xid(&window), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
  if (!image) return pixels;
  for (int row = 0; row < h; ++row)
    for (int column = 0; column < w; ++column) pixels.push_back(XGetPixel(image, column, row));
  XDestroyImage(image);
  return pixels;
}

// The topmost shown control of the left column below the device list: what a white band from
// the list's hidden entries would paint over.
Fl_Widget* controlBelow(Fl_Widget& list, Fl_Group& group, int rightColumnX) {
  Fl_Widget* below = nullptr;
  for (int i = 0; i < group.children(); ++i) {
    Fl_Widget* child = group.child(i);
    if (!child->visible() || &list == child || list.contains(child)) continue;
    Fl_Widget* candidate = child->as_group() ? controlBelow(list, *child->as_group(), rightColumnX) : child;
    bool under = candidate && candidate->x() < rightColumnX && candidate->y() >= list.y() + list.h();
    if (under && (!below || candidate->y() < below->y())) below = candidate;
  }
  return below;
}

// Seven tokens and a token with more certificates than its list shows: once round with Tab before
// and after logging in, the control with the keyboard lies in sight after every press (the lists
// scroll to it), and the control below the device list keeps its pixels whatever entry takes or
// loses the keyboard.
TEST_F(WindowLayoutTest, KeyboardStaysInSightAndPaintsNothingOverTheControlBelowTheList) {
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserLogin, Kind::ManyCertificates, 7}));
  closer.leaveOpen = true;
  parkPointerAndFocusWindow();
  ASSERT_TRUE(pumpUntil([] { return dynamic_cast<Fl_Secret_Input*>(Fl::focus()) != nullptr; }));
  KeyboardWalk walk(*window, g_server->display());
  Fl_Button* firstEntry = listEntry(serialOf(0));
  ASSERT_NE(firstEntry, nullptr);
  Fl_Widget* list = firstEntry->parent();
  ASSERT_NE(dynamic_cast<Fl_Scroll*>(list), nullptr) << "seven tokens: the list scrolls";
  int rightX = static_cast<int>(351 * expectedScale);
  auto roundChecked = [&](const std::string& when) {
    Fl_Widget* under = controlBelow(*list, *window, rightX);
    ASSERT_NE(under, nullptr) << when;
    std::vector<unsigned long> underPixels = shownPixels(*window, under->x(), under->y(), under->w(), under->h());
    Fl_Widget* first = Fl::focus();
    int outOfSight = 0, paintedOver = 0;
    for (int press = 1; press <= 80; ++press) {
      ASSERT_NO_FATAL_FAILURE(walk.press("Tab"));
      Fl::wait(0);  // what follows the keyboard runs before the drawing
      Fl_Widget* focused = Fl::focus();
      ASSERT_TRUE(focused && focused != window && window->contains(focused)) << when << ": Tab " << press;
      if (!inSight(*focused, *window) && outOfSight++ < 3)
        ADD_FAILURE() << when << ": Tab " << press << " went to " << nameOf(focused) << ", out of sight";
      bool same =
          focused == under || shownPixels(*window, under->x(), under->y(), under->w(), under->h()) == underPixels;
      if (!same && paintedOver++ < 3)
        ADD_FAILURE() << when << ": Tab " << press << " to " << nameOf(focused) << " painted over " << nameOf(under);
      if (focused == first) return;
    }
    ADD_FAILURE() << when << ": Tab never came round";
  };
  // The role switched with the arrow keys: the keys go to the password field, which shows its ring.
  manager::ui::FLPillToggle* toggle = roleToggle();
  ASSERT_NE(toggle, nullptr);
  ASSERT_TRUE(walk.tabTo(toggle));
  for (const char* key : {"Right", "Left"}) {
    if (Fl::focus() != toggle) {
      ASSERT_NO_FATAL_FAILURE(walk.press("shift+Tab"));
    }
    ASSERT_EQ(Fl::focus(), toggle);
    ASSERT_NO_FATAL_FAILURE(walk.press(key));
    Fl::wait(0);
    auto* field = dynamic_cast<Fl_Secret_Input*>(Fl::focus());
    ASSERT_NE(field, nullptr) << key << " left the keyboard on " << nameOf(Fl::focus());
    std::vector<unsigned long> edge = shownPixels(*window, field->x(), field->y() + field->h() / 2, 1, 1);
    ASSERT_EQ(edge.size(), 1u);
    EXPECT_EQ(edge[0] & 0xFFFFFF, 0x228B57u) << key << ": the password field shows no focus ring";
  }
  ASSERT_NO_FATAL_FAILURE(roundChecked("at the login"));
  ASSERT_NO_FATAL_FAILURE(walk.press("=12345678"));
  ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
  ASSERT_TRUE(waitTraced("options \"user " + serialOf(0) + " changed\"", 1));
  ASSERT_TRUE(waitTraced("certificates \"user 4 ", 1));
  settle();
  ASSERT_NO_FATAL_FAILURE(roundChecked("logged in"));
  closer.leaveOpen = false;
}

// Each window opened from the main window with the keyboard, closed by Enter, by Escape and by
// its own close control (Tab to it, Space): the keyboard is back on the control that opened it,
// or on the one that took its place when the window's options were built again. Fingerprints
// builds them again when closed by Close.
TEST_F(WindowLayoutTest, KeyboardComesBackFromEachWindowHoweverItWasClosed) {
  services.manageFingerprints = [](const std::string& serial, float sx, float sy) {
    auto fingers = std::make_shared<manager_tests::FixedFingerprints>(serial, 10, std::vector<std::string>{"Thumb"});
    manager::ui::FingerPrintManagementDialog dialog(serial, sx, sy, fingers);
    return dialog.showModal();
  };
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserOptions, Kind::Fingers, 2}));
  closer.leaveOpen = true;
  parkPointerAndFocusWindow();
  KeyboardWalk walk(*window, g_server->display());
  auto cardAction = [this](const char* text) {
    return [this, text]() -> Fl_Widget* {
      return findWidget<manager::ui::FLActionBox>(
          window, [&](manager::ui::FLActionBox* box) { return box->label() && std::string(box->label()) == text; });
    };
  };
  auto option = [this](const char* picture) {
    return [this, picture]() -> Fl_Widget* {
      return findWidget<manager::ui::FLHoverButton>(
          window, [&](manager::ui::FLHoverButton* button) { return button->imageName() == picture; });
    };
  };
  struct Opened {
    const char* windowClass;
    std::function<Fl_Widget*()> opener;  // found again after closing: the options may be new
  } windows[] = {{"CertificateViewerDialog", cardAction("View Certificate")},
                 {"FingerPrintManagementDialog", option("fp_management.png")},
                 {"ViewKeysDialog", cardAction("View Keys")}};
  const std::string optionsLine = "options \"user " + serialOf(0) + " changed\"";
  for (const Opened& opened : windows) {
    for (const char* closing : {"Return", "Escape", "its close control"}) {
      SCOPED_TRACE(std::string(opened.windowClass) + " closed by " + closing);
      Fl_Widget* opener = opened.opener();
      ASSERT_NE(opener, nullptr);
      ASSERT_TRUE(walk.tabTo(opener));
      // Types into the window once the server shows it: the key, or Tab until its close control
      // has the keyboard and then Space.
      struct CloseKeys {
        std::string windowClass, key, display;
        bool closed = false;
        int tabs = 0, handledBefore = -1;
        static void poll(void* self) {
          auto* keys = static_cast<CloseKeys*>(self);
          Fl_Window* shown = Fl::modal();
          XWindowAttributes attributes;
          bool viewable = shown && shown->shown() && XGetWindowAttributes(fl_display, fl_xid(shown), &attributes) &&
                          attributes.map_state == IsViewable;
          if (!viewable || !shown->xclass() || keys->windowClass != shown->xclass() ||
              g_keysHandled == keys->handledBefore) {
            Fl::repeat_timeout(0.02, poll, self);
            return;
          }
          std::string key = keys->key;
          if (key.empty()) {
            auto* viewer = dynamic_cast<manager::CertificateViewerDialog*>(shown);
            auto* dialog = dynamic_cast<manager::ui::FLDialog*>(shown);
            Fl_Widget* close = viewer ? static_cast<Fl_Widget*>(viewer->closeButton)
                                      : dialog ? static_cast<Fl_Widget*>(dialog->defaultButton()) : nullptr;
            key = close && Fl::focus() == close ? "space" : "Tab";
            if (key == "Tab" && ++keys->tabs > 20) key = "Escape";  // never reached: the test fails below
          }
          keys->handledBefore = g_keysHandled;
          gui_harness::runOn(keys->display, {"xdotool", "key", key});
          if (key == "Tab") Fl::repeat_timeout(0.02, poll, self);
          else keys->closed = true;
        }
      } keys{opened.windowClass, std::string(closing) == "its close control" ? "" : closing, g_server->display()};
      size_t optionsBefore = traced(optionsLine);
      Fl::add_timeout(0.02, CloseKeys::poll, &keys);
      ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
      bool closed = pumpUntil([&] { return keys.closed && Fl::modal() == nullptr; });
      Fl::remove_timeout(CloseKeys::poll, &keys);
      ASSERT_TRUE(closed) << "it did not open, or did not close";
      EXPECT_LE(keys.tabs, 20) << "Tab never reached its close control";
      settle();
      Fl::wait(0);  // the window's own keyboard check after the options were built again
      // Close (its own, or Enter on it) builds the options again; Escape leaves them as they are.
      bool fingerprints = std::string(opened.windowClass) == "FingerPrintManagementDialog";
      if (fingerprints) {
        size_t builds = std::string(closing) == "Escape" ? 0 : 1;
        EXPECT_EQ(traced(optionsLine), optionsBefore + builds) << "the options were built " << builds << " times";
      }
      Fl_Widget* expected = opened.opener();
      EXPECT_TRUE(pumpUntil([&] { return Fl::focus() == expected; }, 5))
          << "the keyboard went to " << nameOf(Fl::focus()) << ", not to " << nameOf(expected);
    }
  }
  closer.leaveOpen = false;
}

// The keyboard walks that take long (seven tokens, a window per case): a process of their own.
class WindowKeyboardTest : public WindowLayoutTest {};

// The option showing the picture, found anew (the options are built again).
Fl_Widget* optionIn(Fl_Window* window, const std::string& picture) {
  return findWidget<manager::ui::FLHoverButton>(
      window, [&](manager::ui::FLHoverButton* button) { return button->imageName() == picture; });
}

// The card around a control of the certificate list: the control's group inside the list.
Fl_Widget* cardOf(Fl_Widget* control) {
  Fl_Group* card = control ? control->parent() : nullptr;
  bool inList = card && card->parent() && dynamic_cast<Fl_Scroll*>(card->parent()->parent());
  return inList ? card : nullptr;
}

// Types keys into the modal windows as they come, each once the server shows it: a window of that
// class gets the key (several keys apart by blanks, or "=text" typed), or with "close" Tab until
// its default (Close) button has the keyboard and then Space. A message box gets Return whenever it shows (the test counts them in the trace).
class ModalKeys {
 public:
  struct Step {
    std::string windowClass, key;
  };
  ModalKeys(std::vector<Step> steps, std::string display) : steps_(std::move(steps)), display_(std::move(display)) {
    Fl::add_timeout(kPoll, poll, this);
  }
  ~ModalKeys() { Fl::remove_timeout(poll, this); }
  bool done() const { return next_ == steps_.size(); }
  int tabs() const { return tabs_; }

 private:
  static constexpr double kPoll = 0.02;
  static void poll(void* self) {
    auto* keys = static_cast<ModalKeys*>(self);
    Fl_Window* shown = Fl::modal();
    XWindowAttributes attributes;
    bool viewable = shown && shown->shown() && XGetWindowAttributes(fl_display, fl_xid(shown), &attributes) &&
                    attributes.map_state == IsViewable && shown->xclass() && g_keysHandled != keys->handled_;
    if (viewable && std::string(shown->xclass()) == "VelqorMessageBox") {
      keys->handled_ = g_keysHandled;
      gui_harness::runOn(keys->display_, {"xdotool", "key", "Return"});
      Fl::repeat_timeout(kPoll, poll, self);
      return;
    }
    if (keys->done()) {
      Fl::repeat_timeout(kPoll, poll, self);
      return;
    }
    const Step& step = keys->steps_[keys->next_];
    if (!viewable || step.windowClass != shown->xclass()) {
      Fl::repeat_timeout(kPoll, poll, self);
      return;
    }
    std::string key = step.key;
    keys->handled_ = g_keysHandled;
    if (key.size() > 1 && key[0] == '=') {  // text typed into the window
      gui_harness::runOn(keys->display_, {"xdotool", "type", "--delay", "15", key.substr(1)});
      ++keys->next_;
      Fl::repeat_timeout(kPoll, poll, self);
      return;
    }
    if (key == "close") {
      auto* dialog = dynamic_cast<manager::ui::FLDialog*>(shown);
      Fl_Widget* close = dialog ? dialog->defaultButton() : nullptr;
      key = close && Fl::focus() == close ? "space" : "Tab";
      if (key == "Tab" && ++keys->tabs_ > 20) key = "Escape";  // never reached: the test fails on tabs()
    }
    keys->handled_ = g_keysHandled;
    std::vector<std::string> command = {"xdotool", "key"};
    std::istringstream pressed(key);
    for (std::string one; pressed >> one;) command.push_back(one);
    gui_harness::runOn(keys->display_, command);
    if (key != "Tab") ++keys->next_;
    Fl::repeat_timeout(kPoll, poll, self);
  }

  std::vector<Step> steps_;
  std::string display_;
  size_t next_ = 0;
  int tabs_ = 0, handled_ = -1;
};

// Seven tokens, the shown one with four cards: one Tab round after logging in reaches each control
// that acts exactly once, however the lists scroll on the way, and shift+Tab goes the same round
// backwards, each card's control showing with its whole card; so again after its last card was
// deleted from the keyboard, and after logging out.
TEST_F(WindowKeyboardTest, EachControlOnceATabRoundAndShiftTabTheExactReverse) {
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserLogin, Kind::ManyCertificates, 7}));
  closer.leaveOpen = true;
  parkPointerAndFocusWindow();
  ASSERT_TRUE(pumpUntil([] { return dynamic_cast<Fl_Secret_Input*>(Fl::focus()) != nullptr; }));
  KeyboardWalk walk(*window, g_server->display());
  ASSERT_NO_FATAL_FAILURE(walk.press("=12345678"));
  ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
  ASSERT_TRUE(waitTraced("options \"user " + serialOf(0) + " changed\"", 1));
  ASSERT_TRUE(waitTraced("certificates \"user 4 ", 1));
  settle();

  auto roundsChecked = [&](const std::string& when) {
    SCOPED_TRACE(when);
    std::vector<Fl_Widget*> wanted;
    actingControls(window, wanted);
    std::vector<std::string> apart;  // controls that showed without the rest of their card
    auto wholeCard = [&](Fl_Widget* focused) {
      Fl_Widget* card = cardOf(focused);
      if (card && !inSight(*card, *window)) apart.push_back(nameOf(focused));
    };
    std::vector<Fl_Widget*> forward = walk.round("Tab", wholeCard);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Fl_Widget*> backward = walk.round("shift+Tab", wholeCard);
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < forward.size(); ++i)
      for (size_t j = i + 1; j < forward.size(); ++j)
        if (forward[i] == forward[j]) ADD_FAILURE() << nameOf(forward[i]) << " reached twice: presses " << i << ", " << j;
    EXPECT_EQ(forward.size(), wanted.size()) << "presses in one Tab round";
    for (Fl_Widget* control : wanted)
      EXPECT_NE(std::find(forward.begin(), forward.end(), control), forward.end()) << "Tab never reached " << nameOf(control);
    std::vector<Fl_Widget*> reversed = forward;
    if (!reversed.empty()) std::reverse(reversed.begin() + 1, reversed.end());
    EXPECT_TRUE(backward == reversed) << "shift+Tab took " << backward.size() << " presses round, Tab "
                                      << forward.size() << ", or another order";
    for (const std::string& control : apart) ADD_FAILURE() << control << " showed without the rest of its card";
  };
  ASSERT_NO_FATAL_FAILURE(roundsChecked("logged in"));

  // The last card's Delete, from the keyboard: Yes to the question, the password given.
  std::vector<Fl_Widget*> controls;
  actingControls(window, controls);
  Fl_Widget* lastDelete = nullptr;
  for (Fl_Widget* control : controls)
    if (control->label() && std::string(control->label()) == "Delete" && (!lastDelete || control->y() > lastDelete->y()))
      lastDelete = control;
  ASSERT_NE(lastDelete, nullptr);
  ASSERT_TRUE(walk.tabTo(lastDelete));
  std::function<void(Fl_Window&)> answerYes = [&](Fl_Window& modal) {
    auto* verification = dynamic_cast<manager::ui::VerificationDialog*>(&modal);
    if (verification) verification->passwordField->value("12345678");
    if (auto* dialog = dynamic_cast<manager::ui::FLDialog*>(&modal); dialog && dialog->defaultButton())
      dialog->defaultButton()->do_callback();
    if (!verification) closer.takeModal = answerYes;
  };
  // A confirmation opens on Cancel: its Yes is pressed for the test.
  closer.takeModal = [&](Fl_Window& modal) {
    auto* dialog = dynamic_cast<manager::ui::FLDialog*>(&modal);
    ASSERT_NE(dialog, nullptr);
    dialog->setResult(1);
    modal.hide();
    closer.takeModal = answerYes;
  };
  closer.leaveOpen = false;
  ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
  ASSERT_TRUE(waitTraced("certificates \"user 3 ", 1)) << "the card was not deleted";
  settle();
  closer.takeModal = nullptr;
  closer.leaveOpen = true;
  ASSERT_NO_FATAL_FAILURE(roundsChecked("after deleting the last card"));

  Fl_Widget* logout = optionIn(window, "logout.png");
  ASSERT_NE(logout, nullptr);
  ASSERT_TRUE(walk.tabTo(logout));
  size_t loginShown = traced("login-state \"user\"");
  ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
  ASSERT_TRUE(waitTraced("login-state \"user\"", loginShown + 1));
  settle();
  // Tab passed the list's last entries on the way to Logout: the shown token's entry is back in view.
  Fl_Button* shownEntry = listEntry(serialOf(0));
  ASSERT_NE(shownEntry, nullptr);
  EXPECT_TRUE(inSight(*shownEntry, *window)) << "after Logout the shown token's entry is scrolled away";
  ASSERT_NO_FATAL_FAILURE(roundsChecked("logged out"));
  closer.leaveOpen = false;
}

// Fingerprints opened from the keyboard on a token with a finger and on one without, closed by
// Enter, Escape and its Close, and once after the first finger was enrolled: the keyboard ends on
// Fingerprints (the new one when the options were built again), never on a list entry or on the
// control that took the old one's place, and the shown token's entry stays in view. Close builds
// the options again; Escape does only when the first finger came, so the reminder of a token
// without a finger comes again only with Close.
TEST_F(WindowKeyboardTest, KeyboardEndsOnFingerprintsHoweverItClosed) {
  const std::string reminder = "Fingerprint not enrolled yet, kindly enroll atleast one finger to continue..";
  struct Case {
    Kind kind;
    bool enrolsFirst;  // the dialog enrols the token's first finger
    const char* closing;  // a key, or "close" for Tab to Close and Space
    bool rebuilt, reminded;
  } cases[] = {{Kind::NoFingers, false, "Escape", false, false}, {Kind::NoFingers, false, "Return", true, true},
               {Kind::NoFingers, false, "close", true, true},    {Kind::Fingers, false, "Escape", false, false},
               {Kind::Fingers, false, "Return", true, false},    {Kind::Fingers, false, "close", true, false},
               {Kind::NoFingers, true, "Escape", true, false}};
  for (const Case& c : cases) {
    std::string when = std::string(c.kind == Kind::Fingers ? "with a finger" : "without a finger") +
                       (c.enrolsFirst ? ", enrolling the first" : "") + ", closed by " + c.closing;
    SCOPED_TRACE(when);
    const std::string serial = serialOf(0);
    services.manageFingerprints = [this, c, serial](const std::string& shown, float sx, float sy) {
      std::vector<std::string> names;
      if (c.kind == Kind::Fingers) names.push_back("Thumb");
      auto fingers = std::make_shared<manager_tests::FixedFingerprints>(shown, 10, names);
      manager::ui::FingerPrintManagementDialog dialog(shown, sx, sy, fingers);
      int result = dialog.showModal();
      if (c.enrolsFirst) core->connect(serial, scriptedToken(serial, Kind::Fingers));
      return result;
    };
    ASSERT_NO_FATAL_FAILURE(enterState({State::UserOptions, c.kind, 7}));
    closer.leaveOpen = true;
    parkPointerAndFocusWindow();
    KeyboardWalk walk(*window, g_server->display());
    ASSERT_TRUE(walk.tabTo(optionIn(window, "fp_management.png")));
    const std::string optionsLine = "options \"user " + serial + " changed\"";
    size_t builds = traced(optionsLine), reminders = traced("\"" + reminder + "\"");
    ModalKeys keys({{"FingerPrintManagementDialog", c.closing}}, g_server->display());
    ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
    ASSERT_TRUE(pumpUntil([&] { return keys.done() && Fl::modal() == nullptr; })) << "it did not open, or not close";
    EXPECT_LE(keys.tabs(), 20) << "Tab never reached its Close";
    if (c.rebuilt) {
      EXPECT_TRUE(waitTraced(optionsLine, builds + 1)) << "the options were not built again";
    }
    settle();
    EXPECT_EQ(traced(optionsLine), builds + (c.rebuilt ? 1 : 0)) << "options built";
    EXPECT_EQ(traced("\"" + reminder + "\""), reminders + (c.reminded ? 1 : 0)) << "reminders";
    Fl_Widget* fingerprints = optionIn(window, "fp_management.png");
    ASSERT_NE(fingerprints, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return Fl::focus() == fingerprints; }, 5))
        << "the keyboard went to " << nameOf(Fl::focus());
    // Built again, the options show with the shown token's entry (Tab passed the list on the way
    // to Fingerprints and left it scrolled to its end).
    Fl_Button* shownEntry = listEntry(serial);
    ASSERT_NE(shownEntry, nullptr);
    if (c.rebuilt) {
      EXPECT_TRUE(inSight(*shownEntry, *window)) << "the shown token's entry is scrolled away";
    }
    closer.leaveOpen = false;
    closeWindow();
  }
}

// Settings opened from the keyboard and closed by Escape or by its Close, with single sign-on on and
// off: the token keeps the single sign-on the dialog showed.
TEST_F(WindowKeyboardTest, SettingsClosedByEscapeOrCloseKeepsTheSingleSignOnItShows) {
  struct Case {
    const char* closing;  // a key, or "close" for Tab to Close and Space
    uint32_t singleSignOn;
  } cases[] = {{"Escape", 1}, {"Escape", 0}, {"close", 1}, {"close", 0}};
  const std::string serial = serialOf(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("single sign-on ") + (c.singleSignOn ? "on" : "off") + ", closed by " + c.closing);
    ASSERT_NO_FATAL_FAILURE(openWindow());
    manager_tests::ScriptedToken token = scriptedToken(serial, Kind::Certificate);
    token.info.singleSignOnEnabled = c.singleSignOn;
    core->connect(serial, token);
    window->deviceConnected(serial);
    ASSERT_TRUE(waitTraced("token-shown \"" + serial + " |", 1));
    settle();
    ASSERT_NO_FATAL_FAILURE(logIn("options \"user " + serial + " changed\""));
    settle();
    closer.leaveOpen = true;
    parkPointerAndFocusWindow();
    KeyboardWalk walk(*window, g_server->display());
    ASSERT_TRUE(walk.tabTo(optionIn(window, "settings.png"))) << "Tab never reached Settings";
    {
      ModalKeys keys({{"SettingsDialog", c.closing}}, g_server->display());
      ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
      ASSERT_TRUE(pumpUntil([&] { return keys.done() && Fl::modal() == nullptr; })) << "it did not open, or not close";
      settle();
    }
    EXPECT_EQ(core->tokenInfo(serial).singleSignOnEnabled, c.singleSignOn);
    closer.leaveOpen = false;
    closeWindow();
  }
}

// Escape pressed twice more once a dialog closed by it, as a user does to make sure it is gone:
// the window stays shown with the user's options, and its close (which ends every login) never runs.
TEST_F(WindowKeyboardTest, EscapeInTheWindowAfterADialogClosesNothing) {
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserOptions, Kind::Certificate, 2}));
  int closes = 0;
  window->setOnClose([&closes] { ++closes; });
  closer.leaveOpen = true;
  parkPointerAndFocusWindow();
  KeyboardWalk walk(*window, g_server->display());
  ASSERT_TRUE(walk.tabTo(optionIn(window, "settings.png"))) << "Tab never reached Settings";
  ASSERT_TRUE(walk.openAndEscape("Return", "SettingsDialog")) << "Settings did not open";
  settle();
  for (int press = 1; press <= 2; ++press) {
    ASSERT_NO_FATAL_FAILURE(walk.press("Escape"));
    settle();
    ASSERT_TRUE(window->shown() && window->visible()) << "hidden by Escape " << press;
  }
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(window->currentSerial(), serialOf(0));
  EXPECT_NE(optionIn(window, "settings.png"), nullptr) << "the user's options went";
  closer.leaveOpen = false;
}

// Tabs once round the Fingerprints dialog as it shows on the screen, and looks after each press
// from FLTK's idle call, which its loop makes after its checks (what follows the keyboard has run):
// the row of a finger whose delete button has the keyboard lies whole in the list's view, and
// Close shows the pixels it showed at the first stop, whatever row has the keyboard.
class FingerprintTabs {
 public:
  explicit FingerprintTabs(std::string display) : display_(std::move(display)) { Fl::add_timeout(kPoll, poll, this); }
  ~FingerprintTabs() {
    Fl::remove_timeout(poll, this);
    Fl::remove_idle(lookOnce, this);
  }
  bool done() const { return done_; }
  std::set<int> rowsReached;  // the fingers whose delete button had the keyboard
  std::vector<std::string> failures;

 private:
  static constexpr double kPoll = 0.02;
  static void poll(void* self) {
    auto* tabs = static_cast<FingerprintTabs*>(self);
    if (!tabs->done_ && !tabs->lookDue_) tabs->step();
    if (!tabs->done_) Fl::repeat_timeout(kPoll, poll, self);
  }
  static void lookOnce(void* self) {
    Fl::remove_idle(lookOnce, self);
    auto* tabs = static_cast<FingerprintTabs*>(self);
    tabs->lookDue_ = false;
    auto* dialog = dynamic_cast<manager::ui::FingerPrintManagementDialog*>(Fl::modal());
    if (!dialog) return;
    tabs->look(*dialog);
    if (Fl::focus() == dialog->closeButton || ++tabs->presses_ > 40) {
      tabs->press("Escape");
      tabs->done_ = true;
      return;
    }
    tabs->press("Tab");
  }
  static bool viewable(Fl_Window& shown) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(fl_display, fl_xid(&shown), &attributes) && attributes.map_state == IsViewable;
  }
  void step() {
    auto* dialog = dynamic_cast<manager::ui::FingerPrintManagementDialog*>(Fl::modal());
    if (!dialog || !dialog->shown() || !viewable(*dialog) || g_keysHandled == handled_) return;
    if (handled_ == -1) {  // the first press
      press("Tab");
      return;
    }
    lookDue_ = true;
    Fl::add_idle(lookOnce, this);
  }
  void look(manager::ui::FingerPrintManagementDialog& dialog) {
    Fl_Widget* focused = Fl::focus();
    Fl_Widget* close = dialog.closeButton;
    if (focused == close) return;
    std::vector<unsigned long> closePixels = shownPixels(dialog, close->x(), close->y(), close->w(), close->h());
    if (closeSeen_.empty()) closeSeen_ = closePixels;
    const std::vector<manager::ui::FLHoverButton*>& buttons = dialog.deleteButtons;
    auto found = std::find(buttons.begin(), buttons.end(), focused);
    std::string at = found == buttons.end() ? nameOf(focused) : "row " + std::to_string(found - buttons.begin() + 1);
    if (closePixels != closeSeen_) failures.push_back("Close is not drawn whole with the keyboard on " + at);
    if (found == buttons.end()) return;
    rowsReached.insert(static_cast<int>(found - buttons.begin()));
    Fl_Widget* row = rowAround(*dialog.fingerList, *focused);
    if (!row || !inSight(*row, dialog)) failures.push_back(at + " has the keyboard out of the list's view");
  }
  // The row's box: the list's widget that holds the button and more.
  static Fl_Widget* rowAround(Fl_Group& list, Fl_Widget& button) {
    for (int i = 0; i < list.children(); ++i) {
      Fl_Widget* child = list.child(i);
      bool holds = child != &button && child->w() > button.w() && child->x() <= button.x() && child->y() <= button.y() &&
                   child->x() + child->w() >= button.x() + button.w() && child->y() + child->h() >= button.y() + button.h();
      if (holds) return child;
    }
    return nullptr;
  }
  void press(const char* key) {
    handled_ = g_keysHandled;
    gui_harness::runOn(display_, {"xdotool", "key", key});
  }

  std::string display_;
  std::vector<unsigned long> closeSeen_;
  int handled_ = -1, presses_ = 0;
  bool lookDue_ = false, done_ = false;
};

// Fingerprints opened from its option in the window, as a user opens it, with five fingers: Tab
// goes through every finger's row, each brought whole into view, and Close stays drawn whole.
TEST_F(WindowKeyboardTest, FingerprintRowsComeIntoViewWithTheKeyboardAndCloseStaysWhole) {
  services.manageFingerprints = [](const std::string& serial, float sx, float sy) {
    std::vector<std::string> names(manager::ui::fingerNames().begin() + 1, manager::ui::fingerNames().begin() + 6);
    auto fingers = std::make_shared<manager_tests::FixedFingerprints>(serial, 10, names);
    manager::ui::FingerPrintManagementDialog dialog(serial, sx, sy, fingers);
    return dialog.showModal();
  };
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserOptions, Kind::Fingers, 1}));
  closer.leaveOpen = true;
  parkPointerAndFocusWindow();
  KeyboardWalk walk(*window, g_server->display());
  ASSERT_TRUE(walk.tabTo(optionIn(window, "fp_management.png")));
  FingerprintTabs tabs(g_server->display());
  ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
  ASSERT_TRUE(pumpUntil([&] { return tabs.done() && Fl::modal() == nullptr; })) << "it did not open, or not close";
  EXPECT_EQ(tabs.rowsReached.size(), 5u) << "Tab reached the delete buttons of fewer rows";
  for (const std::string& failure : tabs.failures) ADD_FAILURE() << failure;
  closer.leaveOpen = false;
}

// A login whose fingerprint check window opened and closed: the keyboard goes to the window's first
// control, the device list at the shown token's entry in view, not to the entry that last had it.
TEST_F(WindowKeyboardTest, KeyboardGoesToTheFirstControlAfterALoginWithAFingerprintCheck) {
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserLogin, Kind::Fingers, 7}));
  closer.leaveOpen = true;
  parkPointerAndFocusWindow();
  ASSERT_TRUE(pumpUntil([] { return dynamic_cast<Fl_Secret_Input*>(Fl::focus()) != nullptr; }));
  Fl_Widget* field = Fl::focus();
  KeyboardWalk walk(*window, g_server->display());
  // The list's last entry takes the keyboard once, and so is the one the list remembers.
  ASSERT_TRUE(walk.tabTo(listEntry(serialOf(6))));
  ASSERT_TRUE(walk.tabTo(field));
  size_t checks = traced("window-shown \"Velqor Fingerprint\"");
  ASSERT_NO_FATAL_FAILURE(walk.press("=12345678"));
  ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
  ASSERT_TRUE(waitTraced("window-shown \"Velqor Fingerprint\"", checks + 1)) << "no fingerprint check";
  ASSERT_TRUE(waitTraced("options \"user " + serialOf(0) + " changed\"", 1));
  settle();
  Fl_Button* shownEntry = listEntry(serialOf(0));
  ASSERT_NE(shownEntry, nullptr);
  EXPECT_TRUE(pumpUntil([&] { return Fl::focus() == shownEntry; }, 5))
      << "the keyboard went to " << nameOf(Fl::focus());
  EXPECT_TRUE(inSight(*shownEntry, *window)) << "the shown token's entry is scrolled away";
  closer.leaveOpen = false;
}

// Each way the control with the keyboard goes with its panel, worked by keys alone on seven tokens
// with the third one shown and the list remembering its last entry: a user login, an
// administrator's, one with the fingerprint check, Logout, a deleted card and a deleted key pair.
// The keyboard ends on the window's first control, the device list at the shown token's entry in
// view: not on the list's first entry, nor on the one it remembers.
TEST_F(WindowKeyboardTest, KeyboardGoesToTheShownEntryWhenItsControlGoesWithItsPanel) {
  const std::string shown = serialOf(2);
  const std::string userOptions = "options \"user " + shown + " changed\"";
  const std::vector<ModalKeys::Step> deleting = {
      {"ConfirmationDialog", "Tab Return"}, {"VerificationDialog", "=12345678"}, {"VerificationDialog", "Return"}};
  struct Case {
    const char* name;
    Kind kind;
    bool loggedIn;          // the case begins logged in as the user
    std::string control;    // the control the keys start from: "field", "toggle", or an option or card action
    std::vector<std::string> keys;
    std::vector<ModalKeys::Step> dialogs;
    std::string done;       // the trace line that ends it
  } cases[] = {
      {"user login", Kind::Certificate, false, "field", {"=12345678", "Return"}, {}, "certificates \"user 1 "},
      {"administrator login", Kind::Certificate, false, "toggle", {"Right", "=12345678", "Return"}, {},
       "options \"admin " + shown + "\""},
      {"login with the fingerprint check", Kind::Fingers, false, "field", {"=12345678", "Return"}, {}, userOptions},
      {"Logout", Kind::Certificate, true, "logout.png", {"Return"}, {}, "login-state \"user\""},
      {"deleted card", Kind::Certificate, true, "Delete", {"Return"}, deleting, "certificates \"user 0 "},
      {"deleted key pair", Kind::AllActions, true, "Delete Key Pair", {"Return"}, deleting, "key-only 0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(openWindow());
    for (int i = 0; i < 7; ++i) {
      core->connect(serialOf(i), scriptedToken(serialOf(i), i == 2 ? c.kind : Kind::Certificate));
      window->deviceConnected(serialOf(i));
    }
    ASSERT_TRUE(waitTraced("device-list \"7 ", 1));
    settle();
    closer.leaveOpen = true;
    parkPointerAndFocusWindow();
    KeyboardWalk walk(*window, g_server->display());
    // The third token shown from the keyboard.
    ASSERT_TRUE(walk.tabTo(listEntry(shown)));
    ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
    ASSERT_TRUE(waitTraced("token-shown \"" + shown + " |", 1));
    settle();
    auto field = [this] {
      return findWidget<Fl_Secret_Input>(window, [](Fl_Secret_Input* input) { return input->active() != 0; });
    };
    if (c.loggedIn) {
      ASSERT_TRUE(walk.tabTo(field()));
      ASSERT_NO_FATAL_FAILURE(walk.press("=12345678"));
      ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
      ASSERT_TRUE(waitTraced(userOptions, 1));
      settle();
    }
    Fl_Widget* start = c.control == "field"    ? field()
                       : c.control == "toggle" ? roleToggle()
                                               : optionIn(window, c.control);
    if (!start) {
      std::vector<Fl_Widget*> controls;
      actingControls(window, controls);
      for (Fl_Widget* control : controls)
        if (control->label() && c.control == control->label()) start = control;
    }
    ASSERT_NE(start, nullptr) << c.control;
    // The list's last entry takes the keyboard once, and so is the one the list remembers.
    ASSERT_TRUE(walk.tabTo(listEntry(serialOf(6))));
    ASSERT_TRUE(walk.tabTo(start));
    size_t ends = traced(c.done);
    {
      ModalKeys dialogs(c.dialogs, g_server->display());
      for (const std::string& key : c.keys) ASSERT_NO_FATAL_FAILURE(walk.press(key));
      ASSERT_TRUE(waitTraced(c.done, ends + 1)) << c.done;
      ASSERT_TRUE(pumpUntil([&] { return dialogs.done() && Fl::modal() == nullptr; })) << "a dialog stayed open";
      settle();
    }
    Fl_Button* shownEntry = listEntry(shown);
    ASSERT_NE(shownEntry, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return Fl::focus() == shownEntry; }, 5)) << "the keyboard went to " << nameOf(Fl::focus());
    EXPECT_TRUE(inSight(*shownEntry, *window)) << "the shown token's entry is scrolled away";
    closer.leaveOpen = false;
    closeWindow();
  }
}

// A rename begun with the pencil from the keyboard and ended by Enter or Escape gives the keyboard
// back to the pencil.
TEST_F(WindowKeyboardTest, RenameGivesTheKeyboardBackToThePencil) {
  ASSERT_NO_FATAL_FAILURE(enterState({State::UserOptions, Kind::Certificate, 2}));
  closer.leaveOpen = true;
  const std::string serial = serialOf(0);
  auto* label = findWidget<manager::ui::FLEditableLabel>(window, [](manager::ui::FLEditableLabel*) { return true; });
  ASSERT_NE(label, nullptr);
  Fl_Widget* pencil = nullptr;
  Fl_Group* rows = label->parent();
  for (int i = 0; i < rows->children(); ++i)
    if (auto* button = dynamic_cast<Fl_Button*>(rows->child(i)); button && button->visible() && button->active())
      pencil = button;
  ASSERT_NE(pencil, nullptr);
  parkPointerAndFocusWindow();
  KeyboardWalk walk(*window, g_server->display());
  for (const char* ending : {"Return", "Escape"}) {
    SCOPED_TRACE(std::string("ended by ") + ending);
    std::string name = std::string("Renamed by ") + ending;
    ASSERT_TRUE(walk.tabTo(pencil));
    ASSERT_NO_FATAL_FAILURE(walk.press("Return"));
    ASSERT_TRUE(pumpUntil([&] { return label->editing(); }));
    ASSERT_NO_FATAL_FAILURE(walk.press("ctrl+a"));
    ASSERT_NO_FATAL_FAILURE(walk.press("=" + name));
    ASSERT_NO_FATAL_FAILURE(walk.press(ending));
    ASSERT_TRUE(waitTraced("renamed \"" + serial + " | " + name + "\"", 1));
    settle();
    EXPECT_TRUE(pumpUntil([&] { return Fl::focus() == pencil; }, 5)) << "the keyboard went to " << nameOf(Fl::focus());
  }
  closer.leaveOpen = false;
}

}  // namespace
