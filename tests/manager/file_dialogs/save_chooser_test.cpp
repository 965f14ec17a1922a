// Choosing where to save, on FLTK's own chooser: the suggested name is offered and taken, another
// name can be given, cancelling gives nothing, an existing file is only overwritten after the kit's
// question is answered with Yes (it opens on No, and the keyboard goes back to the control that
// opened the chooser), and a chooser or question the program closes chooses nothing.
#include <gtest/gtest.h>
// X11 headers come after gtest: their macros clash with its names.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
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

#include <sys/stat.h>

#include "manager/ui/FileDialogs.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/MessageDialogs.h"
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

// Hides every window, as a removed token has the window do.
void hideAll() {
  while (Fl_Window* window = Fl::first_window()) window->hide();
}

// What the user does in the chooser and, when the file exists, in the overwrite question.
struct Script {
  enum class Chooser { accept, rename, cancel, typeThenDismiss } chooser = Chooser::accept;
  std::string renameTo;             // a whole path, for rename and typeThenDismiss
  enum class Question { yes, no, defaultButton, dismiss } question = Question::yes;
  bool overwriteAsked = false;
  bool questionOpenedOnNo = false;
  bool noIsDrawnAsTheDefault = false;  // No is the default button and carries the ring, Yes does not
  std::string questionText;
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
      } else if (script->chooser == Script::Chooser::typeThenDismiss) {
        name->value(script->renameTo.c_str());
        manager::ui::dismissFileChoosers();
        hideAll();
      } else {
        if (script->chooser == Script::Chooser::rename) name->value(script->renameTo.c_str());
        findChild<Fl_Return_Button>(window, [](Fl_Return_Button*) { return true; })->do_callback();
      }
      break;
    }
    auto* question = dynamic_cast<manager::ui::CustomConfirmDialog*>(window);
    if (question && script->chooserSeen && !script->overwriteAsked) {
      script->overwriteAsked = true;
      script->questionOpenedOnNo = Fl::focus() == question->cancelButton;
      script->noIsDrawnAsTheDefault = question->defaultButton() == question->cancelButton &&
                                      question->cancelButton->highlighted && !question->yesButton->highlighted;
      if (question->messageLabel->label()) script->questionText = question->messageLabel->label();
      if (script->question == Script::Question::dismiss) {
        manager::ui::dismissFileChoosers();
        hideAll();
      } else if (script->question == Script::Question::defaultButton) {
        question->defaultButton()->do_callback();
      } else {
        (script->question == Script::Question::yes ? question->yesButton : question->cancelButton)->do_callback();
      }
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

  std::optional<std::string> choose(Script& script, const std::string& suggested, const std::string& extension = "") {
    Fl::add_timeout(0.05, answer, &script);
    std::optional<std::string> chosen = manager::ui::chooseFileToSave(kTitle, kFilter, suggested, extension);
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

// The kit's own question, whichever chooser named the file: Yes replaces it, No (the button that has
// the keyboard as it opens, the default one, drawn as the default) keeps it, and the keyboard is
// then back on the control that opened the chooser. The default extension is added before the name
// is looked for.
TEST_F(SaveChooserTest, AnExistingFileIsOverwrittenOnlyAfterYes) {
  std::string existing = folder.path() + "/exists.cer";
  std::ofstream(existing) << "old";
  Fl_Window opener(300, 200, "opener");
  Fl_Button openerButton(20, 20, 100, 30, "Export");
  opener.end();
  opener.show();
  Fl::focus(&openerButton);
  const struct {
    const char* name;
    Script::Question question;
    std::string suggested, extension;
    bool chosen;
  } cases[] = {{"Yes", Script::Question::yes, existing, "", true},
               {"No", Script::Question::no, existing, "", false},
               {"the default button", Script::Question::defaultButton, existing, "", false},
               {"No, the extension added", Script::Question::no, folder.path() + "/exists", "cer", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.question = c.question;
    std::optional<std::string> chosen = choose(script, c.suggested, c.extension);
    EXPECT_TRUE(script.overwriteAsked);
    EXPECT_TRUE(script.questionOpenedOnNo) << "the question must open on No";
    EXPECT_TRUE(script.noIsDrawnAsTheDefault) << "the button drawn as the default must be No";
    EXPECT_EQ(script.questionText, "exists.cer already exists.\nDo you want to replace it?");
    EXPECT_EQ(chosen.has_value(), c.chosen);
    if (chosen) {
      EXPECT_EQ(*chosen, existing);
    }
    EXPECT_EQ(Fl::focus(), &openerButton) << "the keyboard did not come back to the opener";
  }
  opener.hide();
}

// A chooser or question the program closed (its token went) chooses nothing, whatever its name field
// held: a file name, or a folder that a default extension would have made a file name of.
TEST_F(SaveChooserTest, AChooserOrQuestionTheProgramClosedChoosesNothing) {
  std::string existing = folder.path() + "/exists.cer";
  std::ofstream(existing) << "old";
  const struct {
    const char* name;
    Script::Chooser chooser;
    std::string typed;
    Script::Question question;
  } cases[] = {{"file name typed", Script::Chooser::typeThenDismiss, folder.path() + "/typed.cer", Script::Question::yes},
               {"folder typed", Script::Chooser::typeThenDismiss, folder.path() + "/", Script::Question::yes},
               {"root typed", Script::Chooser::typeThenDismiss, "/", Script::Question::yes},
               {"question open", Script::Chooser::rename, existing, Script::Question::dismiss}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.chooser = c.chooser;
    script.renameTo = c.typed;
    script.question = c.question;
    EXPECT_FALSE(choose(script, folder.path() + "/suggested.cer", "cer").has_value());
    EXPECT_TRUE(script.chooserSeen);
  }
}

// A folder is no file name to complete; a file name without an extension gets the default one.
TEST(DefaultExtension, CompletesFileNamesOnly) {
  tests::TempFolder folder;
  ::mkdir((folder.path() + "/sub").c_str(), 0700);
  const struct {
    std::string path, extension, expected;
  } cases[] = {{"/", "cer", "/"},
               {folder.path() + "/", "cer", folder.path() + "/"},
               {folder.path() + "/sub", "cer", folder.path() + "/sub"},
               {folder.path() + "/name", "cer", folder.path() + "/name.cer"},
               {folder.path() + "/name.crt", "cer", folder.path() + "/name.crt"},
               {"relative", "cer", "relative.cer"},
               {folder.path() + "/name", "", folder.path() + "/name"}};
  for (const auto& c : cases)
    EXPECT_EQ(manager::ui::withDefaultExtension(c.path, c.extension), c.expected) << c.path;
}

}  // namespace
