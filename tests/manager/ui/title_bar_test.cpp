// The window's title bar at the window's two scales: close and minimise on one line, the version
// label at the size the title is drawn at that scale, nothing overlapping.
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "manager/ui/Drawing.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/ImageCache.h"
#include "manager/ui/TitleBar.h"

using namespace manager::ui;

namespace {

struct TitleCase {
  float scale;
  int versionSize;  // the background's title is drawn at 24 points at scale 1
};

class TitleBarTest : public testing::TestWithParam<TitleCase> {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("VELQOR_MANAGER_IMAGES");
    setImagesFolder(dir ? dir : "manager/images");
  }
};

bool apart(const Fl_Widget* a, const Fl_Widget* b) {
  return a->x() + a->w() <= b->x() || b->x() + b->w() <= a->x() || a->y() + a->h() <= b->y() ||
         b->y() + b->h() <= a->y();
}

TEST_P(TitleBarTest, ControlsShareALineAndTheLabelScalesWithTheTitle) {
  TitleCase c = GetParam();
  int width = static_cast<int>(1000 * c.scale);
  Fl_Double_Window window(width, static_cast<int>(750 * c.scale));
  TitleBar bar = addTitleBar(width, c.scale, "v1.2.3");
  window.end();
  ASSERT_NE(bar.close, nullptr);
  EXPECT_EQ(bar.minimise->y(), bar.close->y());
  EXPECT_EQ(bar.minimise->h(), bar.close->h());
  EXPECT_EQ(bar.minimise->w(), bar.close->w());
  EXPECT_EQ(bar.version->y() + bar.version->h() / 2, bar.close->y() + bar.close->h() / 2);  // one centre line
  EXPECT_EQ(bar.version->labelsize(), c.versionSize);
  EXPECT_STREQ(bar.version->label(), "v1.2.3");
  EXPECT_TRUE(apart(bar.close, bar.minimise));
  EXPECT_TRUE(apart(bar.minimise, bar.version));
  EXPECT_LE(bar.close->x() + bar.close->w(), width);
  for (FLHoverButton* button : {bar.close, bar.minimise}) {
    ASSERT_NE(button->image(), nullptr) << button->imageName();
    EXPECT_EQ(button->image()->w(), button->w()) << button->imageName();
    EXPECT_EQ(button->image()->h(), button->h()) << button->imageName();
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, TitleBarTest, testing::Values(TitleCase{1.0f, 24}, TitleCase{0.864f, 20}));

}  // namespace
