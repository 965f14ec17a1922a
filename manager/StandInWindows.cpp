/*
 * Two FLTK classes implement the WindowPorts interfaces and record their showing and messages in
 * the UI trace; the factories hand them out. The window keeps serials_ parallel to its browser
 * rows. The question runs a nested event loop until a button or the close box hides it.
 */
#include "manager/StandInWindows.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Hold_Browser.H>

#include <algorithm>

#include "platform/tray/TraceColour.h"
#include "platform/ui_trace/UiTrace.h"

namespace {

const char* const kWindowTitle = "Velqor Token Manager";
const char* const kWindowClass = "VelqorTokenManager";
const char* const kPromptClass = "VelqorConfirm";

class StandInTokenManager : public TokenManagerWindow, public Fl_Double_Window {
 public:
  StandInTokenManager() : Fl_Double_Window(420, 260, kWindowTitle), list_(10, 10, 400, 240) {
    // Ends the group so no later widget joins this window; list_ is already its child.
    end();
    xclass(kWindowClass);
    // The close box goes to onClose_ when one is set, otherwise the window disposes of itself.
    callback([](Fl_Widget*, void* self) { static_cast<StandInTokenManager*>(self)->closed(); }, this);
  }
  void deviceConnected(const std::string& serial) override {
    if (std::find(serials_.begin(), serials_.end(), serial) != serials_.end()) return;
    serials_.push_back(serial);
    list_.add(serial.c_str());
    platform::ui_trace::event("window-token-added", serial);
  }
  void deviceRemoved(const std::string& serial) override {
    auto found = std::find(serials_.begin(), serials_.end(), serial);
    if (found == serials_.end()) return;
    // Browser rows count from 1: the serial at index 0 is row 1.
    list_.remove(static_cast<int>(found - serials_.begin()) + 1);
    serials_.erase(found);
    platform::ui_trace::event("window-token-removed", serial);
  }
  void show() override {
    Fl_Double_Window::show();
    // Traced once per showing, until dispose clears the mark.
    if (traced_) return;
    traced_ = true;
    platform::ui_trace::windowShown(kWindowTitle, kWindowClass, platform::tray::traceColour(Fl_Double_Window::color()));
  }
  bool shown() const override { return const_cast<StandInTokenManager*>(this)->Fl_Double_Window::shown() != 0; }
  void setCloseCallback(std::function<void()> callback) override { onClose_ = std::move(callback); }
  void dispose() override {
    if (traced_) platform::ui_trace::windowHidden(kWindowTitle, kWindowClass);
    traced_ = false;
    Fl_Double_Window::hide();
    // FLTK deletes the window later; after dispose the object must not be used.
    Fl::delete_widget(this);
  }

 private:
  void closed() {
    if (onClose_) onClose_();
    else dispose();
  }
  Fl_Hold_Browser list_;
  bool traced_ = false;  // its showing is in the trace
  std::vector<std::string> serials_;
  std::function<void()> onClose_;
};

class StandInConfirm : public ConfirmPrompt {
 public:
  StandInConfirm(double scaleX, double scaleY, const std::string& title, const std::string& message)
      : title_(title), message_(message) {
    // Example: at scale 1.5 the base 300 by 120 becomes 450 by 180.
    int width = static_cast<int>(300 * scaleX), height = static_cast<int>(120 * scaleY);
    window_ = new Fl_Double_Window(width, height, title_.c_str());
    auto* text = new Fl_Box(10, 5, width - 20, height - 50, message_.c_str());
    text->align(FL_ALIGN_WRAP | FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
    auto* yes = new Fl_Button(width - 190, height - 40, 80, 30, "Yes");
    auto* no = new Fl_Button(width - 100, height - 40, 80, 30, "No");
    yes->callback([](Fl_Widget*, void* self) { static_cast<StandInConfirm*>(self)->answer(1); }, this);
    no->callback([](Fl_Widget*, void* self) { static_cast<StandInConfirm*>(self)->answer(0); }, this);
    // Closing the window answers No.
    window_->callback([](Fl_Widget*, void* self) { static_cast<StandInConfirm*>(self)->answer(0); }, this);
    window_->end();
    window_->xclass(kPromptClass);
    window_->set_modal();
  }
  // Deleting the window also deletes its text and buttons.
  ~StandInConfirm() override { Fl::delete_widget(window_); }
  int showModal() override {
    window_->show();
    platform::ui_trace::windowShown(title_, kPromptClass, platform::tray::traceColour(window_->color()));
    platform::ui_trace::message(title_, message_);
    while (window_->shown()) Fl::wait();
    return result_;
  }
  void setResult(int result) override { result_ = result; }
  void hide() override {
    // Skips a second trace line when hide runs again.
    if (!window_->shown()) return;
    window_->hide();
    platform::ui_trace::windowHidden(title_, kPromptClass);
  }
  void raise() override { window_->show(); }

 private:
  void answer(int result) {
    result_ = result;
    hide();
  }
  std::string title_;
  std::string message_;
  Fl_Double_Window* window_ = nullptr;
  int result_ = 0;
};

}  // namespace

WindowFactories standInWindowFactories() {
  WindowFactories factories;
  factories.tokenManager = [] { return new StandInTokenManager(); };
  factories.confirm = [](double scaleX, double scaleY, const std::string& title, const std::string& message) {
    return std::unique_ptr<ConfirmPrompt>(new StandInConfirm(scaleX, scaleY, title, message));
  };
  return factories;
}
