// A quoted word reaches the program the shell runs exactly as it was, whatever characters it holds.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/ShellCommand.h"
#include "tests/support/ShellQuote.h"

namespace {

TEST(ShellQuoted, TheShellGivesTheWordBackUnchanged) {
  const std::string words[] = {
      "plain",
      "/work/it's here/vk/build",
      "'",
      "''",
      "a space  and\ttab",
      "$HOME `id` $(id) \"double\" \\ back",
      "semi; colon && pipe | star * glob ?",
      "new\nline",
      "",
  };
  for (const std::string& word : words) {
    tests::ShellResult printed = tests::runShell("printf %s " + tests::shellQuoted(word));
    EXPECT_TRUE(printed.ok()) << word;
    EXPECT_EQ(printed.output, word);
  }
}

}  // namespace
