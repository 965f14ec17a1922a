#include "manager/ui/FingerprintDialog.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Image.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "manager/UiTaskQueue.h"
#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PasswordDialogs.h"
#include "manager/ui/PlaceholderInputs.h"
#include "manager/ui/ProcessingDialog.h"
#include "platform/ui_trace/UiTrace.h"

namespace manager::ui {
namespace {

constexpr Fl_Color kGreen = 0x1AB36B00;
constexpr Fl_Color kTextColour = 0x1F293700;
constexpr const char* kStepWindowTitle = "Velqor FingerprintStepWindow";
constexpr const char* kStepWindowClass = "FingerprintStepWindow";
// The step pictures run from "1_fp.png" to "9_fp.png".
constexpr int kFirstStep = 9;

std::atomic<int> g_enrolmentsRunning{0};

// A box that owns the picture it shows.
class PictureBox : public Fl_Box {
 public:
  PictureBox(int x, int y, int w, int h, const std::string& name) : Fl_Box(x, y, w, h) {
    box(FL_NO_BOX);
    image(ImageCache::instance().getScaled(imagesFolder() + name, w, h, true));
  }
  ~PictureBox() override {
    delete image();
    image(nullptr);
  }
};

// FLTK 1.3 draws a choice's face as a fixed down box and only its arrow with the box type; this
// one draws the whole face with the field box, the chosen name and the arrow on it.
// From the keyboard it is reached with Tab and its finger changed with the arrow keys (Space opens
// the list); the prompt at index 0 is never chosen again that way.
class FieldChoice : public Fl_Choice {
 public:
  FieldChoice(int x, int y, int w, int h) : Fl_Choice(x, y, w, h) {}
  ~FieldChoice() override = default;
  int handle(int event) override {
    if (event == FL_KEYBOARD && !(Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META))) {
      int step = arrowStep(Fl::event_key());
      if (step != 0) {
        choose(value() + step);
        return 1;
      }
    }
    return Fl_Choice::handle(event);
  }
  void draw() override {
    draw_box(box(), color());
    int arrow = std::max(4, h() / 6);
    int ax = x() + w() - Fl::box_dx(box()) - 2 * arrow, ay = y() + (h() - arrow) / 2;
    fl_color(active_r() ? textcolor() : fl_inactive(textcolor()));
    fl_polygon(ax - arrow, ay, ax + arrow, ay, ax, ay + arrow);
    if (const Fl_Menu_Item* chosen = mvalue()) {
      fl_font(textfont(), textsize());
      int left = Fl::box_dx(box()) + 2;
      fl_push_clip(x() + left, y(), w() - left - 4 * arrow, h());
      fl_draw(chosen->label(), x() + left, y(), w() - left - 4 * arrow, h(), FL_ALIGN_LEFT);
      fl_pop_clip();
    }
    if (Fl::focus() == this) draw_focus();
  }

 private:
  static int arrowStep(int key) {
    if (key == FL_Down || key == FL_Right) return 1;
    if (key == FL_Up || key == FL_Left) return -1;
    return 0;
  }
  void choose(int index) {
    int last = size() - 2;  // size() counts the menu's end mark
    index = std::min(std::max(index, 1), last);
    if (index == value()) return;
    value(index);
    redraw();
    do_callback();
  }
};

Fl_Box* makeText(int x, int y, int w, int h, const std::string& text, Fl_Font font, int size, Fl_Color colour) {
  Fl_Box* label = makeLabel(x, y, w, h, text, size, font, FL_ALIGN_LEFT);
  label->labelcolor(colour);
  return label;
}

// Runs on the FLTK thread when the dialog still exists; otherwise the report falls away.
void post(const std::weak_ptr<FingerPrintManagementDialog::Alive>& dialog,
          std::function<void(FingerPrintManagementDialog&)> step) {
  UiTaskQueue::instance().post([dialog, step = std::move(step)] {
    if (auto alive = dialog.lock()) step(*alive->dialog);
  });
}

struct RunningCount {
  ~RunningCount() { --g_enrolmentsRunning; }
};

}  // namespace

const std::vector<std::string>& fingerNames() {
  static const std::vector<std::string> names = {
      "Select a Finger",      "Right Thumb",        "Right Index Finger", "Right Middle Finger",
      "Right Ring Finger",    "Right Little Finger", "Left Thumb",         "Left Index Finger",
      "Left Middle Finger",   "Left Ring Finger",    "Left Little Finger"};
  return names;
}

FPScrollArea::FPScrollArea(int x, int y, int w, int h) : FLWhiteScroll(x, y, w, h) {}

FPScrollArea::~FPScrollArea() = default;

void FPScrollArea::draw() {
  Fl_Scroll::draw();
  // Scrolling copies pixels; the rows are drawn again whole so that no stale stripe remains.
  int viewW = w() - (scrollbar.visible() ? scrollbar.w() : 0);
  fl_push_clip(x(), y(), viewW, h());
  fl_color(color());
  fl_rectf(x(), y(), viewW, h());
  Fl_Widget* const* items = array();
  for (int i = 0; i < children(); ++i) {
    Fl_Widget* item = items[i];
    if (item == &scrollbar || item == &hscrollbar) continue;
    item->damage(FL_DAMAGE_ALL);
    draw_child(*item);
  }
  fl_pop_clip();
}

FingerPrintManagementDialog::FingerPrintManagementDialog(std::string serial, float sx, float sy,
                                                         std::shared_ptr<FingerprintCore> core)
    : FLDialog(px(838, sx), px(525, sy), sx, sy, "fp_management_dialog.png", "FingerPrintManagementDialog"),
      serial_(std::move(serial)), core_(std::move(core)), alive_(std::make_shared<Alive>(Alive{this})) {
  if (isWindows8OrLater()) setInset(0);
  int W = w();
  content = new Fl_Group(px(52, sx), px(103, sy), W - px(104, sx), px(305, sy));
  content->end();
  closeButton = makeAcceptButton((W - px(kCloseButtonW, sx)) / 2, px(429, sy), px(kCloseButtonW, sx),
                                 px(kCloseButtonH, sy), this, "close_button.png");
  end();

  Fl_Group* previous = Fl_Group::current();
  Fl_Group::current(nullptr);  // the step window is a window of its own, not a child
  stepWindow = std::make_unique<Fl_Double_Window>(px(230, sx), px(300, sy));
  stepWindow->border(0);
  stepWindow->color(FL_WHITE);
  stepWindow->box(FL_BORDER_BOX);
  stepWindow->copy_label(kStepWindowTitle);
  stepWindow->xclass(kStepWindowClass);
  stepPicture = new Fl_Box(px(10, sx), px(10, sy), px(210, sx), px(280, sy));
  stepPicture->box(FL_NO_BOX);
  stepWindow->end();
  stepWindow->set_modal();
  // Escape or a close request would leave the dialog open to a second action while the thread
  // runs: the step window goes only with the thread's last report.
  stepWindow->callback([](Fl_Widget*, void*) {});
  Fl_Group::current(previous);

  refresh();
}

FingerPrintManagementDialog::~FingerPrintManagementDialog() {
  alive_.reset();  // what the enrolment thread still reports falls away from here on
  hideStepWindow();
  stepPicture->image(nullptr);
  stepWindow.reset();
  overlay_.reset();
}

void FingerPrintManagementDialog::show() {
  if (tokenGone_) return;
  FLDialog::show();
}

int FingerPrintManagementDialog::enrolmentsRunning() { return g_enrolmentsRunning.load(); }

void FingerPrintManagementDialog::dropContent() {
  // The rows' buttons may be running the very callback that refreshes: they are taken out now and
  // deleted once FLTK has left that callback.
  while (content->children() > 0) {
    Fl_Widget* child = content->child(content->children() - 1);
    content->remove(child);
    Fl::delete_widget(child);
  }
  nicknameField = nullptr;
  fingerChoice = nullptr;
  enrolButton = nullptr;
  deleteAllButton = nullptr;
  countLabel = nullptr;
  freeLabel = nullptr;
  storageFullBox = nullptr;
  fingerList = nullptr;
  deleteButtons.clear();
}

void FingerPrintManagementDialog::refresh() {
  // The rows and panels are built anew: a control of theirs that had the keyboard goes with them,
  // and the keyboard stays in the new ones.
  bool keyboardInContent = Fl::focus() && Fl::focus() != content && content->contains(Fl::focus());
  dropContent();
  TokenInfo info = core_->tokenInfo(serial_);
  if (info.serialNumber.empty()) {
    closeForMissingToken();
    return;
  }
  Fl_Group* previous = Fl_Group::current();
  content->begin();
  int gx = content->x(), gy = content->y(), gh = content->h();
  buildLeftPanel(gx, gy, px(418, scaleX_), gh, info);
  buildRightPanel(gx + px(418, scaleX_) + px(13, scaleX_), gy, px(304, scaleX_), gh, info);
  content->end();
  Fl_Group::current(previous);
  takeButtonsIntoKeyboard();  // the new rows' and panel's buttons, too
  if (keyboardInContent) keepKeyboardInContent();
  redraw();
}

void FingerPrintManagementDialog::keepKeyboardInContent() {
  // Enroll once more when it can act, else the finger choice that begins the next enrolment, else
  // Close: never a control that deletes (Delete All, a row's delete), which a stray Enter would press.
  if (enrolButton && enrolButton->active() && enrolButton->take_focus()) return;
  if (fingerChoice && fingerChoice->take_focus()) return;
  if (!closeButton->take_focus()) Fl::focus(this);
}

void FingerPrintManagementDialog::buildLeftPanel(int x, int y, int w, int h, const TokenInfo& info) {
  float sx = scaleX_, sy = scaleY_;
  new PictureBox(x + px(8, sx), y + px(12, sy), px(62, sx), px(62, sx), "fp_icon.png");
  uint32_t capacity = info.fingerprintCapacity;
  uint32_t enrolled = capacity > info.fingerprintSlotsFree ? capacity - info.fingerprintSlotsFree : 0;
  std::string count = std::to_string(enrolled) + " of " + std::to_string(capacity) + " enrolled";
  countLabel = makeText(x + px(78, sx), y + px(12, sy), px(240, sx), px(25, sy), count, FL_HELVETICA_BOLD,
                        scaledFont(16, sy), kGreen);
  Fl_Box* hint = makeText(x + px(78, sx), y + px(37, sy), px(240, sx), px(50, sy), "Delete stored fingerprints below",
                          FL_HELVETICA, scaledFont(13, sy), FL_BLACK);
  hint->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  deleteAllButton = new FLHoverButton(x + px(326, sx), y + px(18, sy), px(84, sx), px(42, sy), "delete_all_fp.png");
  deleteAllButton->highlighted = true;
  deleteAllButton->ringScale = sx;
  deleteAllButton->callback([](Fl_Widget*, void* d) { static_cast<FingerPrintManagementDialog*>(d)->deleteAllFingers(); },
                            this);
  platform::ui_trace::event("fingerprints", count);

  int areaX = x + px(8, sx), areaY = y + px(12, sy) + px(62, sx) + px(18, sy);
  int areaW = w - px(16, sx), areaH = std::max(1, y + h - px(12, sy) - areaY);
  fingerList = new FPScrollArea(areaX, areaY, areaW, areaH);
  fingerList->type(Fl_Scroll::VERTICAL);
  fingerList->color(FL_WHITE);
  fingerList->box(FL_FLAT_BOX);
  fingerList->scrollbar.color(0xF5F7FA00);
  fingerList->scrollbar.selection_color(0xBEC3CD00);
  fingerList->scrollbar_size(std::max(1, px(6, sx)));
  fingers_ = core_->fingerList(serial_);
  std::printf("finger count : %zu\n", fingers_.size());
  std::fflush(stdout);
  for (size_t i = 0; i < fingers_.size(); ++i) {
    int rowY = areaY + px(10, sy) + static_cast<int>(i) * px(55, sy);
    auto* row = new Fl_Box(areaX + px(8, sx), rowY, areaW - px(16, sx), px(40, sy));
    row->box(kBorderedRoundedBox);
    row->color(FL_WHITE);
    int nameW = areaW - px(68, sx);
    Fl_Box* name = makeText(areaX + px(20, sx), rowY, nameW, px(40, sy), fingers_[i].friendlyName, FL_HELVETICA,
                            scaledFont(14, sy), FL_BLACK);
    name->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    auto* remove = new FLHoverButton(areaX + px(20, sx) + nameW, rowY, px(40, sx), px(40, sy), "delete.png");
    remove->callback(
        [](Fl_Widget* button, void* d) {
          auto* dialog = static_cast<FingerPrintManagementDialog*>(d);
          auto& buttons = dialog->deleteButtons;
          auto found = std::find(buttons.begin(), buttons.end(), button);
          if (found != buttons.end()) dialog->deleteFinger(static_cast<int>(found - buttons.begin()));
        },
        this);
    deleteButtons.push_back(remove);
  }
  fingerList->end();
  // Nothing to delete: Delete All cannot act, takes no focus and looks so.
  if (fingers_.empty()) {
    deleteAllButton->deactivate();
    deleteAllButton->setImages("delete_all_fp_disabled.png");
  }
}

void FingerPrintManagementDialog::buildRightPanel(int x, int y, int w, int h, const TokenInfo& info) {
  if (info.fingerprintSlotsFree == 0) {
    storageFullBox = new PictureBox(x, y, w, h, "fp_storage_full.png");
    return;
  }
  buildEnrolPanel(x, y, info);
}

void FingerPrintManagementDialog::buildEnrolPanel(int panelX, int y, const TokenInfo& info) {
  float sx = scaleX_, sy = scaleY_;
  int x = panelX + px(18, sx), w = px(304, sx) - px(36, sx);
  freeLabel = makeText(x, y + px(12, sy), w, px(25, sy),
                       "You can enroll " + std::to_string(info.fingerprintSlotsFree) + " more", FL_HELVETICA_BOLD,
                       scaledFont(14, sy), kGreen);
  makeText(x, y + px(37, sy), w, px(30, sy), "Please follow the steps given below to enroll more fingerprints",
           FL_HELVETICA, scaledFont(13, sy), FL_BLACK);
  // The two questions stay on one line each, running into the margin where the font is wider.
  makeText(x, y + px(102, sy), w, px(18, sy), "Which finger would you like to enroll?", FL_HELVETICA_BOLD,
           scaledFont(13, sy), FL_BLACK)
      ->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  registerInputBoxType();
  fingerChoice = new FieldChoice(x, y + px(129, sy), w, px(32, sy));
  fingerChoice->textsize(scaledFont(14, sy));
  fingerChoice->textfont(FL_HELVETICA);
  fingerChoice->textcolor(kTextColour);
  fingerChoice->box(kFieldBox);
  fingerChoice->down_box(FL_FLAT_BOX);
  fingerChoice->color(FL_WHITE);
  for (const std::string& name : fingerNames()) fingerChoice->add(name.c_str());
  fingerChoice->value(0);
  fingerChoice->callback([](Fl_Widget*, void* d) { static_cast<FingerPrintManagementDialog*>(d)->checkEnrolEnabled(); },
                         this);
  makeText(x, y + px(178, sy), w, px(18, sy), "Give it a nickname for easy identification", FL_HELVETICA_BOLD,
           scaledFont(13, sy), FL_BLACK)
      ->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  nicknameField = makeInput(x, y + px(205, sy), w, px(32, sy), "Enter a Nickname", scaledFont(14, sy), sx);
  nicknameField->when(FL_WHEN_CHANGED);
  nicknameField->callback(
      [](Fl_Widget*, void* d) { static_cast<FingerPrintManagementDialog*>(d)->checkEnrolEnabled(); }, this);
  enrolButton = new FLHoverButton(x + w - px(130, sx), y + px(255, sy), px(130, sx), px(32, sy), "disabled_enroll_fp.png");
  enrolButton->highlighted = true;
  enrolButton->ringScale = sx;
  enrolButton->callback([](Fl_Widget*, void* d) { static_cast<FingerPrintManagementDialog*>(d)->startEnrolment(); },
                        this);
  checkEnrolEnabled();
}

bool FingerPrintManagementDialog::enrolChoiceComplete() const {
  return fingerChoice && nicknameField && fingerChoice->value() > 0 && nicknameField->size() > 0;
}

void FingerPrintManagementDialog::checkEnrolEnabled() {
  if (!enrolButton) return;
  // Inactive until a finger and a nickname are given, so that it takes no focus while it cannot act;
  // startEnrolment checks again.
  bool complete = enrolChoiceComplete();
  if (complete) enrolButton->activate();
  else enrolButton->deactivate();
  std::string picture = complete ? "enroll_fp.png" : "disabled_enroll_fp.png";
  std::string hover = complete ? "hover_enroll_fp.png" : "gray_enroll_fp.png";
  if (enrolButton->imageName() == picture && enrolButton->hoverName() == hover) return;  // typing on changes nothing
  enrolButton->setImages(picture, hover);
}

Fl_Button* FingerPrintManagementDialog::enterButtonFor(Fl_Widget* focused) {
  // Enter in the enrolment's fields enrols (once Enroll can act); it never closes the dialog and
  // throws the chosen finger and the typed nickname away.
  if (focused && (focused == nicknameField || focused == fingerChoice)) return enrolButton;
  return FLDialog::enterButtonFor(focused);
}

bool FingerPrintManagementDialog::confirm(const char* pictureName) {
  overlay_ = std::make_unique<ProcessingDialog>("Please wait...", this);
  overlay_->show();
  ConfirmationDialog question(scaleX_, scaleY_, pictureName);
  bool yes = question.showModal() == 1;
  overlay_.reset();
  return yes;
}

bool FingerPrintManagementDialog::askPassword(std::string& password) {
  overlay_ = std::make_unique<ProcessingDialog>("Please wait...", this);
  overlay_->show();
  VerificationDialog question(scaleX_, scaleY_, "verification.png");
  bool given = question.showModal() == 1;
  if (given) password = question.password();
  overlay_.reset();
  return given;
}

void FingerPrintManagementDialog::closeForMissingToken() {
  logError("Fingerprint management: token " + serial_ + " is gone, closing");
  platform::ui_trace::event("fingerprints", "token gone");
  tokenGone_ = true;
  hideStepWindow();
  setResult(0);
  hide();
}

void FingerPrintManagementDialog::reportFailure(const std::string& text) {
  TokenInfo info = core_->tokenInfo(serial_);
  // Without the token there are no attempts to tell: the dialog closes as a refresh would.
  if (info.serialNumber.empty()) {
    closeForMissingToken();
    return;
  }
  VelqorMessageBox::showError(text + std::to_string(info.userPasswordRetries) + ")");
}

void FingerPrintManagementDialog::deleteAllFingers() {
  if (!confirm("confirm_delete_all_fp.png")) return;
  std::string password;
  if (!askPassword(password)) return;
  int rc = core_->deleteAllFingers(serial_, password);
  secure::wipe(password);
  if (rc == 0)
    refresh();
  else
    reportFailure("Delete all finger failed - Remaining password retry count(");
}

void FingerPrintManagementDialog::deleteFinger(int index) {
  if (!confirm("confirm_delete_fp.png")) return;
  std::string password;
  if (!askPassword(password)) return;
  std::vector<VelqorFingerPrint> fresh = core_->fingerList(serial_);
  if (index < 0 || static_cast<size_t>(index) >= fresh.size()) {
    secure::wipe(password);
    VelqorMessageBox::showError("Delete fingerprint failed");
    return;
  }
  int rc = core_->deleteFinger(serial_, password, fresh[static_cast<size_t>(index)].fingerId);
  secure::wipe(password);
  if (rc == 0)
    refresh();
  else
    reportFailure("Incorrect user password - Remaining password retry count(");
}

void FingerPrintManagementDialog::startEnrolment() {
  if (!enrolChoiceComplete()) return;
  std::string password;
  if (!askPassword(password)) return;
  // Only the nickname goes to the token; the finger's name from the list is not sent.
  EnrolmentJob job{core_, alive_, serial_, std::move(password), nicknameField->value()};
  secure::wipe(password);
  showStepWindow();
  ++g_enrolmentsRunning;
  try {
    std::thread(enrollFingerThread, std::move(job)).detach();
  } catch (const std::system_error& error) {
    --g_enrolmentsRunning;
    logError(std::string("Fingerprint enrolment thread not started: ") + error.what());
    enrolmentFinished(false);
  }
}

void FingerPrintManagementDialog::enrollFingerThread(EnrolmentJob job) {
  RunningCount running;
  FingerprintCore& core = *job.core;
  post(job.dialog, [](FingerPrintManagementDialog& d) { d.showStepPicture(kFirstStep); });
  std::vector<unsigned char> fingerId;
  int remaining = 0;
  bool success = core.beginEnroll(job.serial, job.password, job.nickname, fingerId, remaining) == 0;
  // A token that needs no further sample after the first has enrolled the finger already.
  while (success && remaining > 0) {
    int shown = remaining;
    post(job.dialog, [shown](FingerPrintManagementDialog& d) { d.showStepPicture(shown); });
    if (core.continueEnroll(job.serial, remaining, job.nickname, fingerId) != 0) {
      // The half-enrolled finger goes, with the same password.
      core.deleteFinger(job.serial, job.password, fingerId);
      success = false;
    }
  }
  secure::wipe(job.password);
  post(job.dialog, [success](FingerPrintManagementDialog& d) { d.enrolmentFinished(success); });
}

void FingerPrintManagementDialog::showStepPicture(int remaining) {
  // Counts outside the pictures show the nearest one.
  int step = std::min(std::max(remaining, 1), kFirstStep);
  stepPictureName_ = std::to_string(step) + "_fp.png";
  std::string path = imagesFolder() + stepPictureName_;
  logDebug("Update enroll image path : " + path);
  stepPicture->image(nullptr);
  stepImage_.reset(ImageCache::instance().getScaled(path, stepPicture->w(), stepPicture->h(), true));
  stepPicture->image(stepImage_.get());
  platform::ui_trace::event("fingerprint-step", std::to_string(remaining));
  stepPicture->redraw();
  stepWindow->redraw();
}

void FingerPrintManagementDialog::enrolmentFinished(bool success) {
  hideStepWindow();
  if (success)
    refresh();
  else
    reportFailure("Finger enrollment failed - Remaining password retry count(");
}

void FingerPrintManagementDialog::showStepWindow() {
  stepWindow->position(x_root() + (w() - stepWindow->w()) / 2, y_root() + (h() - stepWindow->h()) / 2);
  if (!stepWindow->shown()) keyboardBack_ = std::make_unique<KeyboardReturn>();
  stepWindow->show();
  if (!stepWindowTraced_) {
    stepWindowTraced_ = true;
    platform::ui_trace::windowShown(kStepWindowTitle, kStepWindowClass, 0xFFFFFF);
  }
}

void FingerPrintManagementDialog::hideStepWindow() {
  if (!stepWindow) return;
  stepWindow->hide();
  if (std::unique_ptr<KeyboardReturn> back = std::move(keyboardBack_)) back->giveBack();
  if (stepWindowTraced_) {
    stepWindowTraced_ = false;
    platform::ui_trace::windowHidden(kStepWindowTitle, kStepWindowClass);
  }
}

}  // namespace manager::ui
