#pragma once
// The base of every dialog: a borderless double-buffered window whose look is a background picture
// with transparent rounded corners; the window takes its shape from that picture's alpha. Modal
// dialogs run their own event loop in showModal; the others can be dragged by their background.
// A modal dialog is worked from the keyboard as users expect: Tab reaches each of its buttons,
// Enter presses the button that has the focus or else the dialog's default one, Escape cancels.
// A control that cannot be pressed (inactive) takes no focus.
#include <FL/Fl_Double_Window.H>

#include <memory>
#include <string>

class Fl_Button;
class Fl_Image;

namespace manager::ui {

class FLDialog : public Fl_Double_Window {
 public:
  // w and h are already scaled; className names the window for the desktop ("Velqor " + it is the
  // title) and for the UI trace.
  FLDialog(int w, int h, float scaleX, float scaleY, const std::string& backgroundName,
           const char* className = "FLDialog");
  ~FLDialog() override;

  int showModal();
  void draw() override;
  int handle(int event) override;
  void show() override;
  void hide() override;
  void resize(int x, int y, int w, int h) override;

  void loadBackground();
  void centreOnWorkArea();
  void centreOver(Fl_Widget* parent);

  float scaleX() const { return scaleX_; }
  float scaleY() const { return scaleY_; }
  bool draggable() const { return draggable_; }
  int inset() const { return inset_; }
  void setInset(int inset) { inset_ = inset; }
  int cornerRadius() const { return cornerRadius_; }
  int result() const { return result_; }
  void setResult(int result) { result_ = result; }
  int opacity() const { return opacity_; }
  void setOpacity(int opacity);
  const Fl_Image* background() const { return background_.get(); }
  const std::string& className() const { return className_; }
  const std::string& title() const { return title_; }
  // Counts every drawing of the window (on the screen or off it), so that an overlay covering it
  // can tell that it changed.
  unsigned long drawCount() const { return drawCount_; }
  // The name the UI trace gives the window (its title unless a dialog has a text title of its own).
  void setTraceTitle(const std::string& title) { traceTitle_ = title; }
  // The button Enter presses when no button has the focus; it has the focus when the dialog opens
  // while it can be pressed. Usually the confirming one (Continue, OK, Yes...); for a question whose
  // Yes destroys something the safe one, so that a stray Enter answers No.
  void setDefaultButton(Fl_Button* button) { defaultButton_ = button; }
  Fl_Button* defaultButton() const { return defaultButton_; }

 protected:
  // The button Enter presses while `focused` (a control that is no button) has the focus; null
  // when Enter does nothing there. The default button unless a dialog says otherwise.
  virtual Fl_Button* enterButtonFor(Fl_Widget* focused);
  // Brings buttons added after the dialog opened into the Tab order.
  void takeButtonsIntoKeyboard();
  // Presses the acting button of this window that has the focus; false when none has it.
  bool pressFocusedButton();

  float scaleX_;
  float scaleY_;

 private:
  void applyShape();
  void prepareKeyboard();
  bool pressForEnter();
  Fl_Window* ownerCandidate() const;

  bool draggable_ = true;
  int inset_ = 0;
  int cornerRadius_ = 0;
  std::string backgroundName_;
  std::unique_ptr<Fl_Image> background_;
  int result_ = 0;
  int opacity_ = 255;
  int pressX_ = 0, pressY_ = 0;
  bool dragging_ = false;
  bool traced_ = false;  // its showing is in the trace
  unsigned long drawCount_ = 0;
  std::string className_;
  std::string title_;
  std::string traceTitle_;
  Fl_Button* defaultButton_ = nullptr;
};

}  // namespace manager::ui
