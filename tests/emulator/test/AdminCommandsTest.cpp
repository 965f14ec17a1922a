// Passwords, administration, data block 0, AES keys and random numbers through the
// token's commands, with the state they leave behind.
#include <gtest/gtest.h>

#include "tests/emulator/test/CommandClient.h"

namespace velqor::emulator {
namespace {

using testing::Bytes;
using testing::CommandClient;
using testing::Reply;

class AdminCommands : public ::testing::Test {
 protected:
  // Every test uses a token from makeProfile(33, "1.4.6", 1) with a password retry limit of 3.
  AdminCommands() : token_(makeProfile(33, "1.4.6", 1), limitOf(3)), client_(token_) {}
  // SetUp requires a successful challenge before any test sends its commands.
  void SetUp() override { ASSERT_EQ(client_.challenge(), 0); }
  static EmulatorOptions limitOf(int retries) {
    EmulatorOptions options;
    options.passwordRetryLimit = retries;
    return options;
  }
  // Sends command 12, "scan", with the given password, which the tests use to check whether the
  // user password is accepted.
  Reply scan(const std::string& password, int32_t flag = 1) {
    ClaimList p{Claim::int32(41, 12), Claim::int32(140, flag)};
    return client_.payloadCommand("scan", 12, testing::withPassword(p, password));
  }
  // Dereferences the header without a check, so the tag must be present in the device information.
  uint32_t infoNumber(uint16_t tag) { return client_.deviceInfo().header(tag)->number; }

  TokenEmulator token_;
  CommandClient client_;
};

// With a limit of 3, one wrong password leaves 2 retries, and device-info tag 57 shows the same
// count. The right password "12345678" restores 3. After the change, three wrong scans lock the
// password, so even the new one is refused, and tag 57 reads 0.
TEST_F(AdminCommands, ChangeUserPasswordCountsRetriesAndLocks) {
  EXPECT_EQ(client_.changeUserPassword("wrong", "new-pass").code, codes::kWrongPassword);
  EXPECT_EQ(token_.userRetriesLeft(), 2);
  EXPECT_EQ(infoNumber(57), 2u);
  ASSERT_EQ(client_.changeUserPassword("12345678", "new-pass").code, 0);
  EXPECT_EQ(token_.userRetriesLeft(), 3);
  EXPECT_EQ(scan("12345678").code, codes::kWrongPassword);
  EXPECT_EQ(scan("new-pass").code, 0);
  EXPECT_EQ(scan("x").code, codes::kWrongPassword);
  EXPECT_EQ(scan("x").code, codes::kWrongPassword);
  // The third wrong attempt returns locked instead of wrong password.
  EXPECT_EQ(scan("x").code, codes::kPasswordLocked);
  EXPECT_EQ(scan("new-pass").code, codes::kPasswordLocked);
  EXPECT_EQ(client_.changeUserPassword("new-pass", "other").code, codes::kPasswordLocked);
  EXPECT_EQ(infoNumber(57), 0u);
  // Missing or malformed digests.
  EXPECT_EQ(client_.payloadCommand("changeTokenPin", 37, {Claim::blob(29, Bytes(5, 1))}, kHidClaims).code,
            codes::kBadRequest);
}

// The SO password follows the same rules as the user password: a wrong one costs a retry, a right
// one restores all 3, and three bad attempts lock it.
TEST_F(AdminCommands, SoPasswordChangeValidateAndLock) {
  EXPECT_EQ(client_.so("validateSoPassword", 103, "87654321").code, 0);
  EXPECT_EQ(client_.so("changeSoPassword", 102, "87654321", kHidClaimsInterface,
                       {Claim::blob(59, testing::sha256Of("admin-2"))}).code, 0);
  EXPECT_EQ(client_.so("validateSoPassword", 103, "87654321").code, codes::kWrongPassword);
  EXPECT_EQ(token_.soRetriesLeft(), 2);
  EXPECT_EQ(client_.so("validateSoPassword", 103, "admin-2").code, 0);
  EXPECT_EQ(token_.soRetriesLeft(), 3);
  for (int i = 0; i < 3; ++i) client_.so("validateSoPassword", 103, "bad");
  EXPECT_EQ(client_.so("validateSoPassword", 103, "admin-2").code, codes::kPasswordLocked);
  // The SO lockout leaves the user counter at 3, because the two passwords are counted apart.
  EXPECT_EQ(token_.userRetriesLeft(), 3);  // the user password is counted apart
  // validateSoPassword without a password claim is a bad request, not a wrong password, and costs
  // no retry.
  EXPECT_EQ(client_.payloadCommand("validateSoPassword", 103, {Claim::int32(140, 0)}).code, codes::kBadRequest);
}

// Device-info tag 25 carries the name. setDeviceInfo refuses a 65-character name and a blob
// instead of text, and both refusals leave the earlier name in place.
TEST_F(AdminCommands, RenameAndSingleSignOnShowInDeviceInfo) {
  EXPECT_EQ(client_.deviceInfo().header(25)->asText(), token_.profile().name);
  EXPECT_EQ(client_.payloadCommand("setDeviceInfo", 30, {Claim::text(25, "Office key")}, kHidClaims).code, 0);
  EXPECT_EQ(client_.deviceInfo().header(25)->asText(), "Office key");
  EXPECT_EQ(token_.tokenName(), "Office key");
  EXPECT_EQ(client_.payloadCommand("setDeviceInfo", 30, {Claim::text(25, std::string(65, 'n'))}, kHidClaims).code,
            codes::kBadRequest);
  EXPECT_EQ(client_.payloadCommand("setDeviceInfo", 30, {Claim::blob(25, Bytes{'a'})}, kHidClaims).code,
            codes::kBadRequest);
  EXPECT_EQ(token_.tokenName(), "Office key");

  // The single-sign-on value set through claim 65 reads back under device-info tag 65.
  EXPECT_EQ(client_.payloadCommand("setSingleSignOn", 31, {Claim::int32(65, 1)}).code, 0);
  EXPECT_EQ(infoNumber(65), 1u);
  EXPECT_EQ(token_.singleSignOnValue(), 1u);
}

// Builds up state first: an RSA key, a certificate object, a data block, a changed user password
// and a name. The reset then shows what it wipes and what it keeps.
TEST_F(AdminCommands, FactoryResetWipesTheTokenWithTheSoPassword) {
  Bytes key = token_.createRsaKey(1024);
  Bytes certificate;
  ASSERT_EQ(client_.writeObject(Bytes(500, 3), "c", {}, certificate), 0);
  ASSERT_EQ(client_.writeBlock(Bytes(64, 0xA7)).code, 0);
  ASSERT_EQ(client_.changeUserPassword("12345678", "mine").code, 0);
  ASSERT_EQ(client_.payloadCommand("setDeviceInfo", 30, {Claim::text(25, "Named")}, kHidClaims).code, 0);

  // The user password given as the SO password is refused, and the key is still there.
  EXPECT_EQ(client_.so("tmpFactoryReset", 41, "12345678", kHidClaims).code, codes::kWrongPassword);
  EXPECT_EQ(token_.credentialIds().size(), 1u);
  ASSERT_EQ(client_.so("tmpFactoryReset", 41, "87654321", kHidClaims).code, 0);
  EXPECT_TRUE(token_.credentialIds().empty());
  EXPECT_TRUE(token_.certificateIds().empty());
  EXPECT_EQ(token_.dataBlock(), Bytes(1024, 0));
  EXPECT_EQ(scan("12345678").code, 0);  // default user password again
  EXPECT_EQ(token_.tokenName(), "Named");  // older tokens leave the renaming to the host
  EXPECT_EQ(client_.so("validateSoPassword", 103, "87654321").code, 0);  // kept
}

// The administrator's way out of a locked user password.
TEST_F(AdminCommands, FactoryResetUnlocksTheUserPassword) {
  // Three wrong scans lock the user password at the limit of 3, and the SO reset then restores 3
  // retries and the default password.
  for (int i = 0; i < 3; ++i) scan("x");
  ASSERT_EQ(scan("12345678").code, codes::kPasswordLocked);
  ASSERT_EQ(client_.so("tmpFactoryReset", 41, "87654321", kHidClaims).code, 0);
  EXPECT_EQ(token_.userRetriesLeft(), 3);
  EXPECT_EQ(scan("12345678").code, 0);
}

// On a product 49 token the same reset puts the name back to "VelqorKey", whereas the product 33
// fixture above keeps "Named".
TEST(EmulatorAdmin, FactoryResetRenamesTokensThatAcceptUnsignedRequests) {
  TokenEmulator token(makeProfile(49, "1.4.6", 1));
  token.setUserPassword("x");
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  ASSERT_EQ(client.payloadCommand("setDeviceInfo", 30, {Claim::text(25, "Named")}, kHidClaims).code, 0);
  ASSERT_EQ(client.so("tmpFactoryReset", 41, "87654321", kHidClaims).code, 0);
  EXPECT_EQ(token.tokenName(), "VelqorKey");
}

// The data block starts as 1024 zero bytes and is read through payload claim 194. Writes of more
// than 1024 bytes and block numbers 1 or 2 are refused, and refused writes leave the block
// unchanged.
TEST_F(AdminCommands, DataBlockKeepsWhatTheHostWrote) {
  Reply fresh = client_.readBlock();
  ASSERT_EQ(fresh.code, 0);
  EXPECT_EQ(fresh.inPayload(194)->bytes, Bytes(1024, 0));
  EXPECT_EQ(token_.lastExchange()->hidCommand, kHidClaims);
  Bytes block = testing::random(1024);
  block[0] = 167;
  ASSERT_EQ(client_.writeBlock(block).code, 0);
  EXPECT_EQ(client_.readBlock().inPayload(194)->bytes, block);
  // A shorter write replaces the start of the fixed-size block.
  ASSERT_EQ(client_.writeBlock(Bytes(432, 0)).code, 0);
  Bytes expected = block;
  // Only the first 432 bytes become zero; the rest keeps the random bytes from the earlier write.
  std::fill(expected.begin(), expected.begin() + 432, 0);
  EXPECT_EQ(token_.dataBlock(), expected);
  EXPECT_EQ(client_.writeBlock(Bytes(1025, 1)).code, codes::kStorageFull);
  EXPECT_EQ(client_.readBlock(1).code, codes::kUnknownObject);
  EXPECT_EQ(client_.writeBlock(Bytes(10, 1), 2).code, codes::kUnknownObject);
  EXPECT_EQ(token_.dataBlock(), expected);
}

// makeCredential returns an AES key in claim 40 whose length is the one asked for in claim 46: 16,
// 24 or 32. A length of 20 is refused, and so is a wrong password.
TEST_F(AdminCommands, AesKeysAndRandomNumbersHaveTheAskedLength) {
  for (int32_t length : {16, 24, 32}) {
    Reply key = client_.payloadCommand("makeCredential", 27,
                                       testing::withPassword({Claim::int32(46, length), Claim::int32(140, 0)}, "12345678"),
                                       kHidClaims);
    ASSERT_EQ(key.code, 0);
    EXPECT_EQ(key.inPayload(40)->bytes.size(), static_cast<size_t>(length));
  }
  EXPECT_EQ(client_.payloadCommand("makeCredential", 27, {Claim::int32(46, 20)}, kHidClaims).code, codes::kBadRequest);
  EXPECT_EQ(client_.payloadCommand("makeCredential", 27,
                                   testing::withPassword({Claim::int32(46, 32)}, "wrong"), kHidClaims).code,
            codes::kWrongPassword);

  Reply a = client_.payloadCommand("generateRamdomNumber", 27, {Claim::int32(46, 32)}, kHidClaims);
  Reply b = client_.payloadCommand("generateRamdomNumber", 27, {Claim::int32(46, 32)}, kHidClaims);
  ASSERT_EQ(a.code, 0);
  EXPECT_EQ(a.inPayload(40)->bytes.size(), 32u);
  // Two separate 32-byte draws are expected to differ.
  EXPECT_NE(a.inPayload(40)->bytes, b.inPayload(40)->bytes);
  // Lengths 0, -1 and 1025 are refused as bad requests.
  for (int32_t bad : {0, -1, 1025})
    EXPECT_EQ(client_.payloadCommand("generateRamdomNumber", 27, {Claim::int32(46, bad)}, kHidClaims).code,
              codes::kBadRequest) << bad;
}

}  // namespace
}  // namespace velqor::emulator
