#include "manager/ui/ImageCache.h"

#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Widget.H>

#include <algorithm>
#include <mutex>

#include "common/Utils.h"

namespace manager::ui {
namespace {

std::mutex g_folderLock;
std::string& folderOverride() {
  static std::string folder;
  return folder;
}

}  // namespace

ImageCache& ImageCache::instance() {
  static ImageCache cache;
  return cache;
}

Fl_PNG_Image* ImageCache::get(const std::string& path) {
  auto found = images_.find(path);
  if (found != images_.end()) return found->second.get();
  auto image = std::make_unique<Fl_PNG_Image>(path.c_str());
  if (image->fail() != 0 || image->w() <= 0 || image->h() <= 0) return nullptr;
  Fl_PNG_Image* raw = image.get();
  images_[path] = std::move(image);
  return raw;
}

bool isScaledCopySize(int imageW, int imageH, int w, int h) {
  if (imageW <= 0 || imageH <= 0 || w <= 0 || h <= 0) return false;
  // The scales that truncate each side to the box's side overlap: one scale gives both.
  double lowest = std::max(static_cast<double>(w) / imageW, static_cast<double>(h) / imageH);
  double beyond = std::min(static_cast<double>(w + 1) / imageW, static_cast<double>(h + 1) / imageH);
  return lowest < beyond;
}

void fitSize(int imageW, int imageH, bool keepAspect, int& w, int& h) {
  if (!keepAspect || imageW <= 0 || imageH <= 0 || w <= 0 || h <= 0) return;
  // A box made from the picture's own size at a scale is filled exactly: fitting it again would
  // lose a pixel or more to the rounding of its sides.
  if (isScaledCopySize(imageW, imageH, w, h)) return;
  double ratio = static_cast<double>(imageW) / imageH;
  if (ratio > static_cast<double>(w) / h)
    h = static_cast<int>(w / ratio);
  else
    w = static_cast<int>(h * ratio);
}

std::string ImageCache::sourcePath(const std::string& path, int w, int h) {
  Fl_PNG_Image* image = get(path);
  if (!image || (w <= image->w() && h <= image->h())) return path;
  const std::string suffix = ".png";
  if (path.size() <= suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    return path;
  std::string twin = path.substr(0, path.size() - suffix.size()) + "@2x" + suffix;
  return get(twin) ? twin : path;
}

Fl_Image* ImageCache::getScaled(const std::string& path, int w, int h, bool keepAspect) {
  Fl_PNG_Image* image = get(path);
  if (!image) return nullptr;
  fitSize(image->w(), image->h(), keepAspect, w, h);
  if (w <= 0 || h <= 0) return nullptr;
  // Enlarging blurs: a larger copy comes from the sharper twin, reduced to the size asked.
  Fl_PNG_Image* source = get(sourcePath(path, w, h));
  return (source ? source : image)->copy(w, h);
}

std::string imagesFolder() {
  {
    std::lock_guard<std::mutex> lock(g_folderLock);
    if (!folderOverride().empty()) return folderOverride();
  }
  return Utils().getModuleDirectory() + "/images/";
}

void setImagesFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folderLock);
  folderOverride() = folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

void setButtonImage(Fl_Widget* widget, const std::string& name) {
  delete widget->image();
  widget->image(nullptr);
  if (Fl_Image* copy = ImageCache::instance().getScaled(imagesFolder() + name, widget->w(), widget->h(), true))
    widget->image(copy);
  widget->redraw();
}

}  // namespace manager::ui
