// The card's inset and corner radius, and the window shape mask, from small alpha fixtures.
#include <gtest/gtest.h>

#include <vector>

#include "manager/ui/ShapeEdges.h"

using namespace manager::ui;

namespace {

// A w × h RGBA picture, transparent, with an opaque card from `inset` inwards whose corners are
// cut by a square notch of `notch` pixels (a crude rounded corner).
std::vector<unsigned char> card(int w, int h, int inset, int notch, unsigned char opaque = 255) {
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 4, 0);
  for (int y = inset; y < h - inset; ++y)
    for (int x = inset; x < w - inset; ++x) {
      bool nearX = x < inset + notch || x >= w - inset - notch;
      bool nearY = y < inset + notch || y >= h - inset - notch;
      if (nearX && nearY) continue;
      pixels[(y * w + x) * 4 + 3] = opaque;
    }
  return pixels;
}

struct EdgeCase {
  const char* what;
  int w, h, inset, notch;
  unsigned char opaque;
  int windowW;
  int expectInset, expectRadius;
};

class InsetTest : public testing::TestWithParam<EdgeCase> {};

TEST_P(InsetTest, ReadsTheCardFromAlpha) {
  EdgeCase c = GetParam();
  auto pixels = card(c.w, c.h, c.inset, c.notch, c.opaque);
  PixelView view{pixels.data(), c.w, c.h, 4, 0};
  int inset = -1, radius = -1;
  insetAndRadius(findShapeEdges(view), c.w, c.windowW, inset, radius);
  EXPECT_EQ(inset, c.expectInset) << c.what;
  EXPECT_EQ(radius, c.expectRadius) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, InsetTest,
    testing::Values(EdgeCase{"card to the edge", 40, 20, 0, 4, 255, 40, 0, 0},
                    EdgeCase{"inset 3, notch 8", 40, 40, 3, 8, 255, 40, 3, 8},
                    EdgeCase{"inset 3 at twice the size", 40, 40, 3, 8, 255, 80, 6, 16},
                    EdgeCase{"small notch raised to 6", 40, 20, 2, 2, 255, 40, 2, 6},
                    EdgeCase{"half transparent counts as none", 40, 40, 3, 8, 200, 40, 0, 0}));

TEST(ShapeEdgesTest, NoAlphaChannelLeavesZero) {
  std::vector<unsigned char> rgb(30 * 10 * 3, 255);
  PixelView view{rgb.data(), 30, 10, 3, 0};
  ShapeEdges edges = findShapeEdges(view);
  EXPECT_EQ(edges.left, 0);
  EXPECT_EQ(edges.top, 0);
  EXPECT_EQ(edges.run, 0);
  EXPECT_TRUE(shapeMask(view).empty());
}

TEST(ShapeEdgesTest, MaskSetsOpaqueBitsInXbmOrder) {
  // 10 × 2: first row opaque from x = 2, second row fully transparent but for x = 9 at alpha 128.
  std::vector<unsigned char> pixels(10 * 2 * 4, 0);
  for (int x = 2; x < 10; ++x) pixels[x * 4 + 3] = 255;
  pixels[(10 + 9) * 4 + 3] = 128;
  PixelView view{pixels.data(), 10, 2, 4, 0};
  auto mask = shapeMask(view);
  ASSERT_EQ(mask.size(), 4u);  // 2 bytes a row
  EXPECT_EQ(mask[0], 0xFC);
  EXPECT_EQ(mask[1], 0x03);
  EXPECT_EQ(mask[2], 0x00);
  EXPECT_EQ(mask[3], 0x02);
}

}  // namespace
