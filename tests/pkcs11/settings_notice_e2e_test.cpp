// A settings file the module reads only in part, read by a real client (pkcs11-tool) through the
// built module: the module and the core library it loads each carry their own reader of the file,
// and the process still logs its notice once, one line for all the keys it skips.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/pkcs11/ClientEnvironment.h"
#include "tests/support/ForkBesideLockWaiters.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ShellQuote.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

constexpr const char* kSerial = "NOTICE01";

TEST(ModuleSettingsNotice, ARealClientLogsTheNoticeOnce) {
  tests::useOwnLockFolder();
  tests::TempFolder home, registry, logs;
  std::vector<std::string> arguments = client_env::issuerArguments(home.path());
  arguments.insert(arguments.end(), {"--token", std::string("door=hid,serial=") + kSerial +
                                                    ",product=49,interface=0,firmware=1.5.0,keys=rsa-2048"});
  testbed::EmulatorProcess emulator(VELQOR_EMULATOR_PROGRAM, arguments);
  ASSERT_TRUE(emulator.start());
  client_env::exportCoreEnvironment(home.path(), registry.path());
  // Debug lines on, so that both readers read the file; 300 keys another hive's file holds.
  std::ofstream settings(registry.path() + "/HKLM.reg", std::ios::binary);
  settings << "[Software\\Brelvane Scanworks\\Velqor]\n\"logLevel\"=dword:00000003\n";
  for (int i = 0; i < 300; ++i) settings << "[HKEY_CURRENT_USER\\Software\\Other" << i << "]\n";
  settings.close();
  ::setenv("TMPDIR", logs.path().c_str(), 1);

  const client_env::RunResult listed = client_env::run(
      "pkcs11-tool --module " + tests::shellQuoted(VELQOR_PKCS11_MODULE_PATH) + " --list-token-slots");
  ASSERT_TRUE(listed.ok()) << listed.output;
  EXPECT_NE(listed.output.find(kSerial), std::string::npos) << listed.output;
  const std::string logged = tests::textOfFilesBelow(logs.path());
  // Both readers were at work: the module's lines and the core library's.
  ASSERT_NE(logged.find("C_GetTokenInfo -- exit"), std::string::npos) << logged;
  ASSERT_NE(logged.find("Locking init : "), std::string::npos) << logged;
  EXPECT_EQ(tests::occurrences(logged, "Settings file "), 1u) << logged;
  EXPECT_EQ(tests::occurrences(logged, "Settings file " + registry.path() +
                                           "/HKLM.reg: line 3: key [HKEY_CURRENT_USER\\Software\\Other0] skipped, "
                                           "the file holds HKEY_LOCAL_MACHINE; in all 300 keys of other hives skipped"),
            1u)
      << logged;
}

}  // namespace
