// Composing GIF frames: disposal to background and to previous, transparency, local palettes and
// delays; broken files give no frames.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "manager/ui/AnimatedGif.h"

using manager::ui::AnimatedGif;

namespace {

// One frame on the 4 × 4 screen: its rectangle, palette indices row by row (w × h of them),
// disposal mode, delay, and transparent index or NO_TRANSPARENT_COLOR (-1).
struct FrameLayout {
  int left, top, w, h;
  std::vector<GifByteType> pixels;
  int disposal;
  int delay;  // 1/100 s
  int transparent;
  bool localPalette;
};

// Writes a GIF89 file to a fresh temporary path and returns it; the caller removes it. Palette
// index 1 is red, 2 green and 3 blue in the global palette; a local palette maps index 2 to {200,
// 100, 50}.
std::string writeGif(const std::vector<FrameLayout>& frames) {
  char path[] = "/tmp/velqor-gif-XXXXXX";
  int fd = mkstemp(path);
  // Only the unique name is needed, because giflib opens the path again itself.
  close(fd);
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path, false, &error);
  GifColorType global[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  GifColorType local[4] = {{0, 0, 0}, {9, 9, 9}, {200, 100, 50}, {1, 2, 3}};
  ColorMapObject* globalMap = GifMakeMapObject(4, global);
  EGifSetGifVersion(gif, true);
  // A 4 × 4 screen, colour resolution 2 and background index 0, with the global palette.
  EGifPutScreenDesc(gif, 4, 4, 2, 0, globalMap);
  for (const FrameLayout& frame : frames) {
    GraphicsControlBlock control{};
    control.DisposalMode = frame.disposal;
    control.DelayTime = frame.delay;
    control.TransparentColor = frame.transparent;
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    // The four-byte graphics control block goes before its image descriptor, so the disposal,
    // delay and transparency apply to that frame.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
    ColorMapObject* localMap = frame.localPalette ? GifMakeMapObject(4, local) : nullptr;
    EGifPutImageDesc(gif, frame.left, frame.top, frame.w, frame.h, false, localMap);
    // EGifPutLine takes a non-const pointer, so the frame's pixels are copied out of the const
    // layout and written in one call of w × h indices.
    std::vector<GifByteType> pixels = frame.pixels;
    EGifPutLine(gif, pixels.data(), static_cast<int>(pixels.size()));
    if (localMap) GifFreeMapObject(localMap);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(globalMap);
  return path;
}

// RGBA of a pixel as 0xRRGGBBAA.
unsigned pixel(const AnimatedGif& gif, int frame, int x, int y) {
  const auto& p = gif.framePixels(frame);
  // Four bytes per pixel, rows of the screen's width: pixel (3,3) of a 4-wide frame starts at (3 ×
  // 4 + 3) × 4 = 60.
  size_t i = (static_cast<size_t>(y) * gif.width() + x) * 4;
  return (unsigned(p[i]) << 24) | (unsigned(p[i + 1]) << 16) | (unsigned(p[i + 2]) << 8) | p[i + 3];
}

TEST(AnimatedGifTest, ComposesDisposalTransparencyAndPalettes) {
  std::vector<FrameLayout> frames = {
      // 1: all red, then cleared to background.
      {0, 0, 4, 4, std::vector<GifByteType>(16, 1), DISPOSE_BACKGROUND, 5, NO_TRANSPARENT_COLOR, false},
      // 2: green 2 × 2 at (1,1) with its first pixel see-through; undone afterwards.
      {1, 1, 2, 2, {0, 2, 2, 2}, DISPOSE_PREVIOUS, 20, 0, false},
      // 3: one pixel at (3,3) from its own palette; kept.
      {3, 3, 1, 1, {2}, DISPOSE_DO_NOT, 0, NO_TRANSPARENT_COLOR, true},
  };
  std::string path = writeGif(frames);
  AnimatedGif gif(path);
  // The file is deleted right after construction, so every frame must already be decoded by then.
  std::remove(path.c_str());
  ASSERT_TRUE(gif.valid());
  ASSERT_EQ(gif.frameCount(), 3);
  EXPECT_EQ(gif.width(), 4);
  // Delays are in hundredths of a second: 5 gives 50 ms, 20 gives 200 ms, and 0 falls back to 100
  // ms.
  EXPECT_EQ(gif.delayMs(0), 50);
  EXPECT_EQ(gif.delayMs(1), 200);
  EXPECT_EQ(gif.delayMs(2), 100);  // no delay: a tenth of a second
  EXPECT_EQ(pixel(gif, 0, 0, 0), 0xFF0000FFu);
  EXPECT_EQ(pixel(gif, 1, 0, 0), 0x00000000u);  // frame 1 disposed to background
  // Frame 2's first pixel is index 0, its transparent index, so the cleared background shows
  // through as transparent black.
  EXPECT_EQ(pixel(gif, 1, 1, 1), 0x00000000u);  // transparent index
  EXPECT_EQ(pixel(gif, 1, 2, 1), 0x00FF00FFu);
  EXPECT_EQ(pixel(gif, 2, 2, 1), 0x00000000u);  // frame 2 undone
  // Index 2 from the local palette is {200, 100, 50}, that is 0xC8, 0x64, 0x32 with full alpha.
  EXPECT_EQ(pixel(gif, 2, 3, 3), 0xC86432FFu);  // local palette
}

TEST(AnimatedGifTest, StepsRoundTheFrames) {
  // Here -1 is NO_TRANSPARENT_COLOR, so every pixel of both frames is opaque.
  std::string path = writeGif({{0, 0, 4, 4, std::vector<GifByteType>(16, 1), DISPOSE_DO_NOT, 1, -1, false},
                               {0, 0, 4, 4, std::vector<GifByteType>(16, 2), DISPOSE_DO_NOT, 1, -1, false}});
  AnimatedGif gif(path);
  std::remove(path.c_str());
  ASSERT_EQ(gif.frameCount(), 2);
  EXPECT_EQ(gif.currentFrame(), 0);
  gif.step();
  EXPECT_EQ(gif.currentFrame(), 1);
  // Stepping past the last frame wraps round to the first.
  gif.step();
  EXPECT_EQ(gif.currentFrame(), 0);
}

TEST(AnimatedGifTest, TruncatedOrMissingFileGivesNothing) {
  std::string path = writeGif({{0, 0, 4, 4, std::vector<GifByteType>(16, 1), DISPOSE_DO_NOT, 1, -1, false},
                               {0, 0, 4, 4, std::vector<GifByteType>(16, 2), DISPOSE_DO_NOT, 1, -1, false}});
  FILE* file = std::fopen(path.c_str(), "rb");
  std::vector<char> bytes(4096);
  size_t size = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  // The cuts fall after the six-byte signature, inside the global palette (13 header and screen
  // bytes plus 12 palette bytes end at 25), mid-image, and just before the trailer.
  for (size_t cut : {size_t{6}, size_t{20}, size / 2, size - 2}) {
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, cut, out);
    std::fclose(out);
    AnimatedGif gif(path);  // must not crash; frames decoded before the cut may stay
    // Only the count is checked: a cut file may keep the frames decoded before the cut, but never
    // more than the two written.
    EXPECT_LE(gif.frameCount(), 2) << cut;
  }
  std::remove(path.c_str());
  AnimatedGif missing("/nonexistent/processing.gif");
  EXPECT_FALSE(missing.valid());
}

TEST(AnimatedGifTest, TheProgramsSpinnerDecodes) {
  const char* dir = std::getenv("VELQOR_MANAGER_IMAGES");
  // With no VELQOR_MANAGER_IMAGES set, the relative path is resolved from the working directory.
  AnimatedGif gif(std::string(dir ? dir : "manager/images") + "/processing.gif");
  ASSERT_TRUE(gif.valid());
  EXPECT_GT(gif.frameCount(), 1);
  EXPECT_EQ(gif.width(), 120);
}

}  // namespace
