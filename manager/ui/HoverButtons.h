#pragma once
// Picture buttons: one that shows a "hover_" picture under the pointer and can carry a two-tone
// ring, and a plain one that only shows the hand cursor.
#include <FL/Fl_Button.H>

#include <algorithm>
#include <memory>
#include <string>

class Fl_Image;

namespace manager::ui {

class FLHoverButton : public Fl_Button {
 public:
  FLHoverButton(int x, int y, int w, int h, const std::string& imageName);
  ~FLHoverButton() override;
  // The hover picture is "hover_" + the name, or the one named.
  void setImages(const std::string& imageName);
  void setImages(const std::string& imageName, const std::string& hoverName);
  void draw() override;
  int handle(int event) override;

  bool highlighted = false;
  float ringScale = 1.0f;
  const std::string& imageName() const { return imageName_; }
  const std::string& hoverName() const { return hoverName_; }
  bool hasHoverImage() const { return hoverImage_ != nullptr; }
  // How far inside the box the focus frame is drawn.
  int focusFrameInset() const { return std::max(2, std::min(w(), h()) / 16); }
  bool showingHover() const { return image() != nullptr && image() == hoverImage_.get(); }

 private:
  std::string imageName_;
  std::string hoverName_;
  std::unique_ptr<Fl_Image> normalImage_;
  std::unique_ptr<Fl_Image> hoverImage_;
};

class FLHandCursorButton : public Fl_Button {
 public:
  FLHandCursorButton(int x, int y, int w, int h, const char* label = nullptr);
  ~FLHandCursorButton() override;
  int handle(int event) override;
};

// A plain picture button without box that owns the picture setButtonImage gives it.
class FLImageButton : public Fl_Button {
 public:
  FLImageButton(int x, int y, int w, int h);
  ~FLImageButton() override;
};

}  // namespace manager::ui
