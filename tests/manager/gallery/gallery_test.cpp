// Every dialog of the gallery on a private Xvfb: it opens under its class, shows its white card
// and its text, its buttons give the expected result, and the trace tells what was shown. With
// VELQOR_GALLERY_SHOTS set, each dialog's screenshot is kept there as <dialog>.png (the reference
// pictures in docs/manager come from it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/manager/harness/ChildProgram.h"
#include "tests/manager/harness/DesktopTools.h"
#include "tests/manager/harness/ScreenCheck.h"
#include "tests/manager/harness/TraceFile.h"
#include "tests/manager/harness/WaitUntil.h"
#include "tests/manager/harness/XvfbServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ShellQuote.h"

using namespace gui_harness;

namespace {

// One scripted user action. `x` and `y` are used only by clicks and `text` only by typing.
struct Step {
  enum Kind { click, type } kind;
  int x = 0, y = 0;  // window-relative, for clicks
  std::string text;
};

Step clickAt(int x, int y) { return {Step::click, x, y, ""}; }
Step typeText(const std::string& text) { return {Step::type, 0, 0, text}; }

// The expected look and outcome of one gallery run. The size is compared with the window's
// geometry, and the card rectangle is taken relative to the window's top-left corner.
struct GalleryCase {
  const char* dialog;
  const char* windowClass;
  int width, height;
  // A rectangle of the card that is white with dark text in it.
  int cardX, cardY, cardW, cardH;
  std::vector<Step> steps;
  int result;  // -1: the dialog ends by itself
  // Each line here must appear exactly once in the run's trace.
  std::vector<std::string> traceLines;
};

// A dialog may appear more than once to cover each of its buttons. For example, confirmation gives
// 1 from one button and 0 from the other. The second change_password run types two different new
// passwords, presses OK and then cancel, and expects no collected bytes.
std::vector<GalleryCase> galleryCases() {
  return {
      {"message_error", "VelqorMessageBox", 480, 340, 40, 90, 400, 120, {clickAt(240, 245)}, 1,
       {"message \"Velqor VelqorMessageBox\" \"Incorrect user password - Remaining password retry count(9)\"",
        "window-shown \"Velqor VelqorMessageBox\" class=\"VelqorMessageBox\""}},
      {"message_success", "VelqorMessageBox", 480, 340, 40, 90, 400, 120, {clickAt(240, 245)}, 1, {}},
      {"confirmation", "ConfirmationDialog", 450, 325, 20, 100, 410, 100, {clickAt(310, 250)}, 1, {}},
      {"confirmation", "ConfirmationDialog", 450, 325, 20, 100, 410, 100, {clickAt(140, 250)}, 0, {}},
      {"custom_confirm", "CustomConfirmDialog", 400, 280, 10, 5, 380, 150, {clickAt(275, 225)}, 1,
       {"window-shown \"Password Change Required\" class=\"CustomConfirmDialog\""}},
      {"change_password", "ChangePasswordDialog", 500, 530, 60, 80, 380, 70,
       {clickAt(200, 200), typeText("0000"), clickAt(200, 260), typeText("12345678"), clickAt(200, 320),
        typeText("12345678"), clickAt(342, 405)},
       1, {"collected \"old=<secret: 4 bytes> new=<secret: 8 bytes>\""}},
      {"change_password", "ChangePasswordDialog", 500, 530, 60, 80, 380, 70,
       {clickAt(200, 260), typeText("1234"), clickAt(200, 320), typeText("1235"), clickAt(342, 405),
        clickAt(147, 405)},
       0, {"collected \"old=<secret: 0 bytes> new=<secret: 0 bytes>\""}},
      {"verification", "VerificationDialog", 450, 325, 40, 90, 370, 60,
       {clickAt(200, 180), typeText("4321"), clickAt(315, 245)}, 1, {"collected \"password=<secret: 4 bytes>\""}},
      {"import", "ImportDialog", 500, 480, 40, 80, 420, 100, {clickAt(157, 360)}, 0, {}},
      {"settings", "SettingsDialog", 600, 292, 40, 50, 300, 100, {clickAt(462, 146), clickAt(300, 233)}, 0, {}},
      {"sso_confirm", "SSOConfirmDialog", 720, 548, 40, 100, 640, 150,
       {clickAt(436, 483), clickAt(125, 433), clickAt(436, 483)}, 1, {}},
      {"update_available", "UpdateCheckDialog", 500, 400, 60, 120, 380, 80, {clickAt(350, 310)}, 1, {}},
      {"up_to_date", "UpdateCheckDialog", 500, 325, 40, 90, 420, 80, {clickAt(250, 225)}, 0, {}},
      {"view_keys", "ViewKeysDialog", 850, 620, 60, 200, 200, 240, {clickAt(425, 495)}, 1, {}},
      {"fingerprints", "FingerPrintManagementDialog", 838, 525, 60, 170, 400, 200, {clickAt(419, 448)}, 1,
       {"fingerprints \"3 of 10 enrolled\"", "window-shown \"Velqor FingerPrintManagementDialog\" class=\"FingerPrintManagementDialog\""}},
      {"print", "PrintDialog", 480, 390, 150, 62, 300, 32, {clickAt(155, 327)}, 0,
       {"window-shown \"Print\" class=\"PrintDialog\""}},
  };
}

class GalleryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without a working Xvfb the whole fixture is skipped rather than failed.
    if (!server.start("1280x800x24")) GTEST_SKIP() << "Xvfb not available";
    ASSERT_FALSE(temp.path().empty());
  }

  // Cuts the window out of the full-screen capture with ImageMagick. For a 480x340 window at
  // 400,230 the crop is "480x340+400+230"; `+repage` drops the leftover canvas offset, so the PNG
  // starts at 0,0.
  void keepShot(const std::string& screen, const std::string& name, const Geometry& g) {
    const char* shots = std::getenv("VELQOR_GALLERY_SHOTS");
    if (!shots) return;
    std::string crop = std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
                       std::to_string(g.y);
    // Both paths are quoted because `std::system` hands the command to the shell.
    const std::string command = "convert " + tests::shellQuoted(screen) + " -crop " + crop + " +repage " +
                                tests::shellQuoted(std::string(shots) + "/" + name + ".png");
    EXPECT_EQ(std::system(command.c_str()), 0) << "could not keep the shot " << name;
  }

  XvfbServer server;
  tests::TempFolder temp;
  // This must stay declared after `temp`, since it binds to the temp folder's path during
  // construction.
  const std::string& folder = temp.path();
};

TEST_F(GalleryTest, EveryDialogOpensAndItsButtonsGiveTheResult) {
  int index = 0;
  for (const GalleryCase& c : galleryCases()) {
    SCOPED_TRACE(c.dialog);
    // Each run writes its own trace file, so the counts below see only this run's lines.
    std::string tracePath = folder + "/trace" + std::to_string(index++);
    TraceFile trace(tracePath);
    // The pointer leaves the last case's button: the dialog's shot shows no button under it.
    runOn(server.display(), {"xdotool", "mousemove", "0", "0"});
    ChildProgram program;
    const std::string programLog = folder + "/program" + std::to_string(index) + ".log";
    ASSERT_TRUE(program.start({VELQOR_GALLERY_PROGRAM, c.dialog},
                              {{"DISPLAY", server.display()}, {"VELQOR_UI_TRACE", tracePath}}, programLog));
    // An empty result means no window of that class appeared. The block below then collects the
    // trace, the program's output and the server's window names into one failure message before
    // the assertion stops the test.
    std::string window = waitForWindowClass(server.display(), c.windowClass);
    if (window.empty()) {
      std::string traced;
      for (const std::string& line : trace.lines()) traced += line + "\n";
      std::ifstream log(programLog);
      std::string printed((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      ADD_FAILURE() << "no window; program running=" << program.running() << "\ntrace:\n"
                    << traced << "program output:\n" << printed << "windows:\n"
                    << runOn(server.display(), {"xdotool", "search", "--name", "."});
    }
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(trace.waitFor("window-shown", gui_harness::kSafetyBoundMs));
    Geometry g = windowGeometry(server.display(), window);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.height);
    // For a 480-wide box on the 1280-wide screen this is (1280 - 480) / 2 = 400. Only x is
    // checked.
    EXPECT_EQ(g.x, (1280 - c.width) / 2);  // centred on the work area
    std::string screen = folder + "/screen.ppm";
    // The trace line comes before the dialog has drawn: the screen is read until its card shows.
    RegionColours card;
    // Retries until the card looks drawn. The expectations after it repeat the checks, so a
    // timeout is reported with the last values read.
    gui_harness::waitUntil([&] {
      card = screenshot(server.display(), screen)
                 ? regionColours(screen, g.x + c.cardX, g.y + c.cardY, c.cardW, c.cardH, 0xFFFFFF)
                 : RegionColours{};
      // More than half of the region must be white, and over 20 pixels must be dark.
      return card.read && card.backgroundShare > 0.5 && card.darkPixels > 20;
    });
    ASSERT_TRUE(card.read);
    EXPECT_GT(card.backgroundShare, 0.5);
    EXPECT_GT(card.darkPixels, 20);  // its text
    RegionColours corner = regionColours(screen, g.x, g.y, 3, 3, 0xFFFFFF);
    // Some corner pixel must differ from white, which shows that the window's outline is cut to
    // the card's shape.
    EXPECT_LT(corner.backgroundShare, 1.0);  // shaped: the corner is not the card
    // Taken before any step runs, so the picture shows the dialog as it first opened.
    keepShot(screen, c.dialog, g);
    for (const Step& step : c.steps) {
      // The server hands the dialog its events in order: the pointer's arrival (--sync), then the click.
      if (step.kind == Step::click) {
        runOn(server.display(), {"xdotool", "mousemove", "--sync", std::to_string(g.x + step.x),
                                 std::to_string(g.y + step.y), "click", "1"});
      } else {
        // The 40 ms between keys gives the dialog time to take each character.
        runOn(server.display(), {"xdotool", "type", "--delay", "40", step.text});
      }
    }
    // Waits for the program to exit and expects 10 plus the dialog's result, the offset the
    // gallery program applies.
    EXPECT_EQ(program.waitForExit(gui_harness::kSafetyBoundMs), 10 + c.result);
    EXPECT_EQ(trace.count("result \"" + std::string(c.dialog) + " " + std::to_string(c.result) + "\""), 1u);
    for (const std::string& line : c.traceLines) EXPECT_EQ(trace.count(line), 1u) << line;
  }
}

TEST_F(GalleryTest, OverlayDimsTheWindowAndEndsByItself) {
  std::string tracePath = folder + "/trace";
  TraceFile trace(tracePath);
  ChildProgram program;
  // No log file is given here, unlike in the test above.
  ASSERT_TRUE(program.start({VELQOR_GALLERY_PROGRAM, "processing"},
                            {{"DISPLAY", server.display()}, {"VELQOR_UI_TRACE", tracePath}}));
  ASSERT_TRUE(trace.waitFor("overlay \"Reading certificates, please wait...\"", gui_harness::kSafetyBoundMs));
  std::string screen = folder + "/screen.ppm";
  // White card under 0x1E1E1E at 190/255, read until the overlay has drawn.
  RegionColours dimmed;
  gui_harness::waitUntil([&] {
    // The region is 300,600 inside the window, which sits at 100,20. White dimmed by 0x1E1E1E at
    // 190/255 gives 255 × 65/255 + 30 × 190/255 ≈ 87, which is 0x57 in each channel.
    dimmed = screenshot(server.display(), screen) ? regionColours(screen, 100 + 300, 20 + 600, 200, 80, 0x575757)
                                                  : RegionColours{};
    return dimmed.backgroundShare > 0.9;
  });
  EXPECT_GT(dimmed.backgroundShare, 0.9);
  // A band across the middle of the window must hold some pixels that are not the dimmed grey,
  // namely the overlay's white message.
  RegionColours text = regionColours(screen, 100 + 100, 20 + 285, 800, 50, 0x575757);
  EXPECT_LT(text.backgroundShare, 1.0);  // the white message
  keepShot(screen, "processing", Geometry{100, 20, 1000, 750});
  // The overlay ends by its own three-second timeout. Exit 10 means the processing case returned
  // 0.
  EXPECT_EQ(program.waitForExit(gui_harness::kSafetyBoundMs), 10);
  EXPECT_TRUE(trace.waitFor("window-hidden \"Velqor ProcessingDialog\"", gui_harness::kSafetyBoundMs));
}

}  // namespace
