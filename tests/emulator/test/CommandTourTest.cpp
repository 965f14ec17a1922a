// The whole command set on every standard profile (both byte orders, every firmware
// rule), and every command fed claims of the wrong type or size.
#include <gtest/gtest.h>

#include "tests/emulator/test/CommandClient.h"
#include "tests/emulator/test/SignatureCheck.h"

namespace velqor::emulator {
namespace {

using testing::Bytes;
using testing::CommandClient;
using testing::Reply;
using testing::SendOptions;
using testing::rsaEncrypt;

// Product 49 and above on firmware up to 1.4.7 gives 2048, and everything else 3072. For example,
// 49/1.4.6 gives 2048 and 33/1.4.6 gives 3072.
size_t certificateObjectLimitFor(const TokenProfile& p) {
  return p.productId >= 49 && compareFirmware(p.firmware, "1.4.7") <= 0 ? 2048 : 3072;
}

class CommandTour : public ::testing::TestWithParam<TokenProfile> {};

// Generate, certify (2500 bytes), sign, decrypt, change the password, rename, reset.
TEST_P(CommandTour, MainRoadOnEveryProfile) {
  // Every step builds on the previous one, so a failure early on ends the tour with ASSERT.
  TokenEmulator token(GetParam());
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);

  Reply made = client.generateKeyPair("RS128", "tour", 3, Bytes(32, 0x81), "12345678");
  ASSERT_EQ(made.code, 0);
  // Key generation returns the new key's id in payload claim 71. The public key is read from the
  // token for the later checks.
  Bytes key = made.inPayload(71)->bytes;
  Bytes spki = token.credentialPublicKeyDer(key);
  // Claim 115 of the credential list holds the ids, which here is just the single generated key.
  ASSERT_EQ(client.placed(client.listCredentials(), 115)->bytes, key);

  Bytes certificate = testing::random(2500), certificateId, back;
  // Under the 2048 limit the whole 2500 bytes must be refused, so no certificate is stored on
  // those profiles.
  if (certificateObjectLimitFor(token.profile()) == 3072) {
    ASSERT_EQ(client.writeObject(certificate, "tour", Bytes(32, 0x81), certificateId), 0);
    ASSERT_EQ(client.readCertificate(certificateId, back), 0);
    EXPECT_EQ(back, certificate);
  } else {
    Bytes ignored;
    EXPECT_EQ(client.writeObject(certificate, "tour", {}, ignored), codes::kBadRequest);
  }

  Bytes hash = testing::digestOf(EVP_sha256(), "tour");
  Reply signature = client.mini().sign(key, hash, "12345678");
  ASSERT_EQ(signature.code, 0);
  // The signature returned in payload claim 182 must verify as RSA over the SHA-256 hash under the
  // key's own public key.
  EXPECT_TRUE(testing::verifyRsaHash(spki, hash, signature.inPayload(182)->bytes));
  Bytes secret{9, 8, 7};
  // The decrypted plaintext returns in payload claim 54.
  EXPECT_EQ(client.decrypt(key, rsaEncrypt(spki, secret), "12345678").inPayload(54)->bytes, secret);

  ASSERT_EQ(client.changeUserPassword("12345678", "changed").code, 0);
  // The old password is refused after the change. That wrong try is why the device info's retry
  // counter, claim 57, then reads 9.
  EXPECT_EQ(client.mini().sign(key, hash, "12345678").code, codes::kWrongPassword);
  EXPECT_EQ(client.deviceInfo().header(57)->number, 9u);
  EXPECT_EQ(client.mini().sign(key, hash, "changed").code, 0);

  ASSERT_EQ(client.payloadCommand("setDeviceInfo", 30, {Claim::text(25, "Tour")}, kHidClaims).code, 0);
  EXPECT_EQ(client.deviceInfo().header(25)->asText(), "Tour");

  // The factory reset takes the administrator password. It empties the credential count (116) and
  // certificate count (218) and brings the retry counter back to 10.
  ASSERT_EQ(client.so("tmpFactoryReset", 41, "87654321", kHidClaims).code, 0);
  EXPECT_EQ(client.placed(client.listCredentials(), 116)->number, 0u);
  EXPECT_EQ(client.placed(client.listCertificates(), 218)->number, 0u);
  EXPECT_EQ(client.deviceInfo().header(57)->number, 10u);
}

// profileLabel names each instance after its profile.
INSTANTIATE_TEST_SUITE_P(Profiles, CommandTour, ::testing::ValuesIn(standardProfiles()),
                         [](const auto& info) { return profileLabel(info.param); });

// Every command id, with claims of every tag the commands read given the wrong type
// and then odd sizes: the token answers (any code), never crashes or reads out of bounds.
TEST(EmulatorCommandRobustness, WrongTypesAndSizesAreAnsweredNotFollowed) {
  // Command names paired with the ids to send. Several ids share a name, just as the client's own
  // commands do.
  const std::vector<std::pair<const char*, int32_t>> commands{
      {"decrypt", 92}, {"decrypt", 15}, {"encrypt", 91}, {"getCredentialList", 78}, {"getCredentialList", 18},
      {"getCredentialList", 81}, {"getCredential", 17}, {"getCredential", 26}, {"getCredential", 40},
      {"makeCredential", 79}, {"importCredential", 93}, {"importCredential", 13}, {"setCredentialInfo", 96},
      {"deleteCertificate", 86}, {"deleteCertificate", 16}, {"getCertificateList", 97}, {"getCertificate", 84},
      {"setCertificate", 83}, {"deleteCertificate", 85}, {"deleteAllCertificate", 95}, {"deleteAllLDevId", 87},
      {"makeCredential", 55}, {"makeCredential", 54}, {"makeCredential", 27}, {"generateRamdomNumber", 27},
      {"changeTokenPin", 37}, {"changeSoPassword", 102}, {"validateSoPassword", 103}, {"tmpFactoryReset", 41},
      {"setDeviceInfo", 30}, {"setSingleSignOn", 31}, {"scan", 12}, {"beginEnroll", 5}, {"continueEnroll", 6},
      {"deleteFinger", 7}, {"deleteAllfinger", 11}, {"getCredentialList", 36}, {"getFingerInfo", 64},
      {"setFingerInfo", 65}, {"sign", 82}};
  // Tags that the commands read. Each one is sent in every shape below.
  const std::vector<uint16_t> tags{25,  28,  29,  30,  36,  37,  40,  46,  50,  51,  52,  58,  59,  63,  64,  65,
                                   71,  106, 109, 122, 123, 140, 183, 193, 194, 199, 200, 207, 216, 220, 221};
  // One profile with payload placement (33/1.4.6) and one with header placement (49/1.4.7).
  for (const TokenProfile& profile : {makeProfile(33, "1.4.6", 0), makeProfile(49, "1.4.7", 1)}) {
    TokenEmulator token(profile);
    CommandClient client(token);
    ASSERT_EQ(client.challenge(), 0);
    Bytes key = token.createRsaKey(1024);
    std::vector<ClaimList> shapes;
    ClaimList numbers, texts, blobs, huge;
    // Each tag gets four shapes: the largest uint32, an empty text, a blob of tag % 7 bytes (0 to
    // 6, so tag 71 gets 1 byte) and int32 -1.
    for (uint16_t tag : tags) {
      numbers.push_back(Claim::uint32(tag, 0xFFFFFFFFu));
      texts.push_back(Claim::text(tag, ""));
      blobs.push_back(Claim::blob(tag, Bytes(tag % 7, 0xEE)));
      huge.push_back(Claim::int32(tag, -1));
    }
    // A real key id follows the one-byte claim 71 in the blob shape.
    blobs.push_back(Claim::blob(71, key));
    shapes = {{}, numbers, texts, blobs, huge};
    for (const auto& [name, id] : commands) {
      for (const ClaimList& shape : shapes) {
        SendOptions opt;
        // Every shape goes once in the payload and once in the header. The only check is that the
        // token's answer parses, whatever its code.
        Reply inPayload = client.mini().send(name, id, {}, shape, opt);
        EXPECT_TRUE(inPayload.parsed) << name << " " << id;
        Reply inHeader = client.mini().send(name, id, shape, {}, opt);
        EXPECT_TRUE(inHeader.parsed) << name << " " << id;
      }
    }
  }
}

}  // namespace
}  // namespace velqor::emulator
