// Texts from outside the program drawn as they are: each kind of widget that shows one, given the
// text through LiteralText, draws the same pixels as the plain text (no FLTK symbol, no underlined
// shortcut letter), its tooltip is the text escaped for FLTK's tooltip drawing, and its label gives
// FLTK no keyboard shortcut.
#include <gtest/gtest.h>
// X11 headers come after gtest: their macros (None, Bool) clash with its names.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manager/ui/FittedLabel.h"
#include "manager/ui/LiteralText.h"
#include "tests/manager/ui_gui/GuiDisplayEnvironment.h"

using namespace manager::ui;

namespace {

constexpr int kW = 360, kH = 40;

const char* const kOutsideTexts[] = {
    "@", "@@", "@->", "&", "&&", "R&D & Co", "@+ Issuer & Co", "a@b", "x@", "Z\xC3\xBCrich-Schl\xC3\xBCssel-\xCE\xA9",
    "@@ \xCE\xA9 && @-> &D",
};

// The pixels of whatever `draw` puts on a white strip in black.
std::vector<unsigned char> pixelsOf(const std::function<void()>& draw) {
  Fl_Offscreen strip = fl_create_offscreen(kW, kH);
  fl_begin_offscreen(strip);
  fl_color(FL_WHITE);
  fl_rectf(0, 0, kW, kH);
  fl_color(FL_BLACK);
  draw();
  unsigned char* read = fl_read_image(nullptr, 0, 0, kW, kH);
  fl_end_offscreen();
  fl_delete_offscreen(strip);
  std::vector<unsigned char> pixels(read, read + kW * kH * 3);
  delete[] read;
  return pixels;
}

// As the widget draws its label (its own shortcut rule included).
std::vector<unsigned char> labelPixels(const Fl_Widget& widget) {
  return pixelsOf([&] { widget.draw_label(0, 0, kW, kH, FL_ALIGN_LEFT | FL_ALIGN_INSIDE); });
}

// The text itself: no symbols, no shortcut.
std::vector<unsigned char> plainPixels(const std::string& text) {
  return pixelsOf([&] {
    fl_font(FL_HELVETICA_BOLD, 16);
    fl_draw(text.c_str(), 0, 0, kW, kH, FL_ALIGN_LEFT | FL_ALIGN_INSIDE, nullptr, 0);
  });
}

// As FLTK's tooltip window draws its text (symbols on, no shortcut rule).
std::vector<unsigned char> tooltipPixels(const char* tooltip) {
  return pixelsOf([&] {
    fl_font(FL_HELVETICA_BOLD, 16);
    fl_draw(tooltip, 0, 0, kW, kH, FL_ALIGN_LEFT | FL_ALIGN_INSIDE, nullptr, 1);
  });
}

template <typename Widget>
std::unique_ptr<Widget> makeWidget() {
  auto widget = std::make_unique<Widget>(0, 0, kW, kH);
  widget->labelfont(FL_HELVETICA_BOLD);
  widget->labelsize(16);
  widget->labelcolor(FL_BLACK);
  return widget;
}

class LiteralTextTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!gui_harness::InProcessDisplay::available()) GTEST_SKIP() << "Xvfb not available";
    window_ = std::make_unique<Fl_Window>(kW, kH);
    window_->end();
    window_->show();
    window_->make_current();
  }
  void TearDown() override {
    if (window_) window_->hide();
  }
  std::unique_ptr<Fl_Window> window_;
};

TEST_F(LiteralTextTest, ButtonsAndBoxesDrawTheTextAsItIs) {
  for (const char* text : kOutsideTexts) {
    SCOPED_TRACE(text);
    std::vector<unsigned char> plain = plainPixels(text);
    auto button = makeWidget<Fl_Button>();
    setLiteralLabel(*button, text);
    EXPECT_TRUE(labelPixels(*button) == plain) << "a button";
    EXPECT_FALSE(takesLabelShortcut(*button));
    auto box = makeWidget<Fl_Box>();
    setLiteralLabel(*box, text);
    EXPECT_TRUE(labelPixels(*box) == plain) << "a box";
    auto fitted = makeWidget<FLFittedLabel>();
    fitted->setText(text);
    EXPECT_FALSE(fitted->shortened());
    EXPECT_TRUE(labelPixels(*fitted) == plain) << "a fitted label";
  }
}

// The comparison sees a difference where FLTK's rules apply: a label given the text as it is.
TEST_F(LiteralTextTest, TheComparisonSeesFltksRules) {
  for (const char* text : {"@->", "R&D & Co", "@+ Issuer & Co", "@@"}) {
    SCOPED_TRACE(text);
    auto button = makeWidget<Fl_Button>();
    button->copy_label(text);
    EXPECT_FALSE(labelPixels(*button) == plainPixels(text));
  }
}

TEST_F(LiteralTextTest, TooltipsDrawTheTextAsItIs) {
  for (const char* text : kOutsideTexts) {
    SCOPED_TRACE(text);
    auto box = makeWidget<Fl_Box>();
    setLiteralTooltip(*box, text);
    ASSERT_NE(box->tooltip(), nullptr);
    EXPECT_TRUE(tooltipPixels(box->tooltip()) == plainPixels(text));
  }
  auto box = makeWidget<Fl_Box>();
  setLiteralTooltip(*box, "");
  EXPECT_EQ(box->tooltip(), nullptr);
}

// A key press FLTK offers every widget as a shortcut: Alt and the letter after an '&'.
int offerShortcut(Fl_Widget& widget, const char* letter) {
  static char text[8];
  std::snprintf(text, sizeof text, "%s", letter);
  Fl::e_text = text;
  Fl::e_length = 1;
  Fl::e_keysym = letter[0];
  Fl::e_state = FL_ALT;
  int taken = widget.handle(FL_SHORTCUT);
  Fl::e_state = 0;
  return taken;
}

TEST_F(LiteralTextTest, ALabelGivesNoShortcut) {
  int pressed = 0;
  auto count = [](Fl_Widget*, void* presses) { ++*static_cast<int*>(presses); };
  auto literal = makeWidget<Fl_Button>();
  literal->callback(count, &pressed);
  setLiteralLabel(*literal, "R&D & Co");
  EXPECT_EQ(offerShortcut(*literal, "D"), 0);
  EXPECT_EQ(pressed, 0);
  // FLTK's own rule, for the check's sake: the same label as it is takes Alt+Shift+D.
  auto plain = makeWidget<Fl_Button>();
  plain->callback(count, &pressed);
  plain->copy_label("R&D & Co");
  EXPECT_EQ(offerShortcut(*plain, "D"), 1);
  EXPECT_EQ(pressed, 1);
}

// One rule measures and fits: a text with '@' and '&' fits where it is as wide as it draws.
TEST_F(LiteralTextTest, FittingMeasuresTheTextAsDrawn) {
  fl_font(FL_HELVETICA_BOLD, 16);
  const std::string text = "@-> R&D && Co";
  int width = static_cast<int>(std::ceil(fl_width(text.c_str())));
  EXPECT_EQ(literalWidth(text), width);
  EXPECT_EQ(largestFittingSize(FL_HELVETICA_BOLD, 16, 8, width, {text, "a"}), 16);
  EXPECT_LT(largestFittingSize(FL_HELVETICA_BOLD, 16, 8, width - 1, {text}), 16);
  auto box = makeWidget<Fl_Box>();
  FittedText fitted = setLiteralLabel(*box, text, width);
  EXPECT_FALSE(fitted.shortened);
  fitted = setLiteralLabel(*box, text, width / 2);
  EXPECT_TRUE(fitted.shortened);
  EXPECT_LE(fitted.width, width / 2);
}

}  // namespace

// The one private Xvfb of this test program (its other file uses it too).
VELQOR_GUI_DISPLAY_ENVIRONMENT();
