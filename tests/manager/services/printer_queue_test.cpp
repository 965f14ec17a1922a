// The printers as lpstat lists them, and the lp command a job runs: every value quoted for the
// shell, whatever the printer's or the document's name holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/PrinterQueue.h"

namespace {

// Each case feeds raw lpstat output to parsePrinterList and checks the printer names, in the order
// listed, and the default. The expectations admit only "printer <name> ..." lines, so the
// tab-indented reason line and "scheduler is running" add no name, and empty output yields no
// printers.
TEST(PrinterQueue, PrintersAndTheDefaultComeFromLpstat) {
  // defaultName is expected as "" whenever no "system default destination:" line is present.
  struct Case {
    const char* name;
    const char* output;
    std::vector<std::string> printers;
    const char* defaultName;
  } cases[] = {
      {"two printers and a default",
       "printer Office is idle.  enabled since Mon 01 Jan 2024\n"
       "printer Lab_2 disabled since Mon 01 Jan 2024 -\n\treason unknown\n"
       "system default destination: Lab_2\n",
       {"Office", "Lab_2"}, "Lab_2"},
      {"no default", "printer Office is idle.\nno system default destination\n", {"Office"}, ""},
      {"nothing (lpstat missing)", "", {}, ""},
      {"other lines only", "scheduler is running\n", {}, ""},
  };
  // SCOPED_TRACE adds the case name to every failure reported inside this loop pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager::PrinterList list = manager::parsePrinterList(c.output);
    EXPECT_EQ(list.names, c.printers);
    EXPECT_EQ(list.defaultName, c.defaultName);
  }
}

// A single quote inside a value must be closed, escaped and reopened ('it'\''s...), and "$(true)"
// must stay literal inside single quotes. Copies of 0 are expected to come out as "-n 1". "-o
// collate=true" is appended, unquoted, only when collate is true.
TEST(PrinterQueue, LpCommandQuotesEveryValue) {
  struct Case {
    const char* name;
    // Aggregate-initialised as printer, title, media, copies and collate, matching the -d, -t,
    // media=, -n and collate parts of the expected commands.
    manager::PrinterJob job;
    const char* command;
  } cases[] = {
      {"plain", {"Office", "Certificate Details", "A4", 1, false},
       "lp -s -d 'Office' -n 1 -t 'Certificate Details' -o 'media=A4'"},
      {"copies collated", {"Office", "Certificate Details", "Letter", 3, true},
       "lp -s -d 'Office' -n 3 -t 'Certificate Details' -o 'media=Letter' -o collate=true"},
      {"a quote and a command in the name", {"it's;rm -rf x", "$(true)", "A4", 0, false},
       "lp -s -d 'it'\\''s;rm -rf x' -n 1 -t '$(true)' -o 'media=A4'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole command string is compared, so the order of the options is part of what is
    // checked.
    EXPECT_EQ(manager::lpCommand(c.job), c.command);
  }
}

}  // namespace
