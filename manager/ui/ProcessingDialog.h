#pragma once
// The "please wait" overlay: a borderless dark window over the token-manager window with a white
// message and a spinner, modal while shown. Where a compositor runs it is made translucent with
// the opacity hint; otherwise it shows a picture of the window below dimmed the same way.
#include <FL/Fl_Double_Window.H>

#include <memory>
#include <string>
#include <vector>

class Fl_Box;
class Fl_RGB_Image;

namespace manager::ui {

class AnimatedGif;

constexpr int kOverlayAlpha = 190;
constexpr unsigned kOverlayColour = 0x1E1E1E;

// One channel of the overlay over a pixel below: colour × alpha + below × (255 - alpha), over 255.
unsigned char blendOverlayChannel(unsigned char below, unsigned char overlay, int alpha);

class KeyboardReturn;

class ProcessingDialog : public Fl_Double_Window {
 public:
  ProcessingDialog(const std::string& message, Fl_Widget* over);
  ~ProcessingDialog() override;
  void show() override;
  void hide() override;
  void draw() override;
  // Takes a new picture of the window below (after it has redrawn).
  void refreshSnapshot();
  // How often the picture was drawn again because the window below changed.
  int snapshotRenewals() const { return renewals_; }

  Fl_Box* messageBox = nullptr;
  Fl_Box* spinnerBox = nullptr;
  bool usesSnapshot() const { return snapshot_ != nullptr; }
  bool spinnerRunning() const;
  static ProcessingDialog* current();

 private:
  std::string message_;
  Fl_Window* over_ = nullptr;
  std::unique_ptr<AnimatedGif> spinner_;
  std::vector<unsigned char> snapshotPixels_;
  std::unique_ptr<Fl_RGB_Image> snapshot_;
  bool traced_ = false;
  bool watching_ = false;
  int renewals_ = 0;
  unsigned long belowDraws_ = 0;  // the drawings of a dialog below when the picture was taken
  // Where the keyboard was when the overlay came: it goes back there when the overlay goes.
  std::unique_ptr<KeyboardReturn> keyboardBack_;

  // The window below is covered while the overlay shows: a changed window is drawn again off the
  // screen and dimmed, from FLTK's check before each redraw. A dialog below is changed when it was
  // drawn since the last picture; any other window when it waits to be redrawn.
  bool belowChanged() const;
  static void watchBelow(void* self);
  void renewIfBelowChanged();
  bool drawBelowDimmed();
  void blendIntoSnapshot(const unsigned char* pixels, int depth, int lineBytes);
  void stopWatching();
};

}  // namespace manager::ui
