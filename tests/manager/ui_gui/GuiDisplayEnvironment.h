#pragma once
// One private Xvfb for a whole test program that draws in its own process: started before its
// first test, stopped after its last.
#include <gtest/gtest.h>

#include "tests/manager/harness/InProcessDisplay.h"

namespace gui_harness {

class GuiDisplayEnvironment : public testing::Environment {
 public:
  void SetUp() override { InProcessDisplay::start("1280x800x24"); }
  void TearDown() override { InProcessDisplay::stop(); }
};

// In the one file of the program that registers it.
#define VELQOR_GUI_DISPLAY_ENVIRONMENT()                                                        \
  [[maybe_unused]] static testing::Environment* const velqorGuiDisplay =                        \
      testing::AddGlobalTestEnvironment(new gui_harness::GuiDisplayEnvironment)

}  // namespace gui_harness
