// The outside signer launcher with a fake "java": a shell script named java that waits on the
// test's life line, found through a registry folder written by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <thread>

#include "manager/SignerLauncher.h"
#include "platform/signer_process/ChildProcess.h"
#include "platform/signer_process/ProcessSearch.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ShellQuote.h"

namespace {

namespace fs = std::filesystem;

// Waits without a timing claim: the condition is polled until it holds or a generous limit passes.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

bool processExists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A fifo that the fake programs read until this test process lets go of it (at its end, or when it
// crashes): they wait without a child process of their own, which would show in the process table
// as a second "java" between its fork and its exec, and none of them outlives the test.
class LifeLine {
 public:
  explicit LifeLine(const std::string& folder) : path_(folder + "/life-line") {
    if (::mkfifo(path_.c_str(), 0600) == 0) writer_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~LifeLine() {
    if (writer_ >= 0) ::close(writer_);
  }
  LifeLine(const LifeLine&) = delete;
  LifeLine& operator=(const LifeLine&) = delete;
  bool held() const { return writer_ >= 0; }
  // Shell lines that block until the test ends; SIGTERM ends them (the default action).
  std::string waitLines() const { return "read -r line < " + tests::shellQuoted(path_) + "\n"; }

 private:
  std::string path_;
  int writer_ = -1;
};

class SignerLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lifeLine.held());
    ::setenv("VELQOR_REGISTRY_DIR", registry.path().c_str(), 1);
    javaHome64 = root.path() + "/jre64";
    javaHome32 = root.path() + "/jre32";
    makeJava(javaHome64);
    makeJava(javaHome32);
    nicFolder = root.path() + "/nic";
    dscFolder = root.path() + "/dsc";
    fs::create_directories(nicFolder);
    fs::create_directories(dscFolder);
    std::ofstream(nicFolder + "/NICDSign.jar") << "jar";
    std::ofstream(dscFolder + "/DSCSigner.jar") << "jar";
  }
  void TearDown() override { ::unsetenv("VELQOR_REGISTRY_DIR"); }

  void makeJava(const std::string& home) const {
    fs::create_directories(home + "/bin");
    std::string java = home + "/bin/java";
    // The shell stays the process (the kernel names it "java") and starts none of its own.
    std::ofstream(java) << "#!/bin/sh\n" << lifeLine.waitLines();
    ::chmod(java.c_str(), 0755);
  }

  static std::string escaped(const std::string& path) {
    std::string out;
    for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  }

  void writeRegistry(const std::string& text) { std::ofstream(registry.path() + "/HKLM.reg") << text; }

  std::string javaKeys(bool with64, bool with32) {
    std::string text;
    if (with64)
      text += "[SOFTWARE\\JavaSoft\\Java Runtime Environment]\n\"CurrentVersion\"=\"1.8\"\n"
              "[SOFTWARE\\JavaSoft\\Java Runtime Environment\\1.8]\n\"JavaHome\"=\"" + escaped(javaHome64) + "\"\n";
    if (with32)
      text += "[SOFTWARE\\WOW6432Node\\JavaSoft\\Java Runtime Environment]\n\"CurrentVersion\"=\"1.7\"\n"
              "[SOFTWARE\\WOW6432Node\\JavaSoft\\Java Runtime Environment\\1.7]\n\"JavaHome\"=\"" +
              escaped(javaHome32) + "\"\n";
    return text;
  }

  std::string toolKey(const std::string& key, const std::string& folder) {
    return "[" + key + "]\n\"InstallPath\"=\"" + escaped(folder) + "\"\n";
  }

  std::string standardRegistry() {
    return javaKeys(true, true) + toolKey("SOFTWARE\\WOW6432Node\\NIC\\NICDSign\\Settings", nicFolder + "/") +
           toolKey("SOFTWARE\\DSCSigner\\DSCService\\Settings", dscFolder);
  }

  tests::TempFolder registry;
  tests::TempFolder root;
  LifeLine lifeLine{root.path()};
  std::string javaHome64, javaHome32, nicFolder, dscFolder;
};

TEST_F(SignerLauncherTest, RegistryChoosesThe64BitJavaAndTheFirstToolWithoutADoubleSeparator) {
  writeRegistry(standardRegistry());
  SignerLauncher launcher;
  ASSERT_TRUE(launcher.findJava());
  EXPECT_EQ(launcher.javaPath(), javaHome64 + "/bin/java");
  ASSERT_TRUE(launcher.findSigner());
  EXPECT_EQ(launcher.jarPath(), nicFolder + "/NICDSign.jar");
}

TEST_F(SignerLauncherTest, FallsBackToThe32BitViewAndToTheLaterTools) {
  writeRegistry(javaKeys(false, true) + toolKey("SOFTWARE\\NIC\\NICDSign\\Settings", root.path() + "/missing") +
                toolKey("SOFTWARE\\WOW6432Node\\DSCSigner\\DSCService\\Settings", dscFolder));
  SignerLauncher launcher;
  ASSERT_TRUE(launcher.findJava());
  EXPECT_EQ(launcher.javaPath(), javaHome32 + "/bin/java");
  ASSERT_TRUE(launcher.findSigner());
  EXPECT_EQ(launcher.jarPath(), dscFolder + "/DSCSigner.jar");
}

TEST_F(SignerLauncherTest, NothingRegisteredFindsNothingAndStartsNothing) {
  writeRegistry("");
  SignerLauncher launcher;
  EXPECT_FALSE(launcher.findJava());
  EXPECT_FALSE(launcher.findSigner());
  launcher.tokenArrived("VK1");
  EXPECT_EQ(launcher.runningPid(), 0);
}

TEST_F(SignerLauncherTest, OneToolForTwoTokensStoppedWithTheLast) {
  writeRegistry(standardRegistry());
  SignerLauncher launcher(2000);
  launcher.tokenArrived("VK1");
  pid_t first = launcher.runningPid();
  ASSERT_GT(first, 0);
  launcher.tokenArrived("VK2");
  EXPECT_EQ(launcher.runningPid(), first);  // no second start
  // The process table lists the tool once its exec is through; a second start would stay listed.
  std::vector<pid_t> listed;
  EXPECT_TRUE(eventually([&] {
    listed = platform::signer_process::findJarProcesses(launcher.javaPath(), launcher.jarPath());
    return listed == std::vector<pid_t>{first};
  })) << ::testing::PrintToString(listed);
  launcher.tokenRemoved("VK1");
  EXPECT_TRUE(processExists(first));
  launcher.tokenRemoved("VK2");
  EXPECT_EQ(launcher.runningPid(), 0);
  EXPECT_FALSE(processExists(first));  // stopped and reaped
}

TEST_F(SignerLauncherTest, AToolThatEndedIsStartedAgainAtTheNextArrival) {
  writeRegistry(standardRegistry());
  SignerLauncher launcher(2000);
  launcher.tokenArrived("VK1");
  pid_t first = launcher.runningPid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return launcher.runningPid() == 0; }));
  launcher.tokenArrived("VK2");
  pid_t second = launcher.runningPid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  launcher.tokenRemoved("VK1");
  launcher.tokenRemoved("VK2");
  EXPECT_EQ(launcher.runningPid(), 0);
}

TEST_F(SignerLauncherTest, StopByQueryEndsOnlyTheMatchingJavaCommandLines) {
  writeRegistry(standardRegistry());
  // Started by "someone else": a tool with our paths in other letter case, and a foreign jar.
  std::string java = javaHome64 + "/bin/java";
  platform::signer_process::ChildProcess ours, foreign;
  std::string error;
  std::string upperJar = nicFolder + "/NICDSIGN.JAR";
  ASSERT_TRUE(ours.spawn({java, "-jar", upperJar}, error)) << error;
  ASSERT_TRUE(foreign.spawn({java, "-jar", root.path() + "/other.jar"}, error)) << error;
  ASSERT_TRUE(eventually([&] {
    return !platform::signer_process::findJarProcesses(java, nicFolder + "/NICDSign.jar").empty();
  }));

  SignerLauncher launcher(2000);
  ASSERT_TRUE(launcher.findJava());
  ASSERT_TRUE(launcher.findSigner());
  // A qualifying token was announced before this process started the tool: no pid is held.
  launcher.tokenRemoved("never-counted");
  EXPECT_TRUE(ours.alive());
  launcher.tokenArrived("VK1");
  pid_t started = launcher.runningPid();
  ASSERT_GT(started, 0);
  ::kill(started, SIGKILL);  // our own child dies; the stop must then search /proc
  ASSERT_TRUE(eventually([&] { return launcher.runningPid() == 0; }));
  launcher.tokenRemoved("VK1");
  EXPECT_TRUE(eventually([&] { return !ours.alive(); }));
  EXPECT_TRUE(foreign.alive());
  foreign.stop(2000);
}

// Java and the tool run with this program's rights: only absolute paths whose files and folders
// nobody but root or this user can change.
TEST_F(SignerLauncherTest, OnlyATrustedAbsoluteJavaAndToolAreStarted) {
  struct Tree {
    std::string javaHome, toolFolder;
  };
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(Tree& tree)> spoil;
    const char* logged;  // empty: the tool starts
  };
  const std::vector<Case> cases = {
      {"the good path", false, [](Tree&) {}, ""},
      {"a relative JavaHome", false, [](Tree& t) { t.javaHome = "jre64"; },
       "JavaHome from the registry is not an absolute path: jre64"},
      {"a relative InstallPath", false, [](Tree& t) { t.toolFolder = "nic"; },
       "InstallPath from the registry is not an absolute path: nic"},
      {"a group-writable Java folder", false,
       [](Tree& t) { ::chmod((t.javaHome + "/bin").c_str(), 0775); }, "/bin is writable by others"},
      {"a tool folder open to all", false, [](Tree& t) { ::chmod(t.toolFolder.c_str(), 0777); },
       "/nic is writable by others"},
      {"a Java program others may change", false,
       [](Tree& t) { ::chmod((t.javaHome + "/bin/java").c_str(), 0757); },
       "/bin/java is writable by others"},
      {"a Java program of another user", true,
       [](Tree& t) { ASSERT_EQ(::chown((t.javaHome + "/bin/java").c_str(), 65534, 65534), 0); },
       "/bin/java belongs to another user"},
      {"a tool folder of another user", true,
       [](Tree& t) { ASSERT_EQ(::chown(t.toolFolder.c_str(), 65534, 65534), 0); },
       "/nic belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    tests::LogCapture log;
    tests::TempFolder tree;
    javaHome64 = tree.path() + "/jre64";
    nicFolder = tree.path() + "/nic";
    makeJava(javaHome64);
    fs::create_directories(nicFolder);
    std::ofstream(nicFolder + "/NICDSign.jar") << "jar";
    Tree paths{javaHome64, nicFolder};
    c.spoil(paths);
    javaHome64 = paths.javaHome;
    nicFolder = paths.toolFolder;
    // The capture's registry, with the log level it sets.
    log.setMachineValues("\"logLevel\"=dword:00000003\n" + javaKeys(true, false) +
                         toolKey("SOFTWARE\\NIC\\NICDSign\\Settings", nicFolder));
    SignerLauncher launcher(2000);
    launcher.tokenArrived("VK1");
    if (*c.logged == '\0') {
      EXPECT_GT(launcher.runningPid(), 0);
      EXPECT_EQ(launcher.javaPath(), javaHome64 + "/bin/java");
    } else {
      EXPECT_EQ(launcher.runningPid(), 0);
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    launcher.tokenRemoved("VK1");
    EXPECT_EQ(launcher.runningPid(), 0);
  }
}

TEST(SignerProcessSearch, EmptyPathsMatchNothing) {
  std::string line = std::string("/usr/bin/java\0-jar\0/opt/tool.jar\0", 34);
  EXPECT_TRUE(platform::signer_process::commandLineMatches(line, "/usr/bin/java", "/OPT/tool.jar"));
  EXPECT_FALSE(platform::signer_process::commandLineMatches(line, "", "/opt/tool.jar"));
  EXPECT_FALSE(platform::signer_process::commandLineMatches(line, "/usr/bin/java", ""));
  EXPECT_FALSE(platform::signer_process::commandLineMatches(std::string("/usr/bin/java\0/opt/tool.jar\0", 28),
                                                           "/usr/bin/java", "/opt/tool.jar"));
  EXPECT_TRUE(platform::signer_process::findJarProcesses("", "").empty());
}

// A process may end between the listing of /proc and the reading of its files, which then fail
// (ESRCH): the search skips it and goes on. A folder where the file should be fails the same way.
TEST(SignerProcessSearch, AProcessThatEndsDuringTheSearchIsSkipped) {
  tests::TempFolder proc;
  const std::string java = "/opt/jre/bin/java", jar = "/opt/tool/NICDSign.jar";
  const std::string commandLine = java + std::string(1, '\0') + "-jar" + std::string(1, '\0') + jar;
  struct Entry {
    const char* pid;
    bool readable;
  };
  for (const Entry& entry : {Entry{"100", true}, Entry{"101", false}, Entry{"102", true}}) {
    const std::string folder = proc.path() + "/" + entry.pid;
    fs::create_directories(folder);
    std::ofstream(folder + "/comm") << "java\n";
    if (entry.readable)
      std::ofstream(folder + "/cmdline", std::ios::binary) << commandLine;
    else
      fs::create_directories(folder + "/cmdline");
  }
  std::vector<pid_t> found;
  EXPECT_NO_THROW(found = platform::signer_process::findJarProcesses(java, jar, proc.path()));
  EXPECT_EQ(found, (std::vector<pid_t>{100, 102}));
}

TEST(SignerProcess, StopEscalatesToKillForAToolThatIgnoresTerm) {
  tests::TempFolder folder;
  LifeLine lifeLine(folder.path());
  ASSERT_TRUE(lifeLine.held());
  std::string program = folder.path() + "/stubborn";
  std::string trapSet = folder.path() + "/trap-set";
  // The tool says when its trap is in place; a TERM before that would end it and prove nothing.
  std::ofstream(program) << "#!/bin/sh\ntrap '' TERM\n: > \"$1\"\n" << lifeLine.waitLines();
  ::chmod(program.c_str(), 0755);
  platform::signer_process::ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.spawn({program, trapSet}, error)) << error;
  pid_t pid = child.pid();
  ASSERT_TRUE(eventually([&] { return fs::exists(trapSet); }));
  child.stop(300);
  EXPECT_FALSE(child.held());
  EXPECT_FALSE(processExists(pid));
}

}  // namespace
