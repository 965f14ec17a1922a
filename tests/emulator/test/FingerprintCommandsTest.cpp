// The token's fingerprint sensor: enrolment from scripted samples, the finger list,
// names, deletion, and the finger as the user check of "scan".
#include <gtest/gtest.h>

#include "tests/emulator/test/CommandClient.h"

namespace velqor::emulator {
namespace {

using testing::Bytes;
using testing::CommandClient;
using testing::Reply;

// Each test starts from a product 49 token on firmware 1.5.0 whose sensor holds at most two
// fingers, with a session opened in SetUp, as the enrolment commands send sealed payloads.
class FingerprintCommands : public ::testing::Test {
 protected:
  FingerprintCommands() : token_(makeProfile(49, "1.5.0", 1), options()), client_(token_) {}
  static EmulatorOptions options() {
    EmulatorOptions o;
    o.fingerprintCapacity = 2;
    return o;
  }
  void SetUp() override { ASSERT_EQ(client_.challenge(), 0); }

  Reply begin(const std::string& name, const std::string& password = "") {
    return client_.payloadCommand("beginEnroll", 5, testing::withPassword({Claim::text(63, name)}, password));
  }
  Reply next() { return client_.mini().send("continueEnroll", 6); }
  // Returns the id from claim 64 of beginEnroll, then calls continueEnroll until claim 105, the
  // samples still needed, reaches 0; the loop ends only when the samples are taken without a
  // sensor error.
  Bytes enroll(const std::string& name) {
    Reply r = begin(name);
    Bytes id = r.inPayload(64)->bytes;
    while (next().inPayload(105)->number != 0) {
    }
    return id;
  }
  Reply list() { return client_.mini().send("getCredentialList", 36); }

  TokenEmulator token_;
  CommandClient client_;
};

TEST_F(FingerprintCommands, EnrolmentTakesTheScriptedSamples) {
  // Five samples: beginEnroll takes the first, so 3 remain after it. The second continueEnroll
  // meets 17 and is refused, and two more good samples bring the count to 0.
  token_.scriptFingerSamples({0, 0, 17, 0, 0});
  Reply started = begin("thumb", "12345678");
  ASSERT_EQ(started.code, 0);
  EXPECT_EQ(started.inPayload(105)->number, 3u);
  Bytes id = started.inPayload(64)->bytes;
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(next().inPayload(105)->number, 2u);
  Reply rejected = next();  // sample 17: a sensor error, nothing counted
  EXPECT_EQ(rejected.code, codes::kSensorError);
  ASSERT_NE(rejected.header(144), nullptr);
  // The refused sample's value comes back in header claim 144, and no finger is stored yet.
  EXPECT_EQ(rejected.header(144)->asInt32(), 17);
  EXPECT_TRUE(token_.fingerIds().empty());
  EXPECT_EQ(next().inPayload(105)->number, 1u);
  EXPECT_EQ(next().inPayload(105)->number, 0u);
  EXPECT_EQ(token_.fingerIds(), std::vector<Bytes>{id});
  EXPECT_EQ(next().code, codes::kOutOfSequence);

  Reply fingers = list();
  EXPECT_EQ(fingers.inPayload(125)->number, 1u);
  EXPECT_EQ(fingers.inPayload(126)->bytes, id);
  Reply name = client_.payloadCommand("getFingerInfo", 64, {Claim::blob(64, id)});
  EXPECT_EQ(name.inPayload(63)->asText(), "thumb");
  // Claim 104 follows the one enrolled finger, and claim 103 matches the capacity of 2 set in
  // options().
  EXPECT_EQ(client_.deviceInfo().header(104)->number, 1u);
  EXPECT_EQ(client_.deviceInfo().header(103)->number, 2u);
}

TEST_F(FingerprintCommands, RenameDeleteAndCapacity) {
  Bytes a = enroll("a");
  Bytes b = enroll("b");
  // Two fingers already fill the capacity, so a third enrolment is refused at its start.
  EXPECT_EQ(begin("c").code, codes::kStorageFull);
  EXPECT_EQ(client_.payloadCommand("setFingerInfo", 65, {Claim::blob(64, b), Claim::text(63, "index")}).code, 0);
  EXPECT_EQ(client_.payloadCommand("getFingerInfo", 64, {Claim::blob(64, b)}).inPayload(63)->asText(), "index");
  EXPECT_EQ(client_.payloadCommand("getFingerInfo", 64, {Claim::blob(64, Bytes(16, 0))}).code, codes::kUnknownObject);
  EXPECT_EQ(client_.payloadCommand("deleteFinger", 7, testing::withPassword({Claim::blob(64, a)}, "wrong")).code,
            codes::kWrongPassword);
  EXPECT_EQ(client_.payloadCommand("deleteFinger", 7, testing::withPassword({Claim::blob(64, a)}, "12345678")).code, 0);
  EXPECT_EQ(token_.fingerIds(), std::vector<Bytes>{b});
  // The id was already deleted, and the test expects the unknown id to be reported even though no
  // password is sent.
  EXPECT_EQ(client_.payloadCommand("deleteFinger", 7, {Claim::blob(64, a)}).code, codes::kUnknownObject);
  EXPECT_EQ(client_.payloadCommand("deleteAllfinger", 11, testing::passwordClaims("12345678")).code, 0);
  EXPECT_TRUE(token_.fingerIds().empty());
  EXPECT_EQ(list().inPayload(125)->number, 0u);
}

TEST_F(FingerprintCommands, ScanWithoutPasswordAsksForAFinger) {
  // Claim 140 set to 1 asks the token for a finger in place of a password.
  auto scan = [&](int32_t flag) {
    return client_.payloadCommand("scan", 12, {Claim::int32(41, 12), Claim::int32(140, flag)});
  };
  EXPECT_EQ(scan(1).code, codes::kBadRequest);  // no finger to compare with
  enroll("thumb");
  EXPECT_EQ(scan(0).code, codes::kBadRequest);
  // Sample 5 fails the compare and the next sample, 0, matches; the test expects the mismatch to
  // leave userRetriesLeft at 10.
  token_.scriptFingerSamples({5, 0});
  EXPECT_EQ(scan(1).code, codes::kFingerMismatch);
  EXPECT_EQ(scan(1).code, 0);
  EXPECT_EQ(token_.userRetriesLeft(), 10);
}

}  // namespace
}  // namespace velqor::emulator
