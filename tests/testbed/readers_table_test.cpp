// The readers the tests know (TestbedReaders.h, made at configure time) are the ones scripts/testbed
// reads from the reader configuration and serves: the same slots, names and ports, in its order.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/ShellCommand.h"
#include "tests/support/ShellQuote.h"
#include "tests/testbed/TestbedReaders.h"

namespace {

// One "slot<TAB>port<TAB>name" line for slots 0 and 1 of each reader, in table order, the form the
// script's listing takes once its first column is cut.
std::string slotsOfTheHeader() {
  std::ostringstream slots;
  for (const testbed::TestbedReader& reader : testbed::kTestbedReaders) {
    for (int slot : {0, 1}) {
      slots << slot << '\t' << testbed::slotPort(reader, slot) << '\t' << testbed::slotName(reader, slot) << '\n';
    }
  }
  return slots.str();
}

// The arguments go unquoted, so they may carry a shell pipe. A failure is only an EXPECT, and its
// output is still returned for comparison.
std::string script(const std::string& arguments) {
  tests::ShellResult answer = tests::runShell("bash " + tests::shellQuoted(VELQOR_TESTBED_SCRIPT) + " " + arguments);
  EXPECT_TRUE(answer.ok()) << arguments << ": " << answer.output;
  return answer.output;
}

TEST(TestbedReaders, TheHeaderListsTheSlotsTheScriptServes) {
  // cut -f2- drops the first tab-separated field of every line the script prints, leaving slot,
  // port and name.
  EXPECT_EQ(slotsOfTheHeader(), script("readers | cut -f2-")) << "slot, port and name of every slot, in order";
}

TEST(TestbedReaders, EachRoleNamesTheScriptsReader) {
  const struct {
    const char* role;
    const testbed::TestbedReader& reader;
  } roles[] = {{"wrapped", testbed::kWrappedReader}, {"named", testbed::kNamedReader}, {"chip", testbed::kChipReader}};
  for (const auto& [role, reader] : roles) {
    for (int slot : {0, 1}) {
      const std::string which = std::string(role) + " " + std::to_string(slot);
      // The script answers each query with one line, so the expectation ends with a newline.
      EXPECT_EQ(script("reader " + which), testbed::slotName(reader, slot) + "\n") << which;
      EXPECT_EQ(script("port " + which), std::to_string(testbed::slotPort(reader, slot)) + "\n") << which;
    }
  }
}

}  // namespace
