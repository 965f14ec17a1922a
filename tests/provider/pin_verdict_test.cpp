// A failed PIN check through every PIN path of the providers: the prompt flows of the key storage
// and CryptoAPI halves, the "SmartCardPin" property and the CryptoAPI PIN parameter. Only the
// token's verdict shows a count, asks again or answers as a wrong PIN; a token that is gone, a
// failed exchange or a failure on this computer says what failed and ends the flow.
#include <gtest/gtest.h>

#include "platform/wintypes/ScardErrors.h"
#include "provider/PinFlows.h"
#include "tests/provider/CspFixture.h"
#include "tests/support/PasswordCheckResults.h"

namespace tests {
namespace {

constexpr SECURITY_STATUS kRemoved = static_cast<SECURITY_STATUS>(SCARD_W_REMOVED_CARD);
constexpr SECURITY_STATUS kCommunication = static_cast<SECURITY_STATUS>(SCARD_E_COMM_DATA_LOST);

struct Case {
  std::string name;
  int result;             // the core's answer to the first PIN
  int triesBefore;        // the token's count before the check
  SECURITY_STATUS flow;   // the prompt flow's status when the user gives up or the flow ends
  std::string message;    // what the prompt shows ("" for none)
  bool asksAgain;         // the dialog comes again
  SECURITY_STATUS given;  // the "SmartCardPin" property (the CryptoAPI parameter: see below)
};

// What every door of the providers answers for a result, the token holding 3 tries before.
Case caseOf(const tests::password_checks::Row& row) {
  using tests::password_checks::Reading;
  const std::string name = std::to_string(row.code);
  const char* notChecked = "Communication with the token failed, the PIN was not checked";
  switch (row.reading) {
    case Reading::Accepted: return {name, row.code, 3, ERROR_SUCCESS, "", false, ERROR_SUCCESS};
    case Reading::WrongPin:
      return {name, row.code, 3, NTE_FAIL, "Invalid user pin. Remaining attempts(2)", true, NTE_VALIDATION_FAILED};
    case Reading::Locked:
      return {name, row.code, 3, NTE_FAIL, "User pin locked, re-initialise device", false, NTE_VALIDATION_FAILED};
    case Reading::TokenGone:
      return {name, row.code, 3, NTE_DEVICE_NOT_FOUND, "Token not found, connect the token and try again", false,
              NTE_DEVICE_NOT_FOUND};
    case Reading::Unreachable:
      return {name, row.code, 3, kRemoved, "Token could not be reached, check that it is connected", false, kRemoved};
    case Reading::DeviceError: return {name, row.code, 3, kCommunication, notChecked, false, kCommunication};
    case Reading::ClockMismatch:
      return {name, row.code, 3, NTE_FAIL, "System time mismatch, Kindly login to Token Manager", true, NTE_FAIL};
    case Reading::HostSide: break;
  }
  return {name, row.code, 3, NTE_INTERNAL_ERROR, "The PIN could not be checked on this computer", false,
          NTE_INTERNAL_ERROR};
}

// Every result of the core's password check, and the card path's refusal of the last try.
const std::vector<Case>& allCases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> all = {{"card refusal, last try", fake::kCardPinRefused, 1, NTE_FAIL,
                              "User pin locked, re-initialise device", false, NTE_VALIDATION_FAILED}};
    for (const auto& row : tests::password_checks::everyResult()) all.push_back(caseOf(row));
    return all;
  }();
  return cases;
}

bool isVerdict(const Case& c) { return c.given == NTE_VALIDATION_FAILED; }
bool isAccepted(const Case& c) { return c.result == 0; }
std::vector<std::string> shown(const std::string& message) {
  return message.empty() ? std::vector<std::string>{} : std::vector<std::string>{message};
}

void script(const Case& c) {
  fake::core().validateResults = {c.result};
  fake::core().attemptsLeft = c.triesBefore;
}

// What the prompt showed and how often it asked since `mark`.
struct PromptMark {
  explicit PromptMark(const ScriptedPrompt& prompt) : prompt(prompt), shown(prompt.messages().size()), asked(prompt.asked()) {}
  std::vector<std::string> newMessages() const {
    std::vector<std::string> all = prompt.messages();
    return std::vector<std::string>(all.begin() + static_cast<long>(shown), all.end());
  }
  int newAsks() const { return prompt.asked() - asked; }
  const ScriptedPrompt& prompt;
  size_t shown;
  int asked;
};

TEST_F(KspFixture, APinCheckFailureIsNamedForWhatFailed) {
  NCRYPT_KEY_HANDLE key = openKey(kRsaId);
  for (const Case& c : allCases()) {
    SCOPED_TRACE(c.name);
    provider::pinStates().clearAll();
    script(c);
    fake::core().signCalls = 0;
    PromptMark mark(*prompt);
    (*prompt).answer({"0000"});  // then a cancel, should the dialog come again
    std::vector<BYTE> signature;
    EXPECT_EQ(sign(key, signature), c.flow);
    EXPECT_EQ(mark.newMessages(), shown(c.message));
    EXPECT_EQ(mark.newAsks(), c.asksAgain ? 2 : 1);
    EXPECT_EQ(fake::core().signCalls, isAccepted(c) ? 1 : 0);
    EXPECT_EQ(provider::pinStates().isPinValidated(kFakeSerial), isAccepted(c));
  }
}

TEST_F(KspFixture, APinGivenAsAPropertyIsRefusedOnlyByTheTokensVerdict) {
  for (const Case& c : allCases()) {
    SCOPED_TRACE(c.name);
    provider::pinStates().clearAll();
    provider::pinStates().storeValidatedPin(kFakeSerial, "1234");
    script(c);
    std::u16string pin = u"0000";
    EXPECT_EQ(table->SetProviderProperty(provider, u"SmartCardPin", reinterpret_cast<BYTE*>(pin.data()),
                                         static_cast<DWORD>((pin.size() + 1) * 2), 0),
              c.given);
    EXPECT_EQ(provider::pinStates().getCachedPin(kFakeSerial).text(), isAccepted(c) ? "0000" : "1234")
        << "a failure leaves the state alone";
  }
}

class CspPinVerdict : public CspFixture {};

TEST_F(CspPinVerdict, APinCheckFailureIsNamedForWhatFailed) {
  for (const Case& c : allCases()) {
    SCOPED_TRACE(c.name);
    provider::pinStates().clearAll();
    script(c);
    fake::core().signCalls = 0;
    PromptMark mark(*prompt);
    (*prompt).answer({"0000"});
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(provider::CPCreateHash(context, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(provider::CPHashData(context, hash, reinterpret_cast<const BYTE*>("data"), 4, 0));
    DWORD length = 1024;
    std::vector<BYTE> signature(length);
    if (isAccepted(c)) {
      EXPECT_TRUE(provider::CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length));
    } else {
      EXPECT_FAILS_WITH(provider::CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length),
                        c.flow);
    }
    std::string message = c.message;
    if (c.result == 48) message = "System time mismatch, Kidly login to Token Manager";
    EXPECT_EQ(mark.newMessages(), shown(message));
    EXPECT_EQ(mark.newAsks(), c.asksAgain ? 2 : 1);
    EXPECT_EQ(fake::core().signCalls, isAccepted(c) ? 1 : 0);
    EXPECT_TRUE(provider::CPDestroyHash(context, hash));
  }
}

TEST_F(CspPinVerdict, APinParameterIsRefusedOnlyByTheTokensVerdict) {
  for (const Case& c : allCases()) {
    SCOPED_TRACE(c.name);
    script(c);
    const BYTE* pin = reinterpret_cast<const BYTE*>("0000");
    if (isAccepted(c)) {
      EXPECT_TRUE(provider::CPSetProvParam(context, PP_SIGNATURE_PIN, pin, 0));
      continue;
    }
    const SECURITY_STATUS expected = isVerdict(c) ? NTE_KEYSET_ENTRY_BAD : c.given;
    EXPECT_FAILS_WITH(provider::CPSetProvParam(context, PP_SIGNATURE_PIN, pin, 0), expected);
  }
}

}  // namespace
}  // namespace tests
