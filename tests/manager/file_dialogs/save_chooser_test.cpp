// Choosing where to save, on FLTK's own chooser: the suggested name is offered and taken, another
// name can be given, cancelling gives nothing, and an existing file is only overwritten after the
// question is answered with OK.
#include <gtest/gtest.h>
// X11 headers come after gtest: their macros clash with its names.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/x.H>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "manager/ui/FileDialogs.h"
#include "tests/manager/harness/InProcessDisplay.h"
#include "tests/support/TempFolder.h"

namespace {

constexpr const char* kTitle = "Save Certificate";
constexpr const char* kFilter = "Certificate Files (*.cer)\t*.cer\nAll Files (*.*)\t*";

template <class T>
T* findChild(Fl_Group* group, const std::function<bool(T*)>& wanted) {
  for (int i = 0; i < group->children(); ++i) {
    Fl_Widget* child = group->child(i);
    if (auto* match = dynamic_cast<T*>(child); match && wanted(match)) return match;
    if (Fl_Group* inner = child->as_group())
      if (T* found = findChild<T>(inner, wanted)) return found;
  }
  return nullptr;
}

Fl_Button* buttonLabelled(Fl_Window* window, const char* label) {
  return findChild<Fl_Button>(window, [label](Fl_Button* b) { return b->label() && std::strcmp(b->label(), label) == 0; });
}

// What the user does in the chooser and, when the file exists, in the overwrite question.
struct Script {
  enum class Chooser { accept, rename, cancel } chooser = Chooser::accept;
  std::string renameTo;             // a whole path, for rename
  bool overwrite = true;            // the answer to the overwrite question
  bool overwriteAsked = false;
  bool chooserSeen = false;
  std::string offered;              // what the chooser showed first
};

void answer(void* data) {
  auto* script = static_cast<Script*>(data);
  for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window)) {
    if (!window->shown()) continue;
    bool chooser = window->label() && std::strcmp(window->label(), kTitle) == 0;
    if (chooser && !script->chooserSeen) {
      script->chooserSeen = true;
      auto* name = findChild<Fl_File_Input>(window, [](Fl_File_Input*) { return true; });
      script->offered = name && name->value() ? name->value() : "";
      if (script->chooser == Script::Chooser::cancel) {
        buttonLabelled(window, fl_cancel)->do_callback();
      } else {
        if (script->chooser == Script::Chooser::rename) name->value(script->renameTo.c_str());
        findChild<Fl_Return_Button>(window, [](Fl_Return_Button*) { return true; })->do_callback();
      }
      break;
    }
    if (!chooser && script->chooserSeen && !script->overwriteAsked) {
      Fl_Button* ok = buttonLabelled(window, fl_ok);
      Fl_Button* cancel = buttonLabelled(window, fl_cancel);
      if (!ok || !cancel) continue;
      script->overwriteAsked = true;
      (script->overwrite ? ok : cancel)->do_callback();
      break;
    }
  }
  Fl::repeat_timeout(0.05, answer, data);
}

class SaveChooserTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { gui_harness::InProcessDisplay::start("1024x768x24"); }
  static void TearDownTestSuite() { gui_harness::InProcessDisplay::stop(); }
  void SetUp() override {
    if (!gui_harness::InProcessDisplay::available()) GTEST_SKIP() << "Xvfb not available";
  }

  std::optional<std::string> choose(Script& script, const std::string& suggested) {
    Fl::add_timeout(0.05, answer, &script);
    std::optional<std::string> chosen = manager::ui::chooseFileToSave(kTitle, kFilter, suggested);
    Fl::remove_timeout(answer, &script);
    return chosen;
  }

  tests::TempFolder folder;
};

TEST_F(SaveChooserTest, SuggestedNameIsOfferedAndTaken) {
  Script script;
  std::string suggested = folder.path() + "/Alice User.cer";
  std::optional<std::string> chosen = choose(script, suggested);
  EXPECT_TRUE(script.chooserSeen);
  EXPECT_EQ(script.offered, suggested);
  EXPECT_FALSE(script.overwriteAsked);  // nothing there yet
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, suggested);
}

TEST_F(SaveChooserTest, AnotherNameCanBeGiven) {
  Script script;
  script.chooser = Script::Chooser::rename;
  script.renameTo = folder.path() + "/renamed.cer";
  std::optional<std::string> chosen = choose(script, folder.path() + "/Alice User.cer");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, script.renameTo);
}

TEST_F(SaveChooserTest, CancellingGivesNothing) {
  Script script;
  script.chooser = Script::Chooser::cancel;
  EXPECT_FALSE(choose(script, folder.path() + "/Alice User.cer").has_value());
  EXPECT_TRUE(script.chooserSeen);
}

TEST_F(SaveChooserTest, AnExistingFileIsOverwrittenOnlyAfterOk) {
  std::string existing = folder.path() + "/exists.cer";
  std::ofstream(existing) << "old";
  const struct {
    bool overwrite;
    bool chosen;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overwrite ? "OK" : "Cancel");
    Script script;
    script.overwrite = c.overwrite;
    std::optional<std::string> chosen = choose(script, existing);
    EXPECT_TRUE(script.overwriteAsked);
    EXPECT_EQ(chosen.has_value(), c.chosen);
    if (chosen) {
      EXPECT_EQ(*chosen, existing);
    }
  }
}

}  // namespace
