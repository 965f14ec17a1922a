// The window's frame, its per-token records, the device list, the information panel and the two
// option panels.
#include "manager/window/TokenManager.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Tooltip.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <iostream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/Constants.h"
#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "manager/DeviceEvents.h"
#include "manager/ui/AnimatedGif.h"
#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/FileDialogs.h"
#include "manager/ui/FittedLabel.h"
#include "manager/ui/FramedButton.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/KeyboardReturn.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/ProcessingDialog.h"
#include "manager/ui/LiteralText.h"
#include "manager/ui/TitleBar.h"
#include "manager/ui/WhiteScroll.h"
#include "manager/window/ReadingOrder.h"
#include "manager/window/WindowRules.h"
#include "platform/tray/ShellWindows.h"
#include "platform/ui_trace/UiTrace.h"

namespace manager::window {

using ui::px;

namespace {

const char* const kWindowTitle = "Velqor Token Manager";
const char* const kWindowClass = "VelqorTokenManager";

Fl_Color rgb(unsigned value) { return static_cast<Fl_Color>(value << 8); }

// The picture of a panel: a plain box that owns its scaled copy.
ui::FLImageButton* pictureBox(int x, int y, int w, int h, const std::string& name) {
  auto* box = new ui::FLImageButton(x, y, w, h);
  box->box(FL_NO_BOX);
  box->down_box(FL_NO_BOX);
  box->clear_visible_focus();
  ui::setButtonImage(box, name);
  return box;
}

}  // namespace

bool pictureAvailable(const std::string& name) { return ::access((ui::imagesFolder() + name).c_str(), R_OK) == 0; }

TokenManager::TokenManager(Dependencies dependencies)
    : ui::FLDialog(1000, 750, 1.0f, 1.0f, "background.png", kWindowClass), deps_(std::move(dependencies)) {
  copy_label(kWindowTitle);
  setTraceTitle(kWindowTitle);
  int workW = 0, workH = 0;
  ui::getWorkAreaSize(workW, workH);
  float scale = windowScale(workW, workH);
  scaleX_ = scaleY_ = scale;
  FLDialog::scaleX_ = FLDialog::scaleY_ = scale;
  resize(x(), y(), static_cast<int>(1000 * scale), static_cast<int>(750 * scale));
  ui::setUiScale(scaleX_);
  Fl_Tooltip::color(FL_WHITE);
  Fl_Tooltip::textcolor(FL_BLACK);
  Fl_Tooltip::font(FL_HELVETICA_BOLD);
  Fl_Tooltip::size(18);

  leftX_ = px(40, scaleX_);
  leftWidth_ = px(268, scaleX_);
  rightX_ = px(351, scaleX_);
  rightWidth_ = px(615, scaleX_);
  topY_ = px(55, scaleY_);
  buttonHeight_ = px(50, scaleY_);
  end();
  callback([](Fl_Widget*, void* self) {
    // FLTK runs this for an Escape nothing took, as for the close button. Escape is what a user
    // presses to make sure a dialog is gone: it must not close the window and end every login.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    auto* window = static_cast<TokenManager*>(self);
    window->hide();
    std::function<void()> onClose = window->onClose_;  // it may replace or end the window's own
    if (onClose) onClose();
  }, this);
  createFlows();
  setupUI();
  centreOnWorkArea();
  Fl::add_check(checkKeyboard, this);
}

FlowWindow TokenManager::flowWindow() {
  FlowWindow flow;
  flow.scaleX = scaleX_;
  flow.scaleY = scaleY_;
  flow.window = this;
  flow.showProcessing = [this](const std::string& text) { showProcessing(text); };
  flow.hideProcessing = [this] { hideProcessing(); };
  flow.alive = alive_;
  return flow;
}

void TokenManager::createFlows() {
  versionCheck_ = std::make_unique<manager::VersionCheck>(flowWindow());

  manager::ProvisioningFlow::Window provisioning;
  static_cast<FlowWindow&>(provisioning) = flowWindow();
  provisioning.prepare = [this] {
    setupUserOptions(true);
    show();
  };
  provisioning.currentSerial = [this] { return currentSerial_; };
  provisioning.adoptSerial = [this](const std::string& serial) { adoptSerial(serial); };
  provisioning.showDeviceInfo = [this] { setupDeviceInfo(currentSerial_); };
  provisioning.currentTokenInfo = [this] { return currentTokenInfo(); };
  provisioning.showUserLogin = [this] {
    setupLogin();
    showUserLogin();
  };
  provisioning.forcedPasswordChange = [this] { startInitialPasswordChange(); };
  provisioning_ = std::make_unique<manager::ProvisioningFlow>(deps_.core, std::move(provisioning));

  manager::CertificateImportFlow::Window import;
  static_cast<FlowWindow&>(import) = flowWindow();
  import.currentSerial = [this] { return currentSerial_; };
  import.currentPassword = [this] { return currentPassword(); };
  import.currentTokenInfo = [this] { return currentTokenInfo(); };
  import.refreshCertificates = [this] { rebuildCertificateList(); };
  import_ = std::make_unique<manager::CertificateImportFlow>(deps_.core, std::move(import));
}

void TokenManager::adoptSerial(const std::string& serial) {
  forgetDevice(kUnserializedSerial);
  entries_[serial].serial = serial;
  if (std::find(serials_.begin(), serials_.end(), serial) == serials_.end()) serials_.push_back(serial);
  currentSerial_ = serial;
  setupDeviceList();
}

TokenManager::~TokenManager() {
  Fl::remove_check(checkKeyboard, this);
  *alive_ = false;
  alive_.reset();
  wipeAllPasswords();
  hideProcessing();
  closeFingerprintOverlay();
}

void TokenManager::wipeAllPasswords() {
  for (auto& [serial, entry] : entries_) {
    secure::wipe(entry.password);
    entry.password.clear();
  }
}

void TokenManager::post(std::function<void(TokenManager&)> task) {
  std::weak_ptr<bool> alive = alive_;
  deps_.queue.post([alive, this, task = std::move(task)] {
    if (alive.expired()) return;  // the window went first: the report falls away
    task(*this);
  });
}

void TokenManager::setupUI() {
  begin();
  ui::TitleBar bar = ui::addTitleBar(w(), scaleX_, "v" + APP_VERSION);
  bar.close->callback([](Fl_Widget*, void* self) { static_cast<TokenManager*>(self)->do_callback(); }, this);
  bar.minimise->callback([](Fl_Widget*, void* self) { static_cast<TokenManager*>(self)->iconize(); }, this);
  end();
  setupLogin();
  logDebug("setupUI device count : " + std::to_string(serials_.size()));
  if (serials_.empty()) {
    setupNoDevice();
    disableLogin();
  }
}

void TokenManager::keyboardInReadingOrder() {
  takeButtonsIntoKeyboard();
  orderForReading(*this, rightX_, topY_);
}

int TokenManager::handle(int event) {
  // Panels come and go: their buttons join the keyboard and Tab follows the reading order, before
  // the window gives the focus to a control or moves it. Also before the window loses the input
  // focus: FLTK's group then notes the control to give it back to, and forgets it when reordered.
  bool key = event == FL_KEYBOARD || event == FL_SHORTCUT;
  if (event == FL_FOCUS || event == FL_UNFOCUS || key) keyboardInReadingOrder();
  bool ownsKeyboard = Fl::focus() && Fl::focus() != this && contains(Fl::focus());
  // The window gets the input focus (shown, or given it back): the control that has the keyboard
  // keeps it, rather than FLTK's group moving it to the first control.
  if (event == FL_FOCUS && ownsKeyboard) return 1;
  // None of its controls has it, since the one that had it went with its panel: the first control
  // takes it, the device list at the shown token's entry, not the control FLTK's groups remember
  // (they rightly give back the control a window opened from this one took the keyboard from).
  if (event == FL_FOCUS && keyboardLeftWithPanel_ && focusFirstControl()) {
    keyboardLeftWithPanel_ = false;
    return 1;
  }
  // Without a control of its own holding the keyboard the key comes as a shortcut.
  if (key && Fl::event_key() == FL_Tab && !ownsKeyboard) {
    // The window itself holds the keyboard (its control went with a panel): Tab enters the first
    // control, Shift+Tab the last.
    take_focus();
    return 1;
  }
  if (event == FL_KEYBOARD && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
    if (pressFocusedButton()) return 1;
    if (loginGroup_ && loginGroup_->visible() && loginButton_ && loginButton_->active()) login();
    return 1;
  }
  return FLDialog::handle(event);
}

void TokenManager::draw() {
  keyboardInReadingOrder();
  keyboardCheckPending_ = true;  // once drawn, outside the drawing
  FLDialog::draw();
}

void TokenManager::checkKeyboard(void* self) {
  auto* window = static_cast<TokenManager*>(self);
  if (!window->keyboardCheckPending_) return;
  window->keyboardCheckPending_ = false;
  window->keepKeyboard();
}

void TokenManager::keepKeyboard() {
  // A control that had the keyboard went with its panel (the login after logging in, an option
  // after logging out): while the window has the X input focus, its first control in reading order
  // takes it. FLTK may have handed it meanwhile to the only controls left, the title bar's.
  Fl_Widget* focused = Fl::focus();
  bool inWindow = focused && focused != this && contains(focused);
  bool onTitleBar = inWindow && focused->y() < topY_;
  if (inWindow && !onTitleBar) keyboardLeftWithPanel_ = false;
  if (inWindow && !(onTitleBar && keyboardLeftWithPanel_)) return;
  if (!inWindow && focused && focused != this && focused->window()) return;  // another window has it
  if (Fl::modal() && Fl::modal() != this) return;
  if (!shown()) return;
  if (!inWindow) {
    Window xFocus = 0;
    int revert = 0;
    XGetInputFocus(fl_display, &xFocus, &revert);
    if (xFocus != fl_xid(this)) return;
  }
  if (focusFirstControl()) {
    if (Fl::focus()->y() >= topY_) keyboardLeftWithPanel_ = false;
    return;
  }
  Fl::focus(this);
}

namespace {

bool canTakeKeyboard(Fl_Widget& control) {
  return control.visible_r() && control.active_r() && control.visible_focus();
}

// The group's first control that takes the keyboard, in the order of its children. FLTK's own
// take_focus of a group would go to the child it last gave the keyboard to.
bool focusFirstIn(Fl_Group& group, Fl_Widget* listGroup, Fl_Widget* listEntry) {
  for (int i = 0; i < group.children(); ++i) {
    Fl_Widget* child = group.child(i);
    if (!child->visible() || dynamic_cast<Fl_Scrollbar*>(child)) continue;
    if (child == listGroup && listEntry && canTakeKeyboard(*listEntry) && listEntry->take_focus()) return true;
    Fl_Group* inner = child->as_group();
    if (inner && !inner->as_window()) {
      if (focusFirstIn(*inner, listGroup, listEntry)) return true;
    } else if (!inner && canTakeKeyboard(*child) && child->take_focus()) {
      return true;
    }
  }
  return false;
}

// A window of another program has the X input focus: the window does not take it away (a closed
// window of this program leaves it with no window, or with the root).
bool otherProgramHasInputFocus() {
  Window xFocus = 0;
  int revert = 0;
  XGetInputFocus(fl_display, &xFocus, &revert);
  return xFocus != None && xFocus != PointerRoot && xFocus != DefaultRootWindow(fl_display) && !fl_find(xFocus);
}

}  // namespace

bool TokenManager::focusFirstControl() {
  keyboardInReadingOrder();
  return focusFirstIn(*this, deviceListGroup_, shownEntry_);
}

ui::FLHoverButton* TokenManager::optionShowing(const std::string& picture) const {
  Fl_Group* group = shownOptionsGroup();
  if (!group || picture.empty()) return nullptr;
  for (int i = 0; i < group->children(); ++i) {
    auto* button = dynamic_cast<ui::FLHoverButton*>(group->child(i));
    if (button && button->imageName() == picture) return button;
  }
  return nullptr;
}

void TokenManager::shownEntryInView() {
  if (!shownEntry_) return;
  if (auto* scroll = dynamic_cast<ui::FLWhiteScroll*>(shownEntry_->parent())) scroll->showControl(*shownEntry_);
}

void TokenManager::placeKeyboardInOptions() {
  shownEntryInView();
  if (!shown() || (Fl::modal() && Fl::modal() != this)) return;
  keyboardInReadingOrder();  // the new buttons take the keyboard
  ui::FLHoverButton* opener = optionShowing(keyboardOpener_);
  Fl_Widget* focused = Fl::focus();
  bool onControl = focused && focused != this && contains(focused) && focused->y() >= topY_ &&
                   canTakeKeyboard(*focused);
  if (!opener && keyboardOpener_.empty() && onControl) return;  // it stayed where it was
  if (!otherProgramHasInputFocus()) ui::focusNativeWindow(*this);
  if (opener && canTakeKeyboard(*opener) && opener->take_focus()) return;
  if (!focusFirstControl()) Fl::focus(this);
}

void TokenManager::show() {
  // Opened or shown again (a second start, the tray): the keys reach it at once, also where no
  // window manager gives it the input focus.
  FLDialog::show();
  ui::focusNativeWindow(*this);
}

DeviceEntry* TokenManager::currentEntry() {
  auto found = entries_.find(currentSerial_);
  return found == entries_.end() ? nullptr : &found->second;
}

TokenInfo& TokenManager::currentTokenInfo() {
  if (DeviceEntry* entry = currentEntry()) return entry->info;
  static TokenInfo none;
  none = TokenInfo();
  return none;
}

std::string& TokenManager::currentPassword() {
  if (DeviceEntry* entry = currentEntry()) return entry->password;
  static std::string none;
  none.clear();
  return none;
}

void TokenManager::removeWidget(Fl_Widget*& widget) {
  if (!widget) return;
  if (Fl::focus() && widget->contains(Fl::focus())) keyboardLeftWithPanel_ = true;
  widget->hide();
  if (Fl_Group* parent = widget->parent()) parent->remove(widget);
  Fl::delete_widget(widget);
  widget = nullptr;
}

void TokenManager::showProcessing(const std::string& text) {
  hideProcessing();
  processingDialog_ = new ui::ProcessingDialog(text, this);
  processingDialog_->show();
}

void TokenManager::hideProcessing() {
  if (!processingDialog_) return;
  processingDialog_->hide();
  delete processingDialog_;
  processingDialog_ = nullptr;
}

int TokenManager::withOverlay(const std::function<int()>& dialog) {
  if (ui::isWindows8OrLater()) showProcessing("Please wait...");
  int result = dialog();
  if (ui::isWindows8OrLater()) hideProcessing();
  return result;
}

TokenInfo TokenManager::fetchTokenInfo(const std::string& serial) {
  for (int attempt = 1; attempt <= 5; ++attempt) {
    TokenInfo info = deps_.core.tokenInfo(serial);
    if (!info.serialNumber.empty()) return info;
    if (attempt == 1) {
      std::vector<std::string> connected = deps_.core.connectedDevices();
      if (std::find(connected.begin(), connected.end(), serial) == connected.end()) return info;
    }
    utils_.sleepMs(200);
  }
  return TokenInfo();
}

void TokenManager::deviceConnected(std::string serial) {
  post([serial](TokenManager& window) {
    auto& entries = window.entries_;
    if (!entries.count(serial)) entries[serial].serial = serial;
    auto& serials = window.serials_;
    if (std::find(serials.begin(), serials.end(), serial) != serials.end()) {
      if (serial == window.currentSerial_ && entries[serial].readFailed) window.showAgain(serial);
      return;
    }
    bool first = serials.empty();
    serials.push_back(serial);
    if (first) {
      window.currentSerial_ = serial;
      window.setupDevice(serial);
      return;
    }
    TokenInfo info = window.fetchTokenInfo(serial);
    if (!info.serialNumber.empty()) entries[serial].info = info;
    window.setupDeviceList();
  });
}

void TokenManager::forgetDevice(const std::string& serial) {
  serials_.erase(std::remove(serials_.begin(), serials_.end(), serial), serials_.end());
  auto found = entries_.find(serial);
  if (found == entries_.end()) return;
  secure::wipe(found->second.password);
  entries_.erase(found);
}

void TokenManager::deviceRemoved(std::string serial) {
  // Done inside the task: the FLTK thread alone reads serials_ and entries_. The entry and its
  // password are gone before anything else of the window runs.
  post([serial](TokenManager& window) {
    // The chip being provisioned drops off under its pseudo-serial: the flow's result decides.
    if (serial == kUnserializedSerial && window.provisioning_ && window.provisioning_->running()) return;
    window.forgetDevice(serial);
    window.setupDeviceList();
    if (serial != window.currentSerial_) return;
    window.hideProcessing();
    window.hideOtherWindows();
    window.clearShownToken();
    Fl::check();
    if (window.serials_.empty()) {
      window.currentSerial_.clear();
      window.setupNoDevice();
      window.setupLogin();
      window.disableLogin();
    } else {
      window.currentSerial_ = window.serials_.front();
      if (!window.setupDevice(window.currentSerial_)) return;
      window.setupLogin();
      window.showUserLogin();
    }
  });
}

void TokenManager::hideOtherWindows() {
  // A file chooser hidden so would hand on the name it holds as if the user had chosen it.
  ui::dismissFileChoosers();
  std::vector<Fl_Window*> others;
  for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window))
    if (window != this && window->shown() && !platform::tray::isShellWindow(window)) others.push_back(window);
  for (Fl_Window* window : others) {
    // A dialog closed by a removal answers "cancel".
    if (auto* dialog = dynamic_cast<ui::FLDialog*>(window)) dialog->setResult(0);
    window->hide();
  }
}

void TokenManager::removeLoginPanel() {
  removeWidget(loginGroup_);
  roleToggle_ = nullptr;
  passwordInput_ = nullptr;
  revealButton_ = nullptr;
  loginButton_ = nullptr;
}

void TokenManager::removeOptionPanels() {
  removeWidget(userOptionsGroup_);
  removeWidget(adminOptionsGroup_);
}

void TokenManager::removeCertificateArea() {
  removeWidget(certificateArea_);
  userCertificateScroll_ = caCertificateScroll_ = nullptr;
  certificateToggle_ = nullptr;
}

Fl_Group* TokenManager::newOptionsGroup() {
  begin();
  Fl_Group* group = new Fl_Group(leftX_, topY_, leftWidth_, h() - px(30, scaleY_) - topY_);
  group->end();
  end();
  return group;
}

void TokenManager::clearShownToken() {
  closeFingerprintOverlay();
  removeLoginPanel();
  removeOptionPanels();
  removeCertificateArea();
  nameLabel_ = nullptr;
  editButton_ = nullptr;
  settingsButton_ = refreshButton_ = nullptr;
}

void TokenManager::switchDevice(const std::string& serial) {
  auto found = entries_.find(serial);
  if (found == entries_.end()) return;
  // Its own list entry reads a token again whose last read failed.
  if (serial == currentSerial_ && !found->second.readFailed) return;
  post([serial](TokenManager& window) {
    auto entry = window.entries_.find(serial);
    if (serial == window.currentSerial_ && (entry == window.entries_.end() || !entry->second.readFailed)) return;
    window.showAgain(serial);
  });
}

void TokenManager::showAgain(const std::string& serial) {
  currentSerial_ = serial;
  clearShownToken();
  if (!setupDevice(serial)) {
    setupDeviceList();
    redraw();
    return;
  }
  DeviceEntry* entry = currentEntry();
  if (!entry || !entry->loggedIn) {
    setupLogin();
    showUserLogin();
  } else if (entry->admin) {
    TokenInfo copy = currentTokenInfo();
    setupAdminOptions(copy);
  } else {
    setupUserOptions(false);
  }
  setupDeviceList();
  redraw();
}

void TokenManager::showReadFailure(const std::string& serial) {
  // As when the token is shown afresh and its read fails: no panel of the earlier state stays
  // usable, and its login (whose password the new login panel wipes) is over.
  clearShownToken();
  if (!noDeviceGroup_) setupNoDevice();
  bool serialized = serial != kUnserializedSerial;
  if (DeviceEntry* entry = currentEntry()) {
    entry->readFailed = serialized;
    entry->loggedIn = false;
  }
  setupLogin();
  disableLogin();
  if (serialized) platform::ui_trace::event("token-read-failed", serial);
  redraw();
}

bool TokenManager::setupDevice(std::string serial) {
  std::cout << "setupDevice" << std::endl;
  bool read = setupDeviceInfo(serial);
  if (DeviceEntry* entry = currentEntry()) entry->readFailed = !read && serial != kUnserializedSerial;
  const TokenInfo info = read ? currentTokenInfo() : TokenInfo();
  switch (decideDeviceSetup(info, serial == kUnserializedSerial)) {
    case DeviceSetup::ProvisionUnserialized:
      logError("Device communication failed \xE2\x80\x94 attempting provision on unserialized device");
      provisioning_->startProvisioning(kUnserializedSerial, true);
      return true;
    case DeviceSetup::Provision:
      provisioning_->startProvisioning(serial, false);
      return true;
    case DeviceSetup::ReadFailed:
      showReadFailure(serial);
      return false;
    case DeviceSetup::UserLogin:
      setupLogin();
      showUserLogin();
      break;
    case DeviceSetup::ForcedPasswordChange:
      startInitialPasswordChange();
      break;
  }
  std::cout << "setupDevice completed" << std::endl;
  return true;
}

void TokenManager::setupDeviceList() {
  // An entry chosen from the keyboard: the keyboard stays on the shown token's new entry.
  bool keyboardInList = deviceListGroup_ && Fl::focus() && deviceListGroup_->contains(Fl::focus());
  removeWidget(deviceListGroup_);
  shownEntry_ = nullptr;
  deviceButtonData_.clear();
  if (serials_.size() < 2) {
    placeLoginPanel();
    placeOptionButtons();
    return;
  }
  int n = static_cast<int>(serials_.size());
  int top = topY_ + px(120, scaleY_);
  int headingH = px(22, scaleY_), step = px(34, scaleY_);
  int wholeH = px(n * 34 + 22, scaleY_);
  // More tokens than the column holds beside its tallest panel: the entries scroll.
  int listH = std::min(wholeH, deviceListRoom());
  bool scrolls = listH < wholeH;
  int scrollbarW = scrolls ? std::max(6, px(8, scaleX_)) : 0;
  begin();
  deviceListGroup_ = new Fl_Group(leftX_, top, leftWidth_, listH);
  auto* heading = new Fl_Box(leftX_ + px(8, scaleX_), top, leftWidth_ - px(16, scaleX_), px(18, scaleY_),
                             "Connected Devices");
  heading->labelcolor(rgb(0x787D87));
  heading->labelfont(FL_HELVETICA_BOLD);
  heading->labelsize(ui::scaledFont(13, scaleY_));
  heading->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  ui::FLWhiteScroll* scroll = nullptr;
  if (scrolls) {
    scroll = new ui::FLWhiteScroll(leftX_, top + headingH, leftWidth_, listH - headingH);
    scroll->type(Fl_Scroll::VERTICAL);
    scroll->box(FL_FLAT_BOX);
    scroll->color(FL_WHITE);  // the window's background there
    scroll->scrollbar_size(scrollbarW);
    scroll->scrollbar.color(rgb(0xBEC3CD));
  }
  int y = top + headingH, currentY = y;
  Fl_Button* currentButton = nullptr;
  for (const std::string& serial : serials_) {
    const DeviceEntry& entry = entries_[serial];
    auto* button = new ui::FLFramedButton(leftX_ + px(8, scaleX_), y, leftWidth_ - px(16, scaleX_) - scrollbarW,
                                          px(30, scaleY_));
    button->box(FL_ROUNDED_BOX);
    button->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    button->labelfont(FL_HELVETICA_BOLD);
    // A name of wide letters takes a smaller size rather than being cut at the entry's edge.
    std::string text = deviceButtonText(entry.info.label, serial);
    int room = ui::labelRoom(*button);
    button->labelsize(ui::largestFittingSize(FL_HELVETICA_BOLD, ui::scaledFont(14, scaleY_), 8, room, {text}));
    ui::setLiteralLabel(*button, text, room);
    bool current = serial == currentSerial_;
    if (current) {
      currentY = y;
      currentButton = button;
    }
    button->color(rgb(current ? 0x228B57 : 0xF5F7FA));
    button->labelcolor(current ? FL_WHITE : rgb(0x3C414B));
    ui::setLiteralTooltip(*button, serial);
    deviceButtonData_.emplace_back(this, serial);
    button->callback([](Fl_Widget*, void* data) {
      auto* pair = static_cast<std::pair<TokenManager*, std::string>*>(data);
      pair->first->switchDevice(pair->second);
    }, &deviceButtonData_.back());
    y += step;
  }
  if (scroll) {
    scroll->end();
    // The shown token's entry in view.
    int entryH = px(30, scaleY_);
    int contentH = y - step + entryH - scroll->y();
    int offset = currentY - scroll->y();
    if (offset + entryH > scroll->h()) scroll->scroll_to(0, std::min(offset, contentH - scroll->h()));
  }
  deviceListGroup_->end();
  end();
  shownEntry_ = currentButton;
  if (keyboardInList && currentButton) Fl::focus(currentButton);
  platform::ui_trace::event("device-list", std::to_string(n) + " " + currentSerial_);
  placeLoginPanel();
  placeOptionButtons();
  redraw();
}

// The panel's rows keep their design sizes while every caption and every value fits the row's
// width; otherwise all captions (or all values) take the largest smaller size at which they do,
// so the rows still read alike. Each box is as tall as its font draws: no text is cut at its
// bottom.
struct TokenManager::InfoRowFonts {
  int captionSize = 0, valueSize = 0;
  int captionHeight = 0, valueHeight = 0;
};

namespace {

int drawnHeight(Fl_Font font, int size) {
  fl_font(font, size);
  return fl_height();
}

}  // namespace

void TokenManager::addInfoRow(Fl_Group* rows, const InfoRowFonts& fonts, int x, int& y, int w, const char* caption,
                              const std::string& value) {
  rows->begin();
  auto* captionBox = new Fl_Box(x, y, w, fonts.captionHeight);
  captionBox->copy_label(caption);
  captionBox->labelcolor(rgb(0x191C26));
  captionBox->labelfont(FL_HELVETICA);
  captionBox->labelsize(fonts.captionSize);
  captionBox->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  auto* valueBox = new Fl_Box(x, y + fonts.captionHeight, w, fonts.valueHeight);
  ui::setLiteralLabel(*valueBox, value);
  valueBox->labelcolor(rgb(0x00A651));
  valueBox->labelfont(FL_HELVETICA_BOLD);
  valueBox->labelsize(fonts.valueSize);
  valueBox->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  rows->end();
  y += fonts.captionHeight + fonts.valueHeight + px(14, scaleY_);
}

bool TokenManager::setupDeviceInfo(std::string serial) {
  removeWidget(userCertificateScroll_);
  removeWidget(caCertificateScroll_);
  removeWidget(certificateArea_);
  removeWidget(infoGroup_);
  removeWidget(noDeviceGroup_);
  nameLabel_ = nullptr;
  editButton_ = nullptr;
  settingsButton_ = refreshButton_ = nullptr;
  TokenInfo info = fetchTokenInfo(serial);
  if (info.serialNumber.empty()) {
    logDebug("token info failed");
    setupNoDevice();
    disableLogin();
    return false;
  }
  if (DeviceEntry* entry = currentEntry()) entry->info = info;
  setupDeviceList();

  float sx = scaleX_, sy = scaleY_;
  begin();
  infoGroup_ = new Fl_Group(rightX_ + px(4, sx), topY_ + px(40, sy), rightWidth_, px(250, sy));
  infoGroup_->box(ui::kBorderedRoundedBox);
  infoGroup_->color(FL_WHITE);
  pictureBox(rightX_ + px(14, sx), topY_ + px(50, sy), px(200, sx), px(230, sy),
             devicePicture(info.model, info.modelFlag == 1, pictureAvailable));
  int scrollX = rightX_ + px(4 + 200 + 30, sx), scrollY = topY_ + px(50, sy);
  int scrollW = rightWidth_ - px(130 + 200, sx), scrollH = px(230, sy);
  auto* scroll = new ui::FLWhiteScroll(scrollX, scrollY, scrollW, scrollH);
  scroll->type(Fl_Scroll::VERTICAL);
  scroll->color(rgb(0xF5F7FA));
  scroll->box(FL_FLAT_BOX);
  // A bar that can be seen and dragged: the rows are taller than the panel.
  int scrollbarW = std::max(6, px(8, sx));
  scroll->scrollbar_size(scrollbarW);
  scroll->scrollbar.color(rgb(0xBEC3CD));
  int rowX = scrollX + px(12, sx), rowW = scrollW - px(12 + 4, sx) - scrollbarW;
  const std::vector<std::pair<const char*, std::string>> shownRows = {
      {"Model", info.model},
      {"Firmware Version", info.firmwareVersion},
      {"Serial Number", info.serialNumber},
      {"Manufacturer", info.manufacturer},
      {"Minimum password length", "4"},
      {"Maximum password length", "63"},
      {"Fips", fipsLabel(info.model)}};
  std::vector<std::string> captions{"Name"}, values;
  for (const auto& row : shownRows) {
    captions.push_back(row.first);
    values.push_back(row.second);
  }
  InfoRowFonts fonts;
  fonts.captionSize = ui::largestFittingSize(FL_HELVETICA, ui::scaledFont(21, sy), 8, rowW, captions);
  fonts.valueSize = ui::largestFittingSize(FL_HELVETICA_BOLD, ui::scaledFont(17, sy), 8, rowW, values);
  fonts.captionHeight = drawnHeight(FL_HELVETICA, fonts.captionSize);
  fonts.valueHeight = drawnHeight(FL_HELVETICA_BOLD, fonts.valueSize);
  int y = scrollY + px(6, sy);
  auto* rows = new Fl_Group(scrollX, scrollY, scrollW, scrollH);
  rows->resizable(nullptr);  // fitting the rows' group to them must not move them
  auto* caption = new Fl_Box(rowX, y, rowW, fonts.captionHeight, "Name");
  caption->labelcolor(rgb(0x191C26));
  caption->labelsize(fonts.captionSize);
  caption->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  y += fonts.captionHeight;
  int labelW = rowW - px(35, sx);
  int nameH = std::max(px(34, sy), drawnHeight(FL_HELVETICA_BOLD, ui::scaledFont(22, sy)));
  nameLabel_ = new ui::FLEditableLabel(rowX, y, labelW, nameH, info.label.c_str(), labelW, this,
                                       ui::scaledFont(22, sy));
  nameLabel_->setSerial(serial);
  auto* edit = new ui::FLImageButton(rowX + labelW + px(5, sx), y + (nameH - px(24, sy)) / 2, px(24, sx), px(24, sy));
  ui::setButtonImage(edit, "edit.png");
  edit->callback([](Fl_Widget*, void* self) { static_cast<TokenManager*>(self)->startEditName(); }, this);
  edit->deactivate();
  edit->hide();
  editButton_ = edit;
  y += nameH + px(4, sy);
  for (const auto& row : shownRows) addInfoRow(rows, fonts, rowX, y, rowW, row.first, row.second);
  rows->end();
  rows->resize(rows->x(), rows->y(), rows->w(), y - scrollY);
  scroll->end();
  scroll->scroll_to(0, 0);
  int buttonsX = rightX_ + px(4, sx) + rightWidth_ - px(90, sx);
  settingsButton_ = new ui::FLHoverButton(buttonsX, topY_ + px(50, sy), px(30, sx), px(30, sy), "settings.png");
  settingsButton_->callback([](Fl_Widget*, void* self) { static_cast<TokenManager*>(self)->openSettings(); }, this);
  settingsButton_->hide();
  refreshButton_ = new ui::FLHoverButton(buttonsX + px(35, sx), topY_ + px(50, sy), px(30, sx), px(30, sy),
                                         "refresh.png");
  refreshButton_->callback([](Fl_Widget*, void* self) { static_cast<TokenManager*>(self)->refreshToken(); }, this);
  refreshButton_->hide();
  infoGroup_->end();
  end();
  platform::ui_trace::event("token-shown", serial + " | " + info.label + " | " + fipsLabel(info.model));
  redraw();
  return true;
}

void TokenManager::setupNoDevice() {
  removeWidget(noDeviceGroup_);
  removeWidget(userCertificateScroll_);
  removeWidget(caCertificateScroll_);
  removeWidget(certificateArea_);
  removeWidget(infoGroup_);
  nameLabel_ = nullptr;
  editButton_ = nullptr;
  settingsButton_ = refreshButton_ = nullptr;
  begin();
  noDeviceGroup_ = new Fl_Group(rightX_, topY_ + px(20, scaleY_), rightWidth_, px(300, scaleY_));
  int pictureW = px(500, scaleX_);
  pictureBox(rightX_ + (rightWidth_ - pictureW) / 2, topY_ + px(20, scaleY_), pictureW, px(300, scaleY_),
             "nodevice.png");
  noDeviceGroup_->end();
  end();
  platform::ui_trace::event("no-device", "");
  redraw();
}

void TokenManager::setupAdminOptions(const TokenInfo& info) {
  removeLoginPanel();
  removeOptionPanels();
  adminOptionsGroup_ = newOptionsGroup();
  optionsOffset_ = px(60, scaleY_);
  if (adminPasswordChanged(info) || userTriesLeft(info) <= 0)
    addOptionButton(adminOptionsGroup_, "initialize_key.png", &TokenManager::initialiseToken);
  if (passwordChanged(info)) addOptionButton(adminOptionsGroup_, "zeroize_key.png", &TokenManager::zeroizeToken);
  addOptionButton(adminOptionsGroup_, "logout.png", &TokenManager::logout);
  platform::ui_trace::event("options", "admin " + currentSerial_);
  redraw();
  placeKeyboardInOptions();
}

void TokenManager::setupUserOptions(bool passwordChangePending) {
  TokenInfo info = fetchTokenInfo(currentSerial_);
  if (info.serialNumber.empty()) {
    showReadFailure(currentSerial_);
    return;
  }
  removeLoginPanel();
  removeOptionPanels();
  userOptionsGroup_ = newOptionsGroup();
  bool changed = passwordChanged(info);
  bool sensor = info.modelFlag == 1;
  bool fingers = fingersEnrolled(info);
  int offset = sensor ? (fingers ? -35 : 70) : (changed ? 0 : 60);
  optionsOffset_ = px(offset, scaleY_);
  if (changed) {
    if (editButton_) {
      editButton_->show();
      editButton_->activate();
    }
    if (settingsButton_ && offersSettings(info.model, info.firmwareVersion)) settingsButton_->show();
    if (refreshButton_) refreshButton_->show();
    if (sensor) addOptionButton(userOptionsGroup_, "fp_management.png", &TokenManager::openFingerprints);
    if (!sensor || fingers) {
      ui::FLHoverButton* import = addOptionButton(userOptionsGroup_, "import_certificate.png", nullptr);
      import->callback([](Fl_Widget*, void* self) { static_cast<TokenManager*>(self)->import_->importCertificate(); },
                       this);
    }
  }
  addOptionButton(userOptionsGroup_, "change_password.png", &TokenManager::changePassword);
  platform::ui_trace::event("options", std::string("user ") + currentSerial_ + (changed ? " changed" : " default"));
  redraw();
  placeKeyboardInOptions();  // before a message: it gives the keyboard back to where it is now
  if (!changed && !passwordChangePending) {
    ui::VelqorMessageBox::showInfo("User password not changed yet, kindly change password to continue..");
  }
  if (!changed && passwordChangePending) return;
  if (changed && sensor && !fingers) {
    ui::VelqorMessageBox::showInfo("Fingerprint not enrolled yet, kindly enroll atleast one finger to continue..");
  } else if (changed) {
    addOptionButton(userOptionsGroup_, "update_software.png", &TokenManager::checkForUpdate);
    setupCertificateList(currentSerial_);
  }
  if (!userOptionsGroup_) return;  // a message box's loop saw the token go
  addOptionButton(userOptionsGroup_, "logout.png", &TokenManager::logout);
  redraw();
  placeKeyboardInOptions();
  startAutomaticUpdateCheck();
}

void TokenManager::startAutomaticUpdateCheck() {
  if (!manager::claimAutomaticVersionCheck()) return;  // once per run of the program
  versionCheck_->startAutomatic();
}

void TokenManager::checkForUpdate() { versionCheck_->checkForUpdate(); }

}  // namespace manager::window
