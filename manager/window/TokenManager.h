#pragma once
// The program's main window: the connected tokens, the shown token's information, the login panel
// and, after a login, the user's or the administrator's options with the token's certificates.
// Everything here runs on the FLTK thread; long token operations run on detached workers that
// report through the UI task queue and reach the window only through its weak "alive" reference,
// so a report that arrives after the window was closed falls away.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Utils.h"
#include "handler/VelqorDSCLibrary.h"
#include "manager/CertificateImport.h"
#include "manager/CoreApi.h"
#include "manager/FlowWindow.h"
#include "manager/Provisioning.h"
#include "manager/VersionCheck.h"
#include "manager/UiTaskQueue.h"
#include "manager/ui/EditableLabel.h"
#include "manager/ui/FLDialog.h"
#include "manager/window/WindowRules.h"
#include "manager/window/WindowServices.h"

class Fl_Box;
class Fl_Group;
class Fl_Widget;
class Fl_Double_Window;

namespace platform::cert_store {
class CertStore;
}

namespace manager::ui {
class FLHoverButton;
class FLPillToggle;
class FLSecretInputWithPlaceholder;
class FLHandCursorButton;
class FLWhiteScroll;
class ProcessingDialog;
class AnimatedGif;
}  // namespace manager::ui

namespace manager::window {

// Whether the images folder holds a picture of that name.
bool pictureAvailable(const std::string& name);

struct DeviceEntry {
  std::string serial;
  TokenInfo info;
  std::string password;  // typed at the last login on this token; wiped on logout, removal and close
  bool loggedIn = false;
  bool admin = false;
  bool readFailed = false;  // its last information read gave nothing: showing it again reads again
};

enum class VerifiedOperation { Login = 1, DeleteCertificate = 2, Zeroize = 3, DeleteKeyPair = 4 };

struct VerifyUserResult {
  int code = 0;
  int attemptsLeft = 0;
  VerifiedOperation operation = VerifiedOperation::Login;
  ObjectId id{};       // the card's certificate or credential id (deletions)
  std::string serial;  // the token the check ran on
};

class TokenManager : public ui::FLDialog, public ui::FLEditableLabelObserver {
 public:
  struct Dependencies {
    CoreApi& core;
    UiTaskQueue& queue;
    platform::cert_store::CertStore* store = nullptr;  // the user's "MY" store; null: left alone
    WindowServices services;
  };

  explicit TokenManager(Dependencies dependencies);
  ~TokenManager() override;

  void deviceConnected(std::string serial);
  void deviceRemoved(std::string serial);
  void switchDevice(const std::string& serial);
  int handle(int event) override;
  void draw() override;
  // Shows or raises the window, which takes the input focus.
  void show() override;
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

  // The overlay shown while a worker runs; shared with the flows of WindowServices.
  void showProcessing(const std::string& text);
  void hideProcessing();
  // The processing overlay around a modal dialog over this window.
  int withOverlay(const std::function<int()>& dialog);

  const std::string& currentSerial() const { return currentSerial_; }
  TokenInfo& currentTokenInfo();
  std::string& currentPassword();
  float scaleXFactor() const { return scaleX_; }
  float scaleYFactor() const { return scaleY_; }
  // The certificate area is built again (after an import, for instance).
  void rebuildCertificateList();
  // After provisioning: the user replaces the default password.
  void startInitialPasswordChange();
  // Drops a token that vanished while a flow held it (the removal is the flow's to finish).
  void forgetDevice(const std::string& serial);
  // What posted tasks and workers hold: expires when the window goes.
  std::weak_ptr<bool> aliveReference() const { return alive_; }

 private:
  // Brings new panels' buttons into the keyboard, in reading order.
  void keyboardInReadingOrder();
  // Gives the window's first control the keyboard when the control that had it went with a panel.
  void keepKeyboard();
  static void checkKeyboard(void* self);
  // The window's first control in reading order that can take the keyboard, the device list
  // entered at the shown token's entry (never at an entry the list remembers out of sight).
  bool focusFirstControl();
  // After the options were built again: the keyboard goes to the new option showing the picture
  // of the one that opened what rebuilt them (keyboardOpener_), else, when it went with the old
  // panel, to the window's first control; the window takes the input focus back.
  void placeKeyboardInOptions();
  ui::FLHoverButton* optionShowing(const std::string& picture) const;
  // The device list scrolled so that the shown token's entry is in view (after the options were
  // built again, or a logout).
  void shownEntryInView();
  std::string keyboardOpener_;  // the picture of the option whose dialog rebuilds the options
  Fl_Widget* shownEntry_ = nullptr;  // the shown token's entry in the device list
  bool keyboardCheckPending_ = false;  // drawn since the last check
  bool keyboardLeftWithPanel_ = false;  // a removed panel held the keyboard
  // The frame and the panels.
  void setupUI();
  // False when the token's information could not be read: the window shows the read failure.
  bool setupDevice(std::string serial);
  // Shows that token (switching to it, or reading again a token whose read failed).
  void showAgain(const std::string& serial);
  void setupDeviceList();
  bool setupDeviceInfo(std::string serial);
  void setupNoDevice();
  void setupUserOptions(bool passwordChangePending);
  void setupAdminOptions(const TokenInfo& info);
  int optionsTop() const;
  // Placement against the device list (TokenManagerLayout.cpp): a panel that a design value would
  // put over the list starts below it, and moves when the list grows or shrinks.
  int belowDeviceList(int y) const;
  // The device list's greatest height: the column keeps room below it for its tallest panel.
  int deviceListRoom() const;
  int loginPanelTop() const;
  void placeLoginPanel();
  void placeOptionButtons();
  Fl_Group* shownOptionsGroup() const;
  ui::FLHoverButton* addOptionButton(Fl_Group* group, const std::string& picture, void (TokenManager::*action)());
  // A token whose information read failed: nothing of its earlier state stays, the login is off.
  void showReadFailure(const std::string& serial);
  void clearShownToken();
  // The login panel, both option panels, the certificate area: removed with the pointers into them.
  void removeLoginPanel();
  void removeOptionPanels();
  void removeCertificateArea();
  Fl_Group* newOptionsGroup();
  void removeWidget(Fl_Widget*& widget);
  template <class W>
  void removeWidget(W*& widget) {
    Fl_Widget* plain = widget;
    removeWidget(plain);
    widget = nullptr;
  }
  TokenInfo fetchTokenInfo(const std::string& serial);
  DeviceEntry* currentEntry();
  struct InfoRowFonts;
  void addInfoRow(Fl_Group* rows, const InfoRowFonts& fonts, int x, int& y, int w, const char* caption,
                  const std::string& value);
  void hideOtherWindows();
  void post(std::function<void(TokenManager&)> task);

  // Login and password checks.
  void setupLogin();
  void disableLogin();
  void showUserLogin();
  void showAdminLogin();
  void togglePasswordVisible();
  void login();
  void onDeviceInitDone();
  void verifyUser();
  void verifyAdmin();
  void startVerification(VerifiedOperation operation, const ObjectId& id, const std::string& password);
  void onVerifyUserResult(const VerifyUserResult& result);
  void closeFingerprintOverlay();
  bool confirm(const std::string& picture);
  bool askVerification(const std::string& picture, std::string& password);
  void changePassword();
  void onInitialPasswordChangeResult(bool ok, int attemptsLeft);
  void logout();
  void timeMismatch();

  // Certificates and key pairs.
  void setupCertificateList(std::string serial);
  void showUserCertificates(std::string serial);
  void showCaCertificates(std::string serial);
  Fl_Group* newCertificateScroll();
  void addCertificateCard(Fl_Group* list, const CertificateDetails& details, const ObjectId& id, int top);
  void addKeyOnlyCard(Fl_Group* list, const VelqorKeyPair& keyPair, int top);
  void cardAction(const std::string& action, const ObjectId& id);
  void viewCertificate(const ObjectId& id);
  void printCertificate(const CertificateDetails& details);
  void exportCertificate(const ObjectId& id);
  void viewCertificateKeys(const ObjectId& id);
  void viewKeyPairKeys(const ObjectId& id);
  void deleteCertificate(const ObjectId& id);
  void deleteKeyPair(const ObjectId& id);
  void startDeleteCertificate(const ObjectId& id);
  void startDeleteKeyPair(const ObjectId& id);
  void onDeleteCertificateResult(bool ok);
  void onDeleteKeypairResult(bool ok);

  // Token settings and maintenance.
  void onLabelChanged(const std::string& newText) override;
  void startEditName();
  void openSettings();
  void refreshToken();
  void openFingerprints();
  void initialiseToken();
  void zeroizeToken();
  void startZeroize();
  struct TokenWipe {
    int (*call)(CoreApi& core, const std::string& serial, const std::string& password);
    const char* failureLog;
    const char* successText;
    const char* failureText;
    bool refreshAfter;  // the device information is shown afresh
  };
  void runTokenWipe(const std::string& serial, std::string password, TokenWipe wipe);
  void checkForUpdate();
  void startAutomaticUpdateCheck();
  // Worker side: the store entries of the given certificates (copied before the token changed).
  static void cleanStore(platform::cert_store::CertStore& store, CoreApi& core,
                         const std::vector<VelqorCertificate>& certificates, const std::string& serial);
  void wipeAllPasswords();
  FlowWindow flowWindow();
  void createFlows();
  void adoptSerial(const std::string& serial);

  Dependencies deps_;
  Utils utils_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void()> onClose_;

  std::string currentSerial_;
  std::map<std::string, DeviceEntry> entries_;
  std::vector<std::string> serials_;
  float scaleX_ = 1.0f, scaleY_ = 1.0f;
  // The flows handed to their own pieces; their reports reach them only while alive_ lives.
  std::unique_ptr<manager::VersionCheck> versionCheck_;
  std::unique_ptr<manager::ProvisioningFlow> provisioning_;
  std::unique_ptr<manager::CertificateImportFlow> import_;

  Fl_Double_Window* fingerprintOverlay_ = nullptr;
  std::unique_ptr<ui::AnimatedGif> fingerprintAnimation_;
  ui::ProcessingDialog* processingDialog_ = nullptr;

  Fl_Group* loginGroup_ = nullptr;
  Fl_Group* userOptionsGroup_ = nullptr;
  Fl_Group* adminOptionsGroup_ = nullptr;
  Fl_Group* deviceListGroup_ = nullptr;
  Fl_Group* noDeviceGroup_ = nullptr;
  Fl_Group* infoGroup_ = nullptr;
  Fl_Group* certificateArea_ = nullptr;
  ui::FLWhiteScroll* userCertificateScroll_ = nullptr;
  ui::FLWhiteScroll* caCertificateScroll_ = nullptr;

  ui::FLPillToggle* roleToggle_ = nullptr;
  ui::FLSecretInputWithPlaceholder* passwordInput_ = nullptr;
  ui::FLHandCursorButton* revealButton_ = nullptr;
  bool passwordVisible_ = false;
  ui::FLHoverButton* loginButton_ = nullptr;

  ui::FLEditableLabel* nameLabel_ = nullptr;
  Fl_Widget* editButton_ = nullptr;
  ui::FLPillToggle* certificateToggle_ = nullptr;
  ui::FLHoverButton* settingsButton_ = nullptr;
  ui::FLHoverButton* refreshButton_ = nullptr;

  int leftX_ = 0, leftWidth_ = 0, rightX_ = 0, rightWidth_ = 0, topY_ = 0, buttonHeight_ = 0;
  // The shown option panel's first-button offset (pixels) from the options' top.
  int optionsOffset_ = 0;

  // Callback data of the device list's buttons, renewed with the list.
  std::deque<std::pair<TokenManager*, std::string>> deviceButtonData_;
  // Callback data of the cards' buttons, renewed with the lists.
  struct CardAction {
    TokenManager* window;
    std::string action;
    ObjectId id;
    CertificateDetails details;
  };
  std::deque<CardAction> cardActions_;
  // The option buttons' actions by picture (std::map keeps their addresses).
  struct OptionBinding {
    TokenManager* window;
    void (TokenManager::*action)();
  };
  std::map<std::string, OptionBinding> optionBindings_;
};

}  // namespace manager::window
