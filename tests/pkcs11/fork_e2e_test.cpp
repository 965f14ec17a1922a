// A host of the built module forks while other threads of it wait, inside a call, for the token's
// cross-process lock, which a stopped process holds: fork returns while they still wait (neither
// the module's fork gate nor the core library's is held meanwhile), and the child initialises the
// module and signs once the holder is gone. A thread behind the waiting one on the same session
// (any call, a digest too) waits for that session outside the module's gate too.
//
// Not under the sanitizers: their allocator of this tool chain is not made safe for a fork while
// another thread allocates, and a child would hang in it whatever the module does. The release
// build's run of the e2e tests runs it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/pkcs11/ClientEnvironment.h"
#include "tests/pkcs11/DirectModule.h"
#include "tests/support/ForkBesideLockWaiters.h"
#include "tests/support/ForkUnderSanitizers.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

using pkcs11_direct::Bytes;
using pkcs11_direct::DirectModule;

constexpr const char* kSerial = "FORKP1101";
constexpr const char* kPin = "12345678";
// Far beyond a child's initialisation and signature once the holder is gone: a child that hangs
// ends by SIGALRM.
constexpr unsigned kChildSeconds = 30;
constexpr size_t kSignatureSize = 256;  // RSA-2048

enum ChildEnd { kSigned = 0, kNotOpened = 1, kNotSigned = 2 };

// A SHA-256 DigestInfo, as CKM_RSA_PKCS signs it.
const Bytes& digestInfo() {
  static const Bytes bytes = [] {
    const std::string prefix("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
    Bytes info(prefix.begin(), prefix.end());
    info.resize(info.size() + 32, 0x5A);
    return info;
  }();
  return bytes;
}

// What threads of the host do on one logged-in session while the lock is held.
struct WaitingCase {
  const char* name;
  std::function<std::vector<std::function<bool()>>(DirectModule&, CK_OBJECT_HANDLE)> calls;
};

const std::vector<WaitingCase>& waitingCases() {
  static const std::vector<WaitingCase> rows = {
      {"a thread signs",
       [](DirectModule& module, CK_OBJECT_HANDLE key) {
         return std::vector<std::function<bool()>>{
             [&module, key] { return module.sign(key, digestInfo()).size() == kSignatureSize; }};
       }},
      {"a thread signs, another asks for the same session behind it",
       [](DirectModule& module, CK_OBJECT_HANDLE key) {
         return std::vector<std::function<bool()>>{
             [&module, key] { return module.sign(key, digestInfo()).size() == kSignatureSize; },
             [&module] {
               CK_SESSION_INFO info{};
               return module.sessionInfo(info) == CKR_OK;
             }};
       }},
      // A digest reaches no token, but its session's lock is held by the signer's wait all the same.
      // It comes in after the signature's size query: before the fetch it finds the signature
      // still pending, after it the session free.
      {"a thread signs, another digests on the same session behind it",
       [](DirectModule& module, CK_OBJECT_HANDLE key) {
         return std::vector<std::function<bool()>>{
             [&module, key] { return module.sign(key, digestInfo()).size() == kSignatureSize; },
             [&module] {
               Bytes digest;
               const CK_RV rv = module.digest(CKM_SHA256, digestInfo(), digest);
               return rv == CKR_OK ? digest.size() == 32 : rv == CKR_OPERATION_ACTIVE;
             }};
       }},
  };
  return rows;
}

// A host of the module with an RSA token on the HID bus, and the module's key for it.
class ModuleFork : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_SKIP_FORK_BESIDE_THREADS_UNDER_SANITIZERS();
    tests::useOwnLockFolder();
    const std::vector<std::string> arguments = client_env::hidRsaTokenArguments(home_.path(), kSerial);
    emulator_ = std::make_unique<testbed::EmulatorProcess>(VELQOR_EMULATOR_PROGRAM, arguments);
    ASSERT_TRUE(emulator_->start());
    client_env::exportCoreEnvironment(home_.path(), registry_.path());
    const std::vector<testbed::EmulatorProcess::Credential> credentials = emulator_->credentialsOf(kSerial);
    ASSERT_EQ(credentials.size(), 1u);
    keyId_.assign(credentials.front().id.begin(), credentials.front().id.end());
  }

  tests::TempFolder home_, registry_;
  std::unique_ptr<testbed::EmulatorProcess> emulator_;
  Bytes keyId_;
};

// The child's own module: initialised afresh, a session of its own, one signature.
int signInChild(const Bytes& keyId) {
  DirectModule own(VELQOR_PKCS11_MODULE_PATH);
  if (!own.openSession(kSerial, kPin)) return kNotOpened;
  return own.sign(own.find(CKO_PRIVATE_KEY, keyId), digestInfo()).size() == kSignatureSize ? kSigned : kNotSigned;
}

TEST_F(ModuleFork, AForkDoesNotWaitForThreadsWaitingForTheTokenLock) {
  DirectModule module(VELQOR_PKCS11_MODULE_PATH);
  ASSERT_TRUE(module.openSession(kSerial, kPin));
  const CK_OBJECT_HANDLE key = module.find(CKO_PRIVATE_KEY, keyId_);
  ASSERT_NE(key, 0u);
  ASSERT_EQ(module.sign(key, digestInfo()).size(), kSignatureSize);
  for (const WaitingCase& row : waitingCases()) {
    SCOPED_TRACE(row.name);
    const tests::ForkBesideLockWaiters outcome = tests::forkBesideLockWaiters(
        row.calls(module, key), [this] { return signInChild(keyId_); }, kChildSeconds);
    ASSERT_TRUE(outcome.allWaited) << "the threads did not wait for the lock";
    EXPECT_FALSE(outcome.forkWaited) << "fork waited for a thread's wait for the lock";
    EXPECT_EQ(tests::exitCodeOf(outcome.childStatus), kSigned) << "1: not opened, 2: not signed";
    EXPECT_EQ(outcome.callsFailed, 0) << "the waiting threads' calls";
  }
}

}  // namespace
