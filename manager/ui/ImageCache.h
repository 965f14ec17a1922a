#pragma once
// The process-wide cache of decoded pictures from the images folder beside the program. Each file
// is decoded once; widgets take scaled copies of their own. FLTK thread only (its creation alone is
// thread-safe).
#include <map>
#include <memory>
#include <string>

class Fl_Image;
class Fl_PNG_Image;
class Fl_Widget;

namespace manager::ui {

class ImageCache {
 public:
  static ImageCache& instance();
  // Cache-owned; null when the file cannot be decoded (then nothing is cached).
  Fl_PNG_Image* get(const std::string& path);
  // A new copy owned by the caller; null when get fails or the size is empty. A copy larger than
  // the picture is made from its sharper twin when there is one (see sourcePath).
  Fl_Image* getScaled(const std::string& path, int w, int h, bool keepAspect);
  // The file a w × h copy of the picture is made from: its twin at twice the size ("name@2x.png")
  // when the copy would be larger than the picture and the twin decodes, else the picture itself.
  std::string sourcePath(const std::string& path, int w, int h);

 private:
  ImageCache() = default;
  std::map<std::string, std::unique_ptr<Fl_PNG_Image>> images_;
};

// True when w × h is imageW × imageH at one scale, each side truncated to whole pixels.
bool isScaledCopySize(int imageW, int imageH, int w, int h);
// The size getScaled gives for an image of imageW × imageH asked into w × h: with keepAspect, the
// largest size of the image's aspect inside the box, or the box itself when it is the image's size
// at one scale.
void fitSize(int imageW, int imageH, bool keepAspect, int& w, int& h);

// "<program folder>/images/", or the folder set for tests.
std::string imagesFolder();
void setImagesFolder(const std::string& folder);

// Replaces the widget's image by a copy of the named picture fitted into the widget, its aspect kept.
void setButtonImage(Fl_Widget* widget, const std::string& name);

}  // namespace manager::ui
