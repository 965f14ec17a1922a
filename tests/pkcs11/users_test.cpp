// Signers of several users at once on one token that agrees a new session key at every challenge
// (product 33 below firmware 1.5.0): each process's challenge replaces the key of every other, so
// the processes of root and of every user must take turns through the one lock file of the machine.
// Were each user's processes to take a lock of their own, the users' turns would overlap and
// replace each other's keys: signers would fail at set-up (login, key search: CKR_DEVICE_ERROR) or
// at the signature (CKR_FUNCTION_FAILED). A crowd of signers on a slow token keeps the lock busy
// for far longer than a time-out: a few signers of another user (or of root) beside it wait for
// every turn, whoever's, and none gives up.
// The users are processes of this test (which runs as root) switched to other user ids; they reach
// the emulated token through the test's own folders, opened to them, and the module in the build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pkcs11/TokenClients.h"

namespace {

using client_env::run;
using client_env::RunResult;
using tests::shellQuoted;

// The lock file of the machine, which root's module makes at its first lock.
constexpr const char* kMachineLockFile = "/run/velqor/Global_Velqor_SharedDLL_Critical_Lock";
// The whole run, on a loaded machine: well above what it takes, below the test's own limit.
constexpr std::chrono::seconds kRunLimit{480};

struct User {
  uid_t uid;
  gid_t gid;
};
constexpr User kRoot{0, 0};
constexpr User kNobody{65534, 65534};
constexpr User kNoAccount{64000, 64000};  // a user id with no account: no name, no home

struct Signers {
  User user;
  int count;
};

struct Case {
  std::string name;  // short: the token's serial is made of it
  std::vector<Signers> signers;  // in the order they start
  int signatures;                // by each signer
  std::string token;             // the token's options: ",delay=MS" for one that takes its time
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Users : public TokenClients<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to other users needs root";
    startToken("USERS" + GetParam().name, "1.4.7", GetParam().token);
    if (HasFatalFailure()) return;
    // Root's module listed the slots: the machine's lock file is there for every user.
    ASSERT_TRUE(std::filesystem::exists(kMachineLockFile));
    ASSERT_NO_FATAL_FAILURE(openToOtherUsers());
  }

  // The test's own folders, and what the emulator made in them, as the other users need them: the
  // core's environment and the public key to read, the token's socket to connect to. The test's
  // folder is entered, not listed: each user's folder in it is that user's alone.
  void openToOtherUsers() {
    const std::string bus = emulator->busFolder();
    RunResult opened = run("chmod -R go+rX " + shellQuoted(home.path()) + " " + shellQuoted(registry.path()) + " " +
                           shellQuoted(bus) + " && chmod go+w " + shellQuoted(bus) + "/*.sock && chmod go+x " +
                           shellQuoted(work.path()) + " && chmod go+r " + shellQuoted(publicKeyPem));
    ASSERT_TRUE(opened.ok()) << opened.output;
  }

  // A folder of the user's own for their loops' logs and files, the module's logs and a home; the
  // words that run a command as that user there.
  std::string asUser(const User& user, std::string& folder) {
    folder = work.path() + "/user" + std::to_string(user.uid);
    std::filesystem::create_directories(folder + "/logs");
    std::filesystem::create_directories(folder + "/home");
    run("chown -R " + std::to_string(user.uid) + ":" + std::to_string(user.gid) + " " + shellQuoted(folder));
    ::chmod(folder.c_str(), 0700);
    logFolders.push_back(folder + "/logs");
    return "setpriv --reuid=" + std::to_string(user.uid) + " --regid=" + std::to_string(user.gid) +
           " --clear-groups env HOME=" + shellQuoted(folder + "/home") + " TMPDIR=" + shellQuoted(folder + "/logs") +
           " ";
  }

  std::vector<std::string> logFolders;
};

TEST_P(Users, EverySignerSigns) {
  std::string script;
  int index = 0;
  for (const auto& [user, count] : GetParam().signers) {
    std::string folder;
    const std::string as = asUser(user, folder);
    // What the test rests on: the user reaches the module, the script, the key and its own folder.
    RunResult reaches = run(as + "test -r " + shellQuoted(VELQOR_PKCS11_MODULE_PATH) + " -a -x " +
                            shellQuoted(VELQOR_CLIENT_LOOP_SCRIPT) + " -a -r " + shellQuoted(publicKeyPem) + " -a -w " +
                            shellQuoted(folder));
    ASSERT_TRUE(reaches.ok()) << "user " << user.uid << " cannot reach the build or the test's folders";
    for (int i = 0; i < count; ++i) script += loop("sign", GetParam().signatures, index++, folder, as);
  }
  RunResult all = tests::runShell("bash -c " + shellQuoted(script + "wait\n"), true, kRunLimit);
  ASSERT_TRUE(all.ok()) << all.output;

  int signatures = 0;
  std::ostringstream failures;
  for (const std::string& log : logs) {
    for (const std::string& line : outcomesOf(log)) {
      if (line == "ok sign") ++signatures;
      else failures << log << ": " << line << "\n";
    }
  }
  EXPECT_EQ(failures.str(), "");
  EXPECT_EQ(signatures, static_cast<int>(logs.size()) * GetParam().signatures);
  // Every turn had the lock, and the machine's: no user fell back on folders of their own.
  std::string logFolderWords;
  for (const std::string& folder : logFolders) logFolderWords += " " + shellQuoted(folder);
  RunResult gaveUp = run("grep -rh -e AcquireMutex -e 'proceeding without lock' -e 'Lock folder'" + logFolderWords);
  EXPECT_EQ(gaveUp.output, "");
}

// A token that takes 120 ms an exchange, as a slow one does.
const std::string kSlowToken = ",delay=120";

INSTANTIATE_TEST_SUITE_P(
    Users, Users,
    ::testing::Values(Case{"RootAndUser", {{kRoot, 2}, {kNobody, 2}}, 10, ""},
                      Case{"UserAndRoot", {{kNobody, 2}, {kRoot, 2}}, 10, ""},
                      Case{"TwoUsers", {{kNobody, 2}, {kNoAccount, 2}}, 10, ""},
                      Case{"CrowdAlone", {{kNobody, 14}}, 2, kSlowToken},
                      Case{"CrowdUser", {{kNobody, 12}, {kNoAccount, 2}}, 2, kSlowToken},
                      Case{"CrowdRoot", {{kNobody, 12}, {kRoot, 2}}, 2, kSlowToken}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
