// Session handles and states, per-token login, logout and PIN change.
#include "pkcs11/ModuleState.h"
#include "tests/pkcs11/ModuleFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PasswordCheckResults.h"

namespace {

using namespace pkcs11_test;

class SessionsTest : public ModuleTest {
 protected:
  void addTokens() override {
    fake_core::addToken("TOKEN-A");
    fake_core::addToken("TOKEN-B");
  }
  int tokenCalls() { return fake_core::core().tokenCalls; }
};

TEST_F(SessionsTest, HandlesGrowFromTheLargestAndRestartWhenNoneIsOpen) {
  EXPECT_EQ(open(), 0x60000001u);
  EXPECT_EQ(open(), 0x60000002u);
  EXPECT_EQ(open(), 0x60000003u);
  EXPECT_EQ(C_CloseSession(0x60000003), CKR_OK);
  EXPECT_EQ(open(), 0x60000003u);
  EXPECT_EQ(C_CloseAllSessions(0x50000001), CKR_OK);
  EXPECT_EQ(open(), 0x60000001u);
  EXPECT_EQ(C_CloseSession(0x60000001), CKR_OK);
  EXPECT_EQ(C_CloseSession(0x60000001), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SessionsTest, OpenChecks) {
  CK_SESSION_HANDLE session;
  EXPECT_EQ(C_OpenSession(0x50000001, CKF_RW_SESSION, nullptr, nullptr, &session), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(C_OpenSession(0x50000009, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_OpenSession(0x50000001, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  CK_SESSION_HANDLE ro = open(0x50000001, false);
  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(ro, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
  EXPECT_EQ(info.slotID, 0x50000001u);
}

TEST_F(SessionsTest, LoginBelongsToOneToken) {
  CK_SESSION_HANDLE a1 = open(0x50000001), a2 = open(0x50000001, false), b = open(0x50000002);
  ASSERT_EQ(login(a1), CKR_OK);
  EXPECT_EQ(stateOf(a1), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(stateOf(a2), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(stateOf(b), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(login(a2), CKR_USER_ALREADY_LOGGED_IN);
  // Sessions opened later: logged in only on the logged-in token.
  EXPECT_EQ(stateOf(open(0x50000001)), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(stateOf(open(0x50000002)), CKS_RW_PUBLIC_SESSION);
  // B needs its own check on its token.
  const int before = tokenCalls();
  ASSERT_EQ(login(b), CKR_OK);
  EXPECT_EQ(tokenCalls(), before + 1);
  ASSERT_EQ(C_Logout(b), CKR_OK);
  EXPECT_EQ(stateOf(b), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(p11::pinOf("TOKEN-B"), "");
  EXPECT_EQ(p11::pinOf("TOKEN-A"), "12345678");
  EXPECT_EQ(stateOf(a1), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(C_Logout(b), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SessionsTest, LoginKeptAfterTheLastSessionCloses) {
  CK_SESSION_HANDLE a = open();
  ASSERT_EQ(login(a), CKR_OK);
  ASSERT_EQ(C_CloseSession(a), CKR_OK);
  EXPECT_EQ(stateOf(open()), CKS_RW_USER_FUNCTIONS);
}

TEST_F(SessionsTest, PinsRefusedWithoutReachingTheToken) {
  CK_SESSION_HANDLE a = open();
  struct Case {
    std::string pin;
    CK_RV expected;
  } cases[] = {
      {"123", CKR_PIN_LEN_RANGE},
      {std::string(64, '1'), CKR_PIN_LEN_RANGE},
      {std::string("1234\0" "5678", 9), CKR_PIN_INCORRECT},
  };
  for (const Case& c : cases) EXPECT_EQ(login(a, c.pin), c.expected) << c.pin.size();
  EXPECT_EQ(C_Login(a, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("12345678")), 8),
            CKR_USER_TYPE_INVALID);
  EXPECT_EQ(C_Login(a, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("12345678")), 8),
            CKR_USER_TYPE_INVALID);
  EXPECT_EQ(C_Login(a, CKU_USER, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(tokenCalls(), 0);
}

// Only the token's verdict on the password reads as a wrong PIN; what else fails says where it
// failed, and the log says the password was not judged.
TEST_F(SessionsTest, TokenAnswersToLogin) {
  CK_SESSION_HANDLE a = open();
  constexpr int kByTheFake = -1000;  // the fake refuses the wrong PIN itself
  constexpr int kUsbTokenRefusal = 63;  // a USB token's own answer to a wrong password
  struct Case {
    int forced;       // the core's result, or kByTheFake
    int refusal;      // the code of the fake's own refusal
    int triesBefore;  // what the token has left before the attempt
    CK_RV expected;
    const char* logged;  // "" for the retry-count line of a verdict
  } cases[] = {
      {kByTheFake, -202, 3, CKR_PIN_INCORRECT, ""},             // card path, 2 left afterwards
      {kByTheFake, -202, 1, CKR_PIN_LOCKED, ""},                // card path, 0 left afterwards
      {kByTheFake, kUsbTokenRefusal, 3, CKR_PIN_INCORRECT, ""}, // USB token
      {kByTheFake, kUsbTokenRefusal + 1, 1, CKR_PIN_LOCKED, ""},
      {48, 0, 3, CKR_FUNCTION_FAILED, "on this computer"},      // clocks differ
      {23, 0, 3, CKR_FUNCTION_FAILED, "on this computer"},      // the session key pair not made
      {24, 0, 3, CKR_FUNCTION_FAILED, "on this computer"},      // key agreement failed
      {-700, 0, 3, CKR_DEVICE_ERROR, "in the token or its connection"},  // no answer
      {-701, 0, 3, CKR_DEVICE_ERROR, "in the token or its connection"},  // the token reported a failure
      {-201, 0, 3, CKR_DEVICE_ERROR, "in the token or its connection"},  // card not ready
      {-1, 0, 3, CKR_DEVICE_ERROR, "in the token or its connection"},    // token gone
      {69, 0, 3, CKR_DEVICE_ERROR, "in the token or its connection"},    // request not decrypted
      {256, 0, 3, CKR_DEVICE_ERROR, "in the token or its connection"},   // resend asked twice
      {49, 0, 3, CKR_DEVICE_ERROR, "in the token or its connection"},    // single sign-on expired
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.forced) + "/" + std::to_string(c.refusal));
    tests::LogCapture log;
    fake_core::core().failWith.clear();
    if (c.forced != kByTheFake) fake_core::core().failWith["velqor_validatePassword"] = c.forced;
    fake_core::Token* token = fake_core::findToken("TOKEN-A");
    token->triesLeft = c.triesBefore;
    token->passwordRefusal = c.refusal;
    EXPECT_EQ(login(a, "wrong-pin"), c.expected);
    EXPECT_EQ(stateOf(a), CKS_RW_PUBLIC_SESSION);
    // Only a verdict spends a try.
    EXPECT_EQ(token->triesLeft, c.forced == kByTheFake ? c.triesBefore - 1 : c.triesBefore);
    const std::string line = *c.logged == 0 ? std::string("Token password validation failed, retry count : ")
                                            : "Token password validation failed " + std::string(c.logged) +
                                                  ", the password was not judged : " + std::to_string(c.forced);
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
  }
}

// Every result of the core's password check, at C_Login: only the token's refusal codes are a wrong
// or a locked PIN; every other code is a device error or a failure on this computer.
TEST_F(SessionsTest, OnlyTheTokensRefusalCodesAreAWrongPin) {
  using tests::password_checks::Reading;
  CK_SESSION_HANDLE a = open();
  fake_core::Token* token = fake_core::findToken("TOKEN-A");
  auto expected = [](Reading reading) {
    switch (reading) {
      case Reading::Accepted: return CKR_OK;
      case Reading::WrongPin: return CKR_PIN_INCORRECT;
      case Reading::Locked: return CKR_PIN_LOCKED;
      case Reading::TokenGone:
      case Reading::Unreachable:
      case Reading::DeviceError: return CKR_DEVICE_ERROR;
      case Reading::ClockMismatch:
      case Reading::HostSide: break;
    }
    return CKR_FUNCTION_FAILED;
  };
  for (const auto& row : tests::password_checks::everyResult()) {
    SCOPED_TRACE(row.code);
    token->triesLeft = 3;
    fake_core::core().failWith["velqor_validatePassword"] = row.code;
    EXPECT_EQ(login(a, "any-pin"), expected(row.reading));
    if (row.reading == Reading::Accepted) {
      EXPECT_EQ(C_Logout(a), CKR_OK);
    } else {
      EXPECT_EQ(stateOf(a), CKS_RW_PUBLIC_SESSION);
    }
  }
}

TEST_F(SessionsTest, SetPinChangesTheCachedPinOfThatTokenOnly) {
  CK_SESSION_HANDLE a = open(), ro = open(0x50000001, false);
  auto pin = [](const char* text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text)); };
  EXPECT_EQ(C_SetPIN(ro, pin("12345678"), 8, pin("87654321"), 8), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(C_SetPIN(a, pin("12345678"), 8, pin("876"), 3), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(C_SetPIN(a, pin("12345678"), 8, pin("8765\0" "432"), 8), CKR_PIN_INVALID);
  EXPECT_EQ(C_SetPIN(a, pin("wrongpin"), 8, pin("87654321"), 8), CKR_FUNCTION_FAILED);
  // Not logged in: the change does not log anybody in.
  ASSERT_EQ(C_SetPIN(a, pin("12345678"), 8, pin("87654321"), 8), CKR_OK);
  EXPECT_EQ(stateOf(a), CKS_RW_PUBLIC_SESSION);
  ASSERT_EQ(login(a, "87654321"), CKR_OK);
  ASSERT_EQ(C_SetPIN(a, pin("87654321"), 8, pin("11112222"), 8), CKR_OK);
  EXPECT_EQ(p11::pinOf("TOKEN-A"), "11112222");
  EXPECT_EQ(p11::pinOf("TOKEN-B"), "");
}

TEST_F(SessionsTest, CloseAllSessionsLeavesTheOtherSlot) {
  CK_SESSION_HANDLE a = open(0x50000001), b = open(0x50000002);
  ASSERT_EQ(C_CloseAllSessions(0x50000001), CKR_OK);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(a, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetSessionInfo(b, &info), CKR_OK);
  EXPECT_EQ(C_CloseAllSessions(0x50000007), CKR_SLOT_ID_INVALID);
}

}  // namespace
