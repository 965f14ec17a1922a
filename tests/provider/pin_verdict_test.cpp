// A failed PIN check through every PIN path of the providers: the prompt flows of the key storage
// and CryptoAPI halves, the "SmartCardPin" property and the CryptoAPI PIN parameter. Only the
// token's verdict shows a count, asks again or answers as a wrong PIN; a token that is gone, a
// failed exchange or a failure on this computer says what failed and ends the flow.
#include <gtest/gtest.h>

#include "platform/wintypes/ScardErrors.h"
#include "provider/PinFlows.h"
#include "tests/provider/CspFixture.h"

namespace tests {
namespace {

constexpr SECURITY_STATUS kRemoved = static_cast<SECURITY_STATUS>(SCARD_W_REMOVED_CARD);
constexpr SECURITY_STATUS kCommunication = static_cast<SECURITY_STATUS>(SCARD_E_COMM_DATA_LOST);

struct Case {
  const char* name;
  int result;             // the core's answer to the first PIN
  int triesBefore;        // the token's count before the check
  SECURITY_STATUS flow;   // the prompt flow's status when the user gives up or the flow ends
  const char* message;    // what the prompt shows
  bool asksAgain;         // the dialog comes again
  SECURITY_STATUS given;  // the "SmartCardPin" property (the CryptoAPI parameter: see below)
};

const Case kCases[] = {
    {"card refusal", fake::kCardPinRefused, 3, NTE_FAIL, "Invalid user pin. Remaining attempts(2)", true,
     NTE_VALIDATION_FAILED},
    {"card refusal, last try", fake::kCardPinRefused, 1, NTE_FAIL, "User pin locked, re-initialise device", false,
     NTE_VALIDATION_FAILED},
    {"USB token refusal", fake::kUsbPinRefused, 4, NTE_FAIL, "Invalid user pin. Remaining attempts(3)", true,
     NTE_VALIDATION_FAILED},
    {"USB token locked", fake::kUsbPinLocked, 1, NTE_FAIL, "User pin locked, re-initialise device", false,
     NTE_VALIDATION_FAILED},
    {"token not found", -1, 3, NTE_DEVICE_NOT_FOUND, "Token not found, connect the token and try again", false,
     NTE_DEVICE_NOT_FOUND},
    {"card removed, no reconnect", -101, 3, kRemoved, "Token could not be reached, check that it is connected",
     false, kRemoved},
    {"claim missing", fake::kClaimMissing, 3, kCommunication,
     "Communication with the token failed, the PIN was not checked", false, kCommunication},
    {"no answer", -700, 3, kCommunication, "Communication with the token failed, the PIN was not checked", false,
     kCommunication},
    {"request not decrypted", 69, 3, kCommunication, "Communication with the token failed, the PIN was not checked",
     false, kCommunication},
    {"session key agreement", 24, 3, NTE_INTERNAL_ERROR, "The PIN could not be checked on this computer", false,
     NTE_INTERNAL_ERROR},
    {"time mismatch", 48, 3, NTE_FAIL, "System time mismatch, Kindly login to Token Manager", true, NTE_FAIL},
};

bool isVerdict(const Case& c) { return c.given == NTE_VALIDATION_FAILED; }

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
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    provider::pinStates().clearAll();
    script(c);
    PromptMark mark(*prompt);
    (*prompt).answer({"0000"});  // then a cancel, should the dialog come again
    NCRYPT_KEY_HANDLE key = openKey(kRsaId);
    std::vector<BYTE> signature;
    EXPECT_EQ(sign(key, signature), c.flow);
    EXPECT_EQ(mark.newMessages(), std::vector<std::string>{c.message});
    EXPECT_EQ(mark.newAsks(), c.asksAgain ? 2 : 1);
    EXPECT_EQ(fake::core().signCalls, 0);
    EXPECT_FALSE(provider::pinStates().isPinValidated(kFakeSerial));
  }
}

TEST_F(KspFixture, APinGivenAsAPropertyIsRefusedOnlyByTheTokensVerdict) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    provider::pinStates().clearAll();
    provider::pinStates().storeValidatedPin(kFakeSerial, "1234");
    script(c);
    std::u16string pin = u"0000";
    EXPECT_EQ(table->SetProviderProperty(provider, u"SmartCardPin", reinterpret_cast<BYTE*>(pin.data()),
                                         static_cast<DWORD>((pin.size() + 1) * 2), 0),
              c.given);
    EXPECT_EQ(provider::pinStates().getCachedPin(kFakeSerial).text(), "1234") << "the state is left alone";
  }
}

class CspPinVerdict : public CspFixture {};

TEST_F(CspPinVerdict, APinCheckFailureIsNamedForWhatFailed) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    provider::pinStates().clearAll();
    script(c);
    PromptMark mark(*prompt);
    (*prompt).answer({"0000"});
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(provider::CPCreateHash(context, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(provider::CPHashData(context, hash, reinterpret_cast<const BYTE*>("data"), 4, 0));
    DWORD length = 1024;
    std::vector<BYTE> signature(length);
    EXPECT_FAILS_WITH(provider::CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length),
                      c.flow);
    std::string message = c.message;
    if (c.result == 48) message = "System time mismatch, Kidly login to Token Manager";
    EXPECT_EQ(mark.newMessages(), std::vector<std::string>{message});
    EXPECT_EQ(mark.newAsks(), c.asksAgain ? 2 : 1);
    EXPECT_EQ(fake::core().signCalls, 0);
    EXPECT_TRUE(provider::CPDestroyHash(context, hash));
  }
}

TEST_F(CspPinVerdict, APinParameterIsRefusedOnlyByTheTokensVerdict) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    script(c);
    const SECURITY_STATUS expected = isVerdict(c) ? NTE_KEYSET_ENTRY_BAD : c.given;
    EXPECT_FAILS_WITH(provider::CPSetProvParam(context, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("0000"), 0),
                      expected);
  }
}

}  // namespace
}  // namespace tests
