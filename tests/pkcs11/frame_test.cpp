// Initialisation, finalisation, C_GetInfo, the function list and the functions not offered.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pkcs11/ExtraExports.h"
#include "tests/pkcs11/ModuleFixture.h"

namespace {

// Each test starts from a reset fake core. TearDown finalises whatever state the test left and
// ignores the result, which is CKR_CRYPTOKI_NOT_INITIALIZED when the test never initialised or
// already finalised. It then requires the fake core's count of live instances to be zero, so every
// instance the module created has been released.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_core::reset(); }
  void TearDown() override {
    C_Finalize(nullptr);
    EXPECT_EQ(fake_core::core().liveInstances, 0);
  }
};

// C_GetFunctionList must answer before C_Initialize, report version 2.20 and point at the module's
// own exported entry points.
TEST_F(FrameTest, FunctionListWorksBeforeInitialiseAndItsEntriesAfter) {
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
  EXPECT_EQ(list->version.major, 2);
  EXPECT_EQ(list->version.minor, 20);
  EXPECT_EQ(list->C_Initialize, &C_Initialize);
  EXPECT_EQ(list->C_WaitForSlotEvent, &C_WaitForSlotEvent);
  // Every slot of the table points somewhere.
  auto** first = reinterpret_cast<void**>(&list->C_Initialize);
  // The loop reads the struct as 68 consecutive pointers starting at C_Initialize, which is the
  // 2.20 layout ending at C_WaitForSlotEvent. A null entry is reported together with its index.
  for (int i = 0; i < 68; ++i) EXPECT_NE(first[i], nullptr) << i;
  // Initialising through the table counts as initialising the module, so TearDown's C_Finalize
  // balances it.
  EXPECT_EQ(list->C_Initialize(nullptr), CKR_OK);
  CK_INFO info;
  EXPECT_EQ(list->C_GetInfo(&info), CKR_OK);
  // A null out-pointer is refused even while the module is initialised.
  EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

// A repeated initialise or finalise is refused without changing state. After a finalise the module
// can be initialised again.
TEST_F(FrameTest, InitialiseTwiceFinaliseTwiceAndAgain) {
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
  // There are two creations, the first and the re-initialise. The refused second C_Initialize adds
  // none, and the first instance was released by C_Finalize, which leaves one live instance for
  // TearDown to release.
  EXPECT_EQ(fake_core::callsOf("velqor_createInstance"), 2);
  EXPECT_EQ(fake_core::core().liveInstances, 1);
}

// When instance creation fails, C_Initialize returns CKR_GENERAL_ERROR and leaves no half state.
// Later calls see an uninitialised module, and a retry succeeds once the core stops failing.
TEST_F(FrameTest, FailedInitialiseLeavesTheModuleUninitialised) {
  fake_core::core().failCreateInstance = true;
  EXPECT_EQ(C_Initialize(nullptr), CKR_GENERAL_ERROR);
  CK_INFO info;
  EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  fake_core::core().failCreateInstance = false;
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
}

TEST_F(FrameTest, InfoIsVersionTwoTwentyWithBlankPaddedTexts) {
  CK_INFO info;
  EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 20);
  EXPECT_EQ(info.libraryVersion.major, 3);
  EXPECT_EQ(info.libraryVersion.minor, 6);
  EXPECT_EQ(info.flags, 0u);
  // The CK_INFO texts are fixed 32-byte fields padded with blanks and not NUL-terminated. The
  // strings are therefore built with an explicit length of 32 and compared with their trailing
  // spaces.
  std::string manufacturer(reinterpret_cast<char*>(info.manufacturerID), 32);
  EXPECT_EQ(manufacturer, "Brelvane Scanworks              ");
  std::string description(reinterpret_cast<char*>(info.libraryDescription), 32);
  EXPECT_EQ(description, "Velqor PKCS11 Library           ");
}

// Every function the module does not offer must answer CKR_FUNCTION_NOT_SUPPORTED both before and
// after C_Initialize. The zero and null arguments show that no argument or initialisation check
// comes first.
TEST_F(FrameTest, FunctionsNotOfferedAnswerNotSupportedInitialisedOrNot) {
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
  for (bool initialised : {false, true}) {
    if (initialised) {
      ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    EXPECT_EQ(list->C_InitToken(0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_InitPIN(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_GetOperationState(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_SetOperationState(0, nullptr, 0, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_CopyObject(0, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_EncryptUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_EncryptFinal(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_DecryptUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_DecryptFinal(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_DigestKey(0, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_SignRecoverInit(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_SignRecover(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_VerifyRecoverInit(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_VerifyRecover(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_DigestEncryptUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_DecryptDigestUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_SignEncryptUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_DecryptVerifyUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_GenerateKey(0, nullptr, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_WrapKey(0, nullptr, 0, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_UnwrapKey(0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_DeriveKey(0, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_SeedRandom(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_GetFunctionStatus(0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_CancelFunction(0), CKR_FUNCTION_NOT_SUPPORTED);
    // These three are outside the standard function list, so they are called directly through
    // their namespace.
    EXPECT_EQ(velqor_pkcs11_extras::C_EjectToken(0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(velqor_pkcs11_extras::C_GetUnmanagedStructSizeList(nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(velqor_pkcs11_extras::C_InteractiveLogin(0), CKR_FUNCTION_NOT_SUPPORTED);
  }
}

// A child forked from a logged-in parent must see the module as uninitialised. It then initialises
// it afresh, logs in again, signs and finalises. The parent's session and login must be unaffected
// by anything the child does.
TEST_F(FrameTest, ForkChildStartsUninitialisedSignsAndFinalises) {
  fake_core::Token& token = fake_core::addToken("FORK0001");
  fake_core::addKeyPair(token, tests::KeyKind::EcP256, 1, 1);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_ULONG count = 4;
  CK_SLOT_ID slots[4];
  ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  CK_SESSION_HANDLE parentSession = 0;
  ASSERT_EQ(C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &parentSession), CKR_OK);
  CK_UTF8CHAR pin[] = "12345678";
  ASSERT_EQ(C_Login(parentSession, CKU_USER, pin, 8), CKR_OK);

  // The child leaves only through _exit, so gtest's handlers and static destructors never run in
  // it. Its exit code is the only result it reports.
  pid_t child = ::fork();
  if (child == 0) {
    // Exit codes say which step failed.
    CK_SESSION_INFO info;
    // The handle inherited from the parent must not resolve in the child. The module has to answer
    // as if it were never initialised.
    if (C_GetSessionInfo(parentSession, &info) != CKR_CRYPTOKI_NOT_INITIALIZED) ::_exit(2);
    if (C_Initialize(nullptr) != CKR_OK) ::_exit(3);
    CK_ULONG n = 4;
    CK_SLOT_ID ids[4];
    // The fake core holds exactly one token, so the child must find exactly one slot with a token
    // present.
    if (C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n != 1) ::_exit(4);
    CK_SESSION_HANDLE session = 0;
    if (C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) ::_exit(5);
    C_GetSessionInfo(session, &info);
    if (info.state != CKS_RW_PUBLIC_SESSION) ::_exit(6);  // the parent's PIN is forgotten
    if (C_Login(session, CKU_USER, pin, 8) != CKR_OK) ::_exit(7);
    CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
    if (C_SignInit(session, &mechanism, pkcs11_test::privateKeyHandle(1)) != CKR_OK) ::_exit(8);
    CK_BYTE data[] = "forked";
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    // The data length is 6, without the literal's terminating NUL. A CKM_ECDSA_SHA256 signature on
    // a P-256 key is r and s of 32 bytes each, so 64 bytes.
    if (C_Sign(session, data, 6, signature, &length) != CKR_OK || length != 64) ::_exit(9);
    if (C_Finalize(nullptr) != CKR_OK) ::_exit(10);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED is false if the child died by a signal, and then its exit status would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  CK_SESSION_INFO info;
  // The parent's session is still logged in after the child finalised, so the child's C_Finalize
  // did not reach the parent's state.
  ASSERT_EQ(C_GetSessionInfo(parentSession, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

}  // namespace
