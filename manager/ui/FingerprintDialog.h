#pragma once
// The fingerprint management dialog: the enrolled fingers on the left, each with its delete
// button, and the enrolment of a new finger on the right. Deleting and enrolling ask for the
// user password. Enrolment runs on a thread of its own, which touches no widget: it posts every
// step to the UI task queue through a weak reference, so steps reported after the dialog is gone
// fall away.

#include <memory>
#include <string>
#include <vector>

#include "manager/FingerprintCore.h"
#include "manager/ui/FLDialog.h"
#include "manager/ui/KeyboardReturn.h"
#include "manager/ui/WhiteScroll.h"

class Fl_Box;
class Fl_Button;
class Fl_Choice;
class Fl_Double_Window;
class Fl_Group;
class Fl_Image;

namespace manager::ui {

class FLHoverButton;
class FLInputWithPlaceholder;
class ProcessingDialog;

// The scrolling list of enrolled fingers; it repaints every row on each scroll, and a row's
// delete button that takes the keyboard comes into view.
class FPScrollArea : public FLWhiteScroll {
 public:
  FPScrollArea(int x, int y, int w, int h);
  ~FPScrollArea() override;
  void draw() override;
};

// The finger names of the choice, index 0 being the prompt.
const std::vector<std::string>& fingerNames();

class FingerPrintManagementDialog : public FLDialog {
 public:
  FingerPrintManagementDialog(std::string serial, float sx, float sy, std::shared_ptr<FingerprintCore> core);
  ~FingerPrintManagementDialog() override;

  // Stays hidden once a refresh found the token gone (showModal then returns 0 at once).
  void show() override;

  void refresh();
  void deleteAllFingers();
  void deleteFinger(int index);
  void startEnrolment();
  // Run on the FLTK thread from the tasks the enrolment thread posts.
  void showStepPicture(int remaining);
  void enrolmentFinished(bool success);

  // What the enrolment thread takes with it: never the dialog itself, only a weak way back.
  struct Alive {
    FingerPrintManagementDialog* dialog;
  };
  struct EnrolmentJob {
    std::shared_ptr<FingerprintCore> core;
    std::weak_ptr<Alive> dialog;
    std::string serial;
    std::string password;
    std::string nickname;
  };
  static void enrollFingerThread(EnrolmentJob job);
  // Enrolment threads not yet finished (tests wait for 0 before they take the token away).
  static int enrolmentsRunning();

  const std::string& serial() const { return serial_; }
  const std::vector<VelqorFingerPrint>& fingers() const { return fingers_; }
  Fl_Group* content = nullptr;
  FLInputWithPlaceholder* nicknameField = nullptr;  // null while the storage is full
  Fl_Choice* fingerChoice = nullptr;
  FLHoverButton* enrolButton = nullptr;
  FLHoverButton* deleteAllButton = nullptr;
  FLHoverButton* closeButton = nullptr;
  Fl_Box* countLabel = nullptr;
  Fl_Box* freeLabel = nullptr;        // null while the storage is full
  Fl_Box* storageFullBox = nullptr;   // null while there is room
  FPScrollArea* fingerList = nullptr;
  std::vector<FLHoverButton*> deleteButtons;
  std::unique_ptr<Fl_Double_Window> stepWindow;
  Fl_Box* stepPicture = nullptr;
  // The step picture shown last ("9_fp.png" ...), empty before the first.
  const std::string& stepPictureName() const { return stepPictureName_; }

 protected:
  Fl_Button* enterButtonFor(Fl_Widget* focused) override;

 private:
  void buildLeftPanel(int x, int y, int w, int h, const TokenInfo& info);
  void buildRightPanel(int x, int y, int w, int h, const TokenInfo& info);
  void buildEnrolPanel(int x, int y, const TokenInfo& info);
  void checkEnrolEnabled();
  bool enrolChoiceComplete() const;
  void dropContent();
  void keepKeyboardInContent();
  bool confirm(const char* pictureName);
  bool askPassword(std::string& password);
  // A failed call: the attempts left from a fresh read, or the dialog closes when the token is gone.
  void reportFailure(const std::string& text);
  void closeForMissingToken();
  void showStepWindow();
  void hideStepWindow();

  std::string serial_;
  std::shared_ptr<FingerprintCore> core_;
  std::vector<VelqorFingerPrint> fingers_;
  std::unique_ptr<ProcessingDialog> overlay_;
  std::unique_ptr<Fl_Image> stepImage_;
  std::string stepPictureName_;
  std::shared_ptr<Alive> alive_;
  bool stepWindowTraced_ = false;
  // Where the keyboard was when the step window came: it goes back there with the last step.
  std::unique_ptr<KeyboardReturn> keyboardBack_;
  bool tokenGone_ = false;
};

}  // namespace manager::ui
