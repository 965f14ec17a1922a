// One instance per user, with real processes: the probe program plays the token manager.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <vector>
#include <chrono>
#include <string>
#include <thread>

#include "platform/local_pipe/LocalPipe.h"
#include "platform/paths.h"
#include "platform/single_instance/InstanceLock.h"
#include "platform/single_instance/RuntimeFolder.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/InChild.h"
#include "tests/support/TempFolder.h"

namespace {

// The probe program claims this same name, so the socket and lock files built from it here (the
// name plus "_Pipe" or "_Mutex" inside the folder) are the ones the probe uses.
const std::string kName = "probeVelqor DSC Application Running";

// A running probe with its standard output on a pipe.
class Probe {
 public:
  // If the pipe can't be made, pid_ and out_ stay -1: no probe runs, and line() returns "" once
  // its poll times out on the ignored negative descriptor.
  explicit Probe(const std::string& folder) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = tests::forkDyingWithParent();
    // dup2 gives fd 1 without O_CLOEXEC, so the pipe's write end survives the exec as the probe's
    // standard output while both original ends close.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::execl(VELQOR_PROBE_PROGRAM, VELQOR_PROBE_PROGRAM, folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's copy of the write end was closed above so that the pipe reaches its end when
    // the probe exits; otherwise line() would wait the full 20 s instead of returning at once.
    out_ = fds[0];
  }
  // Kills and reaps a probe that is still running; wait() sets pid_ to -1, so a probe already
  // reaped is not signalled again.
  ~Probe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // The next line, or "" when the probe stays silent for 20 s or ends.
  std::string line() {
    std::string text;
    char c = 0;
    // Reads one byte at a time so nothing past the newline is consumed and the next call starts on
    // the next line; on timeout or end of output, the partial text read so far is returned.
    while (true) {
      pollfd wait{out_, POLLIN, 0};
      if (::poll(&wait, 1, 20000) <= 0 || ::read(out_, &c, 1) != 1) return text;
      if (c == '\n') return text;
      text += c;
    }
  }
  // True when no further line arrives before the probe is stopped.
  bool silentUntilStopped() {
    ::kill(pid_, SIGTERM);
    // On SIGTERM the probe leaves sigwait, stops and exits, which closes its output; an
    // "activated" still queued is read here first and makes the result false.
    std::string rest = line();
    return rest.empty();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Gives -1 when the probe ended by a signal, e.g. after kill9().
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  tests::TempFolder temp;
  std::string folder = temp.path() + "/velqor";
  // The probe's listening socket, e.g. <temp>/velqor/probeVelqor DSC Application Running_Pipe.
  std::string socket() const { return folder + "/" + kName + "_Pipe"; }
};

TEST_F(SingleInstanceTest, SecondStartSignalsTheFirstOnceAndEndsWithZero) {
  Probe first(folder);
  ASSERT_EQ(first.line(), "first");
  // The second probe starts only after the first has printed "first", which it does after it
  // begins listening.
  Probe second(folder);
  EXPECT_EQ(second.line(), "another");
  EXPECT_EQ(second.wait(), 0);
  // The activation follows the second probe's signal; silentUntilStopped then shows that only one
  // came.
  EXPECT_EQ(first.line(), "activated");
  EXPECT_TRUE(first.silentUntilStopped());  // exactly one activation
}

TEST_F(SingleInstanceTest, EmptyMessageIsIgnoredAndAnyOtherActivates) {
  Probe first(folder);
  ASSERT_EQ(first.line(), "first");
  // Both sends succeed at the socket level. Only one "activated" may follow, and the silent check
  // afterwards confirms that the empty message added none.
  EXPECT_TRUE(platform::local_pipe::sendMessage(socket(), ""));
  EXPECT_TRUE(platform::local_pipe::sendMessage(socket(), "x"));
  EXPECT_EQ(first.line(), "activated");
  EXPECT_TRUE(first.silentUntilStopped());
}

TEST_F(SingleInstanceTest, KilledHolderFreesTheLockAndItsStaleSocketIsReplaced) {
  {
    Probe holder(folder);
    ASSERT_EQ(holder.line(), "first");
    // SIGKILL leaves the holder no chance to remove its socket file, and the lstat below relies on
    // that.
    holder.kill9();
  }
  struct stat info {};
  ASSERT_EQ(::lstat(socket().c_str(), &info), 0);  // the dead holder's socket file stayed
  // The stale file accepts no connection, so the send reports false instead of waiting on anyone.
  EXPECT_FALSE(platform::local_pipe::sendActivate(socket()));  // nobody listens: silent refusal
  // The next probe claims the instance despite the leftover file and listens on a fresh socket,
  // which the second probe's activation then reaches.
  Probe next(folder);
  ASSERT_EQ(next.line(), "first");
  Probe second(folder);
  EXPECT_EQ(second.line(), "another");
  EXPECT_EQ(next.line(), "activated");
}

TEST_F(SingleInstanceTest, SignalWithNobodyListeningIsSilent) {
  EXPECT_FALSE(platform::local_pipe::sendActivate(folder + "/nobody_Pipe"));
}

TEST_F(SingleInstanceTest, RuntimeFolderMustBeAPrivateFolderOfOurs) {
  std::string error;
  // Creates the folder, which must come out with mode 0700.
  ASSERT_TRUE(platform::single_instance::ensurePrivateFolder(folder, error)) << error;
  struct stat info {};
  ::lstat(folder.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::string link = temp.path() + "/link";
  ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
  // A symbolic link is refused even though it points at a folder that passed; the probe given the
  // link prints "unavailable" and exits with 3.
  EXPECT_FALSE(platform::single_instance::ensurePrivateFolder(link, error));
  Probe refused(link);
  EXPECT_EQ(refused.line(), "unavailable");
}

TEST_F(SingleInstanceTest, LockFileThatIsASymbolicLinkIsRefused) {
  std::string error;
  ASSERT_TRUE(platform::single_instance::ensurePrivateFolder(folder, error));
  std::string target = temp.path() + "/elsewhere";
  // A dangling link sits where the lock file goes; the probe must refuse it rather than follow it.
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/" + kName + "_Mutex").c_str()), 0);
  Probe refused(folder);
  EXPECT_EQ(refused.line(), "unavailable");
}

// Another local user takes the per-user temporary folder's name first (the shared temporary folder
// is played by a sticky folder open to all): the program gets a private folder of its own, every
// later call the same one, and the single-instance lock works inside it.
TEST(PrivateTempFolder, ASquattedNameGivesAnotherPrivateFolderWhereTheLockWorks) {
  // squat receives the name to occupy and the shared folder, and leaves something at that name
  // before the search.
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& squatted, const std::string& root)> squat;
  };
  const std::vector<Case> cases = {
      {"a folder of another user", true,
       [](const std::string& squatted, const std::string&) {
         // The folder is made by a child running under another user id so that it belongs to
         // someone else; the parent, as root, then opens it to all.
         ASSERT_EQ(tests::inChild([&] { return ::mkdir(squatted.c_str(), 0777) == 0 ? 0 : 1; }, 65534), 0);
         ::chmod(squatted.c_str(), 0777);
       }},
      {"a link to a folder of ours", false,
       [](const std::string& squatted, const std::string& root) {
         // The link points at a folder of ours with good rights, yet the name must still not be
         // used as the private folder.
         ASSERT_EQ(::mkdir((root + "/ours").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((root + "/ours").c_str(), squatted.c_str()), 0);
       }},
      {"a folder of ours open to others", false,
       [](const std::string& squatted, const std::string&) {
         ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(squatted.c_str(), 0777), 0);
       }},
      {"a file", false,
       [](const std::string& squatted, const std::string&) { std::ofstream(squatted) << "x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    tests::TempFolder shared;
    // Sticky and open to all, like the system's shared temporary folder.
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    // The usual name, e.g. <shared>/velqor-1000 for user 1000.
    const std::string squatted = shared.path() + "/velqor-" + std::to_string(::geteuid());
    c.squat(squatted, shared.path());
    struct stat before {};
    ASSERT_EQ(::lstat(squatted.c_str(), &before), 0);

    const std::string own = platform::paths::privateTempFolder(shared.path(), ::geteuid());
    ASSERT_FALSE(own.empty());
    EXPECT_NE(own, squatted);
    EXPECT_NE(own, shared.path());
    // The replacement must start with the usual name and a dot, e.g.
    // <shared>/velqor-1000.<suffix>; rfind from position 0 is a prefix test.
    EXPECT_EQ(own.rfind(squatted + ".", 0), 0u) << own;
    EXPECT_TRUE(platform::paths::isPrivateFolder(own, ::geteuid()));
    // A second call must find and reuse the same folder rather than make another one.
    EXPECT_EQ(platform::paths::privateTempFolder(shared.path(), ::geteuid()), own);
    struct stat after {};
    ASSERT_EQ(::lstat(squatted.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the squatter's entry is left as it was

    std::string error;
    const std::string runtime = own + "/velqor";
    ASSERT_TRUE(platform::single_instance::ensurePrivateFolder(runtime, error)) << error;
    // The lock and the activation must work inside the replacement folder just as they do in the
    // usual one.
    Probe first(runtime);
    ASSERT_EQ(first.line(), "first");
    Probe second(runtime);
    EXPECT_EQ(second.line(), "another");
    EXPECT_EQ(second.wait(), 0);
  }
}

TEST(PrivateTempFolder, AFreeNameIsTakenAsItIs) {
  tests::TempFolder shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  const std::string usual = shared.path() + "/velqor-" + std::to_string(::geteuid());
  EXPECT_EQ(platform::paths::privateTempFolder(shared.path(), ::geteuid()), usual);
  struct stat info {};
  ASSERT_EQ(::lstat(usual.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A peer running as another user is closed unread. CI runs as root, so a child drops to "nobody";
// the socket sits in a folder that user may reach.
TEST(LocalPipe, PeerOfAnotherUserIsRefused) {
  // The peer has to run as another user, and changing user ids needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  tests::TempFolder temp;
  ::chmod(temp.path().c_str(), 0755);
  std::string path = temp.path() + "/pipe";
  std::atomic<int> activations{0};
  platform::local_pipe::Listener listener;
  std::string error;
  ASSERT_TRUE(listener.start(path, [&] { ++activations; }, error)) << error;
  ::chmod(path.c_str(), 0777);
  pid_t child = ::fork();
  if (child == 0) {
    // Exit code 2 marks a failed drop of rights and is ruled out below; 0 or 1 from the send are
    // both accepted, because the refusal is counted on the listener's side.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(platform::local_pipe::sendActivate(path) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2);
  // Waits up to 500 times 10 ms, about 5 s, for the refusal to be counted.
  for (int i = 0; i < 500 && listener.refusedPeers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(listener.refusedPeers(), 1);
  // Our own user still gets through (and proves the listener went on).
  EXPECT_TRUE(platform::local_pipe::sendActivate(path));
  for (int i = 0; i < 500 && activations == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one activation, so the refused peer caused none.
  EXPECT_EQ(activations, 1);
}

}  // namespace
