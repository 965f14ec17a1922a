// Texts the shell shows: balloons cut on character boundaries, and the UI trace's lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/tray/MenuPlacement.h"
#include "platform/tray/Utf8Cut.h"
#include "platform/ui_trace/UiTrace.h"
#include "tests/support/TempFolder.h"

namespace {

// cutUtf8 keeps the longest prefix of at most limit bytes that ends on a character boundary. For
// example, 62 'a' plus a 2-byte character is 64 bytes, so the character goes. 61 plus 3 bytes is
// also 64, so the character and the 'b' go. 60 plus 3 is exactly 63 and stays, and only the 'b' is
// cut.
TEST(BalloonText, CutsAtTheLimitWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"short", 63, "short"},
      {std::string(70, 'a'), 63, std::string(63, 'a')},
      {std::string(62, 'a') + "\xC3\xA9", 63, std::string(62, 'a')},            // a 2-byte character across the limit
      {std::string(61, 'a') + "\xE2\x82\xAC" + "b", 63, std::string(61, 'a')},  // a 3-byte one
      {std::string(60, 'a') + "\xE2\x82\xAC" + "b", 63, std::string(60, 'a') + "\xE2\x82\xAC"},
      {std::string(254, 'a') + "\xF0\x9F\x94\x91", 255, std::string(254, 'a')},  // a 4-byte one
  };
  // The text's byte length is streamed to tell rows apart.
  for (const Case& c : cases) EXPECT_EQ(platform::tray::cutUtf8(c.text, c.limit), c.expected) << c.text.size();
}

// An 80×70 menu must fit inside the work area wherever the pointer is, including pointers outside
// that area.
TEST(TrayMenu, StaysInsideTheWorkAreaOnEveryEdge) {
  const platform::tray::Rect work{0, 0, 1920, 1040};  // a panel takes the bottom 40 pixels
  struct Case {
    const char* where;
    int x, y;
  } cases[] = {{"bottom right (the icon's corner)", 1912, 1036}, {"bottom left", 2, 1039},
               {"top right", 1919, 0},  {"top left", 0, 0},  {"middle", 900, 500},
               {"beyond the area", 2500, 1200}, {"before it", -40, -40}};
  for (const Case& c : cases) {
    // Arguments are the pointer position, then the menu width and height, then the area.
    platform::tray::Rect menu = platform::tray::placeMenu(c.x, c.y, 80, 70, work);
    EXPECT_GE(menu.x, work.x) << c.where;
    EXPECT_GE(menu.y, work.y) << c.where;
    EXPECT_LE(menu.x + menu.w, work.x + work.w) << c.where;
    EXPECT_LE(menu.y + menu.h, work.y + work.h) << c.where;
  }
  // Room below and to the right: it opens at the pointer.
  platform::tray::Rect middle = platform::tray::placeMenu(900, 500, 80, 70, work);
  // 900 + 80 and 500 + 70 both fit, so the menu opens at the pointer.
  EXPECT_EQ(middle.x, 900);
  EXPECT_EQ(middle.y, 500);
  // In the icon's corner it opens above and to the left of the pointer.
  platform::tray::Rect corner = platform::tray::placeMenu(1912, 1036, 80, 70, work);
  // 1912 + 80 = 1992 passes 1920, so it opens to the left at 1832. 1036 + 70 = 1106 passes 1040,
  // so it opens above at 966.
  EXPECT_EQ(corner.x, 1912 - 80);
  EXPECT_EQ(corner.y, 1036 - 70);
}

// A trace is written only while the environment variable names a file. The toast before it is set
// is missing from the file, and each later event appends one line in call order.
TEST(UiTrace, WritesOneLinePerEventOnlyWhenSet) {
  tests::TempFolder folder;
  std::string path = folder.path() + "/trace.txt";
  ::unsetenv("VELQOR_UI_TRACE");
  platform::ui_trace::toast("Velqor DSC", "not traced");
  ::setenv("VELQOR_UI_TRACE", path.c_str(), 1);
  // The background is written as # followed by six upper-case hex digits.
  platform::ui_trace::windowShown("Velqor Token Manager", "VelqorTokenManager", 0xC0C0C0);
  // Texts are quoted, and the newline is written as the two characters \n, so each event stays on
  // one line.
  platform::ui_trace::message("Password Change Required", "\nUser password not yet changed.");
  platform::ui_trace::overlay("Please wait...");
  platform::ui_trace::toast("Velqor DSC", "Token removed");
  // A secret is traced as its length in bytes, never its content.
  platform::ui_trace::event("field", platform::ui_trace::secret("12345678"));
  platform::ui_trace::windowHidden("Velqor Token Manager", "VelqorTokenManager");
  ::unsetenv("VELQOR_UI_TRACE");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "window-shown \"Velqor Token Manager\" class=\"VelqorTokenManager\" background=#C0C0C0\n"
            "message \"Password Change Required\" \"\\nUser password not yet changed.\"\n"
            "overlay \"Please wait...\"\n"
            "toast \"Velqor DSC\" \"Token removed\"\n"
            "field \"<secret: 8 bytes>\"\n"
            "window-hidden \"Velqor Token Manager\" class=\"VelqorTokenManager\"\n");
}

}  // namespace
