// The PIN flows with the scripted prompt and the fake core: what the user sees, how often the
// token is asked, and what is recorded.
#include "provider/PinFlows.h"
#include "tests/provider/KspFixture.h"

namespace tests {
namespace {

using provider::PinOutcome;

// The fake refuses "0000" and the prompt shows the count of attempts left, then asks again. The
// second answer "1234" is accepted, so the one sign call reaches the token with that PIN. One
// caption goes with the one message.
TEST_F(KspFixture, WrongPinShowsTheCountAndPromptsAgain) {
  prompt->answer({"0000", "1234"});
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  std::vector<BYTE> signature;
  EXPECT_EQ(sign(key, signature), 0);
  EXPECT_EQ(prompt->messages(), std::vector<std::string>{"Invalid user pin. Remaining attempts(2)"});
  EXPECT_EQ(prompt->captions(), std::vector<std::string>{"Velqor"});
  EXPECT_EQ(prompt->asked(), 2);
  EXPECT_EQ(fake::core().signCalls, 1);
  EXPECT_EQ(fake::core().pinsSeen.back(), "1234");
}

// With one attempt left, the wrong PIN uses it up. The locked text replaces the count and the flow
// ends with NTE_FAIL without a second dialog. No sign call reaches the token and no PIN is
// recorded for the serial.
TEST_F(KspFixture, NoAttemptsLeftMeansLocked) {
  fake::core().attemptsLeft = 1;
  prompt->answer({"0000", "1234"});
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  std::vector<BYTE> signature;
  EXPECT_EQ(sign(key, signature), NTE_FAIL);
  EXPECT_EQ(prompt->messages(), std::vector<std::string>{"User pin locked, re-initialise device"});
  EXPECT_EQ(prompt->asked(), 1) << "the dialog is not shown again";
  EXPECT_EQ(fake::core().signCalls, 0);
  EXPECT_FALSE(provider::pinStates().isPinValidated(kFakeSerial));
}

// ensureKspPin is called directly with a scripted validate result of 48. Tries remain, so the
// dialog comes again, and the cancel after the one scripted answer ends the flow as Failed.
// pinFailureMessage is checked on its own for the CryptoApi caller, whose text differs from the
// one the prompt shows.
TEST_F(KspFixture, TimeMismatchGivesTheTimeText) {
  fake::core().validateResults = {48};
  prompt->answer({"1234"});  // then a cancel
  EXPECT_EQ(provider::ensureKspPin(kFakeSerial, nullptr, false), PinOutcome::Failed);
  EXPECT_EQ(prompt->messages(), std::vector<std::string>{"System time mismatch, Kindly login to Token Manager"});
  EXPECT_EQ(prompt->asked(), 2) << "attempts were left, so the dialog came again";
  EXPECT_EQ(provider::pinFailureMessage(48, 3, provider::PinCaller::CryptoApi),
            "System time mismatch, Kidly login to Token Manager");
}

// Two 49 results from sign: the first makes the flow validate again through a second prompt and
// retry the sign once. The second is passed up as NTE_INTERNAL_ERROR, so the third scripted answer
// is never asked for.
TEST_F(KspFixture, SingleSignOnExpiredGivesOneRepromptAndOneRetry) {
  fake::core().signResults = {49, 49};
  prompt->answer({"1234", "1234", "1234"});
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  std::vector<BYTE> signature;
  EXPECT_EQ(sign(key, signature), NTE_INTERNAL_ERROR) << "the second 49 is not retried";
  EXPECT_EQ(prompt->asked(), 2);
  EXPECT_EQ(fake::core().signCalls, 2);
  EXPECT_EQ(fake::core().validateCalls, 2);
}

// One 49 and then success: the reprompt and the single retry give the full 256-byte signature,
// with two dialogs and two sign calls.
TEST_F(KspFixture, SingleSignOnExpiredThenSigned) {
  fake::core().signResults = {49};
  prompt->answer({"1234", "1234"});
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  std::vector<BYTE> signature;
  EXPECT_EQ(sign(key, signature), 0);
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_EQ(prompt->asked(), 2);
  EXPECT_EQ(fake::core().signCalls, 2);
}

// With single sign-on set for the serial, the flow neither prompts nor validates. It records the
// serial as validated with an empty PIN and signs with that empty PIN.
TEST_F(KspFixture, SingleSignOnShowsNoPrompt) {
  fake::core().singleSignOn[kFakeSerial] = true;
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  std::vector<BYTE> signature;
  EXPECT_EQ(sign(key, signature), 0);
  EXPECT_EQ(prompt->asked(), 0);
  EXPECT_EQ(fake::core().validateCalls, 0);
  EXPECT_TRUE(provider::pinStates().isPinValidated(kFakeSerial));
  EXPECT_EQ(fake::core().pinsSeen.back(), "");
  int infoCalls = fake::core().tokenInfoCalls;
  // A second sign reads token info again, so the empty record does not count as a cached PIN.
  EXPECT_EQ(sign(key, signature), 0);
  EXPECT_GT(fake::core().tokenInfoCalls, infoCalls) << "an empty recorded PIN runs the single sign-on test again";
}

// The silent flag makes both sign and PromptUser return NTE_SILENT_CONTEXT before any dialog or
// token call.
TEST_F(KspFixture, SilentShowsNothing) {
  prompt->answer({"1234"});
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  std::vector<BYTE> signature;
  EXPECT_EQ(sign(key, signature, NCRYPT_PAD_PKCS1_FLAG | NCRYPT_SILENT_FLAG), NTE_SILENT_CONTEXT);
  EXPECT_EQ(table->PromptUser(provider, key, nullptr, NCRYPT_SILENT_FLAG), NTE_SILENT_CONTEXT);
  EXPECT_EQ(prompt->asked(), 0);
  EXPECT_EQ(fake::core().signCalls, 0);
  // With a recorded PIN a silent call signs, and a 49 then needs a prompt: refused too.
  ASSERT_EQ(table->PromptUser(provider, key, nullptr, 0), 0);
  fake::core().signResults = {49};
  EXPECT_EQ(sign(key, signature, NCRYPT_PAD_PKCS1_FLAG | NCRYPT_SILENT_FLAG), NTE_SILENT_CONTEXT);
  // The count stays at the single dialog of the non-silent PromptUser, and the reprompt that the
  // 49 would need shows no text.
  EXPECT_EQ(prompt->asked(), 1);
  EXPECT_TRUE(prompt->messages().empty());
}

// With a second token, a key of that token takes its PIN there: given on the key, or asked for by
// a prompt for the key. The provider's own token is never asked.
TEST_F(KspFixture, APinForAKeyOfASecondTokenGoesToThatToken) {
  const std::string second = "FAKE0002";
  constexpr uint8_t kSecondId = 0x44;
  {
    fake::FakeCore& c = fake::core();
    // The fake's token list and key pairs are changed under its mutex.
    std::lock_guard<std::mutex> hold(c.mutex);
    c.tokens.push_back(second);
    c.keyPairs[second] = {fake::makeKeyPair(kSecondId, 2, 3, "second")};
  }
  NCRYPT_KEY_HANDLE key = openKey(kSecondId);
  std::u16string wrong = u"0000";
  // Ten bytes: the four UTF-16 units of "0000" and the terminating zero, two bytes each. This
  // refused PIN is the first validation at the second serial.
  EXPECT_EQ(table->SetKeyProperty(provider, key, u"SmartCardPin", reinterpret_cast<BYTE*>(wrong.data()),
                                  static_cast<DWORD>((wrong.size() + 1) * 2), 0),
            NTE_VALIDATION_FAILED);
  prompt->answer({"1234"});
  EXPECT_EQ(table->PromptUser(provider, key, nullptr, 0), 0);
  EXPECT_EQ(prompt->asked(), 1);
  // Two validations, of the refused property PIN and of the prompted one, both at the second
  // serial; the provider's own serial is never validated.
  EXPECT_EQ(fake::core().validatedSerials, (std::vector<std::string>{second, second}));
  EXPECT_TRUE(provider::pinStates().isPinValidated(second));
  EXPECT_FALSE(provider::pinStates().isPinValidated(kFakeSerial));
  std::vector<BYTE> signature;
  // The PIN recorded for the second serial lets a silent sign go through with no dialog.
  EXPECT_EQ(sign(key, signature, NCRYPT_PAD_PKCS1_FLAG | NCRYPT_SILENT_FLAG), 0);
  EXPECT_EQ(fake::core().pinsSeen.back(), "1234");
  // A handle that was never opened is refused before any dialog, so the count of asks stays at
  // one.
  EXPECT_EQ(table->PromptUser(provider, key + 1000, nullptr, 0), NTE_INVALID_HANDLE);
  EXPECT_EQ(prompt->asked(), 1);
}

// A non-empty recorded PIN is used as it is. Neither the prompt, nor the token's validate, nor the
// token-info check that an empty record triggers is reached.
TEST_F(KspFixture, RecordedPinAsksNothing) {
  provider::pinStates().storeValidatedPin(kFakeSerial, "1234");
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  std::vector<BYTE> signature;
  EXPECT_EQ(sign(key, signature), 0);
  EXPECT_EQ(prompt->asked(), 0);
  EXPECT_EQ(fake::core().validateCalls, 0);
  EXPECT_EQ(fake::core().tokenInfoCalls, 0);
}

// No answer is scripted, so the dialog is cancelled at once. The flow fails with NTE_FAIL and logs
// the cancel without a sign call.
TEST_F(KspFixture, CancelFailsAndReachesNoToken) {
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  std::vector<BYTE> signature;
  EXPECT_EQ(sign(key, signature), NTE_FAIL);
  EXPECT_EQ(fake::core().signCalls, 0);
  EXPECT_TRUE(log.contains("KSP: User cancelled password dialog"));
}

TEST_F(KspFixture, PinGivenAsAPropertyIsUtf16UpToItsZero) {
  const struct {
    std::u16string pin;
    DWORD extraUnits;
    SECURITY_STATUS status;
  } cases[] = {{u"0000", 1, NTE_VALIDATION_FAILED},
               {u"1234", 1, 0},
               {std::u16string(64, u'7'), 1, NTE_INVALID_PARAMETER}};
  for (const auto& c : cases) {
    // The PIN is followed by its zero unit and "tail", and the whole byte length is passed, so the
    // provider must stop at the first zero. For "1234" that is 4 + 1 + 4 = 9 units, or 18 bytes,
    // and the token sees only "1234".
    std::u16string buffer = c.pin + std::u16string(c.extraUnits, u'\0') + u"tail";
    DWORD size = static_cast<DWORD>(buffer.size() * 2);
    EXPECT_EQ(table->SetProviderProperty(provider, u"SmartCardPin",
                                         reinterpret_cast<BYTE*>(const_cast<char16_t*>(buffer.data())), size, 0),
              c.status);
  }
  // Only the first two PINs reach the token; the 64-unit PIN is refused before any check.
  EXPECT_EQ(fake::core().pinsSeen, (std::vector<std::string>{"0000", "1234"}));
  EXPECT_TRUE(provider::pinStates().isPinValidated(kFakeSerial));
  // A null buffer of zero bytes is refused as an invalid parameter.
  EXPECT_EQ(table->SetProviderProperty(provider, u"SmartCardPin", nullptr, 0, 0), NTE_INVALID_PARAMETER);
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  std::vector<BYTE> signature;
  EXPECT_EQ(sign(key, signature), 0);
  EXPECT_EQ(prompt->asked(), 0) << "the property's PIN serves the signature";
}

// A recorded "1234" survives a property PIN that the token refuses. The serial stays validated
// with the same cached text, and the property path shows nothing on the prompt.
TEST_F(KspFixture, ARefusedPropertyPinLeavesTheStateAlone) {
  provider::pinStates().storeValidatedPin(kFakeSerial, "1234");
  std::u16string wrong = u"9999";
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  // The 10 bytes cover "9999" and its terminating zero.
  EXPECT_EQ(table->SetKeyProperty(provider, key, u"SmartCardPin",
                                  reinterpret_cast<BYTE*>(const_cast<char16_t*>(wrong.c_str())), 10, 0),
            NTE_VALIDATION_FAILED);
  EXPECT_TRUE(provider::pinStates().isPinValidated(kFakeSerial));
  EXPECT_EQ(provider::pinStates().getCachedPin(kFakeSerial).text(), "1234");
  EXPECT_TRUE(prompt->messages().empty());
}

// Reading, checking or clearing an unknown serial creates no record. Clearing the cached PIN of a
// known serial drops its validated state but keeps its initialised flag.
TEST(PinStates, AnUnknownSerialReadsEmptyAndIsNotCreated) {
  provider::PinStates states;
  EXPECT_FALSE(states.isPinValidated("NEVER"));
  EXPECT_TRUE(states.getCachedPin("NEVER").empty());
  EXPECT_FALSE(states.isTokenInitialised("NEVER"));
  states.clearCachedPin("NEVER");
  EXPECT_FALSE(states.hasRecord("NEVER"));
  states.setTokenInitialised("A");
  states.storeValidatedPin("A", "1234");
  states.clearCachedPin("A");
  EXPECT_FALSE(states.isPinValidated("A"));
  EXPECT_TRUE(states.isTokenInitialised("A"));
}

// A short PIN lives in the string's own short-string buffer, which a move copies and leaves behind.
TEST(PinText, AMovedPinLeavesNoCharacterInTheTextItLeft) {
  provider::PinText first(std::string("482913"));
  provider::PinText second(std::move(first));
  const std::string& left = first.text();
  EXPECT_TRUE(left.empty());
  // Each byte up to the capacity is checked, not just up to the size, because an empty string
  // could still hold the old digits past its terminator.
  for (size_t i = 0; i < left.capacity(); ++i) EXPECT_EQ(left.data()[i], '\0') << i;
  EXPECT_EQ(second.text(), "482913");
}

}  // namespace
}  // namespace tests
