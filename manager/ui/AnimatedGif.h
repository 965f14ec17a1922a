#pragma once
// An animated GIF on giflib: every frame is composed once (disposal, transparency, local
// palettes) into an RGBA picture, then shown in a box frame by frame on FLTK timers at each
// frame's delay. A file that cannot be read gives no frames, shows nothing and is logged.
#include <memory>
#include <string>
#include <vector>

class Fl_RGB_Image;
class Fl_Widget;

namespace manager::ui {

class AnimatedGif {
 public:
  explicit AnimatedGif(const std::string& path);
  ~AnimatedGif();
  AnimatedGif(const AnimatedGif&) = delete;
  AnimatedGif& operator=(const AnimatedGif&) = delete;

  bool valid() const { return !frames_.empty(); }
  int width() const { return width_; }
  int height() const { return height_; }
  int frameCount() const { return static_cast<int>(frames_.size()); }
  // RGBA, width × height × 4.
  const std::vector<unsigned char>& framePixels(int index) const { return frames_[index].pixels; }
  int delayMs(int index) const { return frames_[index].delayMs; }

  // Shows the frames in box at w × h (scaled copies); the box must outlive start/stop.
  void attach(Fl_Widget* box, int w, int h);
  void start();
  void stop();
  bool running() const { return running_; }
  // Shows the next frame (the timer calls it).
  void step();
  int currentFrame() const { return current_; }

 private:
  struct Frame {
    std::vector<unsigned char> pixels;
    int delayMs = 100;
  };
  static void tick(void* self);
  void showFrame();

  int width_ = 0, height_ = 0;
  std::vector<Frame> frames_;
  std::vector<std::unique_ptr<Fl_RGB_Image>> full_;    // at the file's size, over frames_' pixels
  std::vector<std::unique_ptr<Fl_RGB_Image>> scaled_;  // at the box's size
  Fl_Widget* box_ = nullptr;
  bool running_ = false;
  int current_ = 0;
};

}  // namespace manager::ui
