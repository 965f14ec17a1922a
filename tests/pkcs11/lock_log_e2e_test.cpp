// What the built module logs about the token's cross-process lock when another process holds it
// and is stopped (Ctrl-Z, a debugger): the enumeration (C_GetSlotList) gives up after its 30 s and
// a request (C_Sign) after its 5 s, each naming the step that waited, and both go on without the
// lock; a turn that gets the lock logs its hold with the process id.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/pkcs11/ClientEnvironment.h"
#include "tests/pkcs11/DirectModule.h"
#include "tests/support/DiesWithParent.h"
#include "platform/lock/named_lock.h"
#include "tests/support/ForkBesideLockWaiters.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/TempFolder.h"
#include "transport/EngineLocks.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

using pkcs11_direct::Bytes;
using pkcs11_direct::DirectModule;

constexpr const char* kSerial = "LOCKLOG01";
constexpr const char* kPin = "12345678";
constexpr size_t kSignatureSize = 256;  // RSA-2048

// Another process that takes and gives back the token's lock when told, and that the test stops
// while it holds it. Forked before the module is loaded: the process has no other thread then.
class LockHolder {
 public:
  bool start() {
    int commands[2], answers[2];
    if (::pipe(commands) != 0 || ::pipe(answers) != 0) return false;
    const pid_t pid = tests::forkDyingWithParent();
    if (pid == 0) {
      ::close(commands[1]);
      ::close(answers[0]);
      serve(commands[0], answers[1]);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
    process_.adopt(pid);
    return pid > 0;
  }
  ~LockHolder() {
    ::close(commands_);
    ::close(answers_);
  }

  // Takes the lock, then stops holding it (SIGSTOP), as the test sees from waitpid.
  bool holdAndStop() {
    if (ask('h') != 'y' || ::kill(process_.pid(), SIGSTOP) != 0) return false;
    int status = 0;
    return ::waitpid(process_.pid(), &status, WUNTRACED) == process_.pid() && WIFSTOPPED(status);
  }
  // Lets it go on and give the lock back.
  bool resumeAndRelease() { return ::kill(process_.pid(), SIGCONT) == 0 && ask('r') == 'r'; }

 private:
  [[noreturn]] static void serve(int commands, int answers) {
    platform::NamedLock lock(engine_locks::kSharedLockName);
    for (char command = 0; ::read(commands, &command, 1) == 1;) {
      char answer = 'r';
      if (command == 'h') {
        answer = lock.acquire(std::chrono::milliseconds(2000)) ? 'y' : 'n';
      } else {
        lock.release();
      }
      if (::write(answers, &answer, 1) != 1) break;
    }
    ::_exit(0);
  }
  char ask(char command) {
    char answer = 0;
    if (::write(commands_, &command, 1) != 1) return 0;
    while (::read(answers_, &answer, 1) < 0 && errno == EINTR) {
    }
    return answer;
  }

  tests::OwnedChild process_;
  int commands_ = -1, answers_ = -1;
};

// A SHA-256 DigestInfo, as CKM_RSA_PKCS signs it.
Bytes digestInfo() {
  const std::string prefix("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
  Bytes info(prefix.begin(), prefix.end());
  info.resize(info.size() + 32, 0x5A);
  return info;
}

using tests::occurrences;

// Every give-up names one of the two steps that wait.
size_t giveUpsNamingNoStep(const std::string& text) {
  return occurrences(text, "Failed to acquire mutex") -
         occurrences(text, "Failed to acquire mutex in initDevice, proceeding without lock") -
         occurrences(text, "Failed to acquire mutex in getDeviceResponse, proceeding without lock");
}

TEST(ModuleLockLog, AStoppedHolderMakesTheEnumerationAndARequestLogTheirGiveUpsByStep) {
  tests::useOwnLockFolder();
  LockHolder holder;
  ASSERT_TRUE(holder.start());
  tests::TempFolder home, registry, logs;
  std::vector<std::string> arguments = client_env::issuerArguments(home.path());
  arguments.insert(arguments.end(), {"--token", std::string("door=hid,serial=") + kSerial +
                                                    ",product=49,interface=0,firmware=1.5.0,keys=rsa-2048"});
  testbed::EmulatorProcess emulator(VELQOR_EMULATOR_PROGRAM, arguments);
  ASSERT_TRUE(emulator.start());
  client_env::exportCoreEnvironment(home.path(), registry.path());
  const std::vector<testbed::EmulatorProcess::Credential> credentials = emulator.credentialsOf(kSerial);
  ASSERT_EQ(credentials.size(), 1u);
  const Bytes keyId(credentials.front().id.begin(), credentials.front().id.end());
  // Debug lines on, into a folder of the test's own.
  std::ofstream(registry.path() + "/HKLM.reg") << "[Software\\Brelvane Scanworks\\Velqor]\n\"logLevel\"=dword:00000003\n";
  ::setenv("TMPDIR", logs.path().c_str(), 1);
  const std::string pid = std::to_string(::getpid());

  // The enumeration, with the lock held by a stopped process.
  ASSERT_TRUE(holder.holdAndStop());
  DirectModule module(VELQOR_PKCS11_MODULE_PATH);
  ASSERT_TRUE(module.ready());
  // The token is enumerated by C_Initialize, C_GetSlotList or the module's watch for new tokens,
  // whichever first sees it on the bus.
  const std::string enumerationGiveUp = "Failed to acquire mutex in initDevice, proceeding without lock";
  std::string text;
  for (int look = 0; look < 60 && module.tokenSlots() == 0; ++look) ::sleep(1);
  for (int look = 0; look < 60 && (text = tests::textOfFilesBelow(logs.path())).find(enumerationGiveUp) == std::string::npos;
       ++look) {
    ::sleep(1);
  }
  EXPECT_GE(module.tokenSlots(), 1u);
  EXPECT_NE(text.find("Locking init : " + pid), std::string::npos) << text;
  EXPECT_EQ(occurrences(text, "AcquireMutex: timed out after 30000ms"), 1u) << text;
  EXPECT_EQ(occurrences(text, enumerationGiveUp), 1u) << text;
  EXPECT_EQ(text.find("Locked init : "), std::string::npos) << text;

  // Turns that get the lock.
  ASSERT_TRUE(holder.resumeAndRelease());
  ASSERT_TRUE(module.openSession(kSerial, kPin));
  const CK_OBJECT_HANDLE key = module.find(CKO_PRIVATE_KEY, keyId);
  ASSERT_NE(key, 0u);
  text = tests::textOfFilesBelow(logs.path());
  for (const char* line : {"Locking : ", "Locked : ", "Releasing : "}) {
    EXPECT_NE(text.find(line + pid), std::string::npos) << line << pid << "\n" << text;
  }

  // A request, with the lock held by a stopped process again: one wait, given up once.
  const std::string requestGiveUp = "Failed to acquire mutex in getDeviceResponse, proceeding without lock";
  const size_t timeOutsBefore = occurrences(text, "AcquireMutex: timed out after 5000ms");
  const size_t giveUpsBefore = occurrences(text, requestGiveUp);
  ASSERT_TRUE(holder.holdAndStop());
  EXPECT_EQ(module.sign(key, digestInfo()).size(), kSignatureSize);
  text = tests::textOfFilesBelow(logs.path());
  EXPECT_EQ(occurrences(text, "AcquireMutex: timed out after 5000ms"), timeOutsBefore + 1) << text;
  EXPECT_EQ(occurrences(text, requestGiveUp), giveUpsBefore + 1) << text;
  EXPECT_EQ(giveUpsNamingNoStep(text), 0u) << text;
  EXPECT_TRUE(holder.resumeAndRelease());
}

}  // namespace
