// The token-manager window's decisions, case by case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "manager/window/WindowRules.h"

namespace {

using namespace manager::window;

// Fills six fields and leaves the rest of TokenInfo at its defaults: the arguments named changed
// and adminChanged go to infoValue215 and infoValue60, and the optional last one goes to
// cardInfoValue, which the cases below use as the provisioned flag.
TokenInfo token(const std::string& serial, const std::string& firmware, uint32_t changed, uint32_t adminChanged,
                uint32_t tries, uint32_t provisionedFlag = 0) {
  TokenInfo info;
  info.serialNumber = serial;
  info.firmwareVersion = firmware;
  info.infoValue215 = changed;
  info.infoValue60 = adminChanged;
  info.userPasswordRetries = tries;
  info.cardInfoValue = provisionedFlag;
  return info;
}

// With an empty serial, only blankChip separates ProvisionUnserialized from ReadFailed, even when
// firmware and ten tries are present. For S1 on 2.0.0 with both change values 0, the sixth
// argument picks Provision (0) or ForcedPasswordChange (1), and infoValue215 set to 1 gives
// UserLogin instead. On 1.5.0 without that argument, any nonzero change value or zero tries gives
// UserLogin, and only 0, 0, 10 forces a password change.
TEST(WindowRules, SetupDeviceDecisions) {
  struct Case {
    TokenInfo info;
    bool blankChip;  // shown under the watcher's marker of a chip without a serial
    DeviceSetup expected;
  } cases[] = {
      {token("", "", 0, 0, 0), true, DeviceSetup::ProvisionUnserialized},
      {token("", "", 0, 0, 0), false, DeviceSetup::ReadFailed},  // a live token whose read failed
      {token("", "2.0.0", 0, 0, 10, 0), false, DeviceSetup::ReadFailed},
      {token("S1", "2.0.0", 0, 0, 10, 0), false, DeviceSetup::Provision},
      {token("S1", "2.0.0", 0, 0, 10, 1), false, DeviceSetup::ForcedPasswordChange},  // provisioned, default password
      {token("S1", "2.0.0", 1, 0, 10, 0), false, DeviceSetup::UserLogin},
      {token("S1", "1.5.0", 1, 0, 10), false, DeviceSetup::UserLogin},
      {token("S1", "1.5.0", 0, 1, 10), false, DeviceSetup::UserLogin},  // administrator password changed: as blocked
      {token("S1", "1.5.0", 0, 0, 0), false, DeviceSetup::UserLogin},   // no attempts left
      {token("S1", "1.5.0", 0, 0, 10), false, DeviceSetup::ForcedPasswordChange},
  };
  // The message quotes the serial so that an empty one still shows in a failure.
  for (const Case& c : cases)
    EXPECT_EQ(decideDeviceSetup(c.info, c.blankChip), c.expected)
        << "'" << c.info.serialNumber << "' " << c.info.firmwareVersion << " blank " << c.blankChip;
}

// The folder comes from VELQOR_MANAGER_IMAGES when it is set and from the relative manager/images
// otherwise, so without the variable the test depends on the working directory. available only
// checks that a file opens, and devicePicture is given it to choose among names.
TEST(WindowRules, EveryModelHasADevicePicture) {
  const char* folder = std::getenv("VELQOR_MANAGER_IMAGES");
  std::string images = std::string(folder ? folder : "manager/images") + "/";
  auto available = [&](const std::string& name) { return std::ifstream(images + name).good(); };
  // The demo's and the tests' models, and ones the program has no picture of.
  struct Case {
    const char* model;
    bool sensor;
    const char* picture;
  } cases[] = {
      {"VK-3300", false, "VK-3300_device.png"}, {"VK-4900", false, "VK-4900_device.png"},
      {"VK-2000", true, "VK-2000_device.png"},  {"VK-3000", true, "VK-3000_device.png"},
      {"VK-5000", true, "VK-5000_device.png"},  {"VK2000", true, "VK2000_device.png"},
      {"VK3000", true, "VK3000_device.png"},    {"VK5000", true, "VK5000_device.png"},
      {"TR05-CHIP", false, "device_plain.png"}, {"ZZ-9000", true, "device_sensor.png"},
      {"", false, "device_plain.png"},          {"../etc", false, "device_plain.png"},
  };
  // Known models map to their own file, with or without the hyphen. ZZ-9000 and TR05-CHIP fall
  // back to device_sensor.png or device_plain.png by the sensor flag alone, and an empty or
  // path-like model such as ../etc also gets device_plain.png.
  for (const Case& c : cases) {
    std::string picture = devicePicture(c.model, c.sensor, available);
    EXPECT_EQ(picture, c.picture) << c.model;
    // Each chosen name must also exist in the folder, so a fallback to a file that is not there
    // fails here as well.
    EXPECT_TRUE(available(picture)) << c.model;
  }
  // The animation is model-specific only when such a file exists. ZZ-9000 has none and gets the
  // shared fp_verify.gif, which must itself exist.
  EXPECT_EQ(fingerprintAnimation("VK-2000", available), "VK-2000_fp_verify.gif");
  EXPECT_EQ(fingerprintAnimation("ZZ-9000", available), "fp_verify.gif");
  EXPECT_TRUE(available("fp_verify.gif"));
}

// 1920x1080 gives the full scale 1.0 and 1280x720 gives 0.864. The 1000-wide case has the full
// 1080 height yet scales to 0.9. EXPECT_NEAR allows for float rounding.
TEST(WindowRules, ScaleFollowsTheWorkArea) {
  EXPECT_FLOAT_EQ(windowScale(1920, 1080), 1.0f);
  EXPECT_NEAR(windowScale(1280, 720), 0.864f, 1e-6);
  EXPECT_NEAR(windowScale(1000, 1080), 0.9f, 1e-6);  // width bound
}

// The label is FIPS 140-3 L3 only for VK3000; VK2000 and the unknown VK both get the 140-2 L2
// text. Settings are offered from firmware 1.4.5 on VK2000 and from 1.4.7 on VK3000. 1.5.0 passing
// on VK2000 shows that versions compare by component, not by the last digit alone. A model outside
// the table never gets the button, even on 9.9.9.
TEST(WindowRules, FipsLabelAndSettingsButton) {
  EXPECT_EQ(fipsLabel("VK3000"), "FIPS 140-3 L3");
  EXPECT_EQ(fipsLabel("VK2000"), "FIPS 140-2 L2");
  EXPECT_EQ(fipsLabel("VK"), "FIPS 140-2 L2");
  struct Case {
    const char* model;
    const char* firmware;
    bool offered;
  } cases[] = {{"VK2000", "1.4.4", false}, {"VK2000", "1.4.5", true},  {"VK2000", "1.5.0", true},
               {"VK3000", "1.4.6", false}, {"VK3000", "1.4.7", true},  {"VK", "9.9.9", false}};
  for (const Case& c : cases) EXPECT_EQ(offersSettings(c.model, c.firmware), c.offered) << c.model << c.firmware;
}

// Names of up to 22 characters stand whole, and an empty name falls back to the serial. At 23
// characters the text keeps 20 and adds two dots. The accented case counts characters, not bytes:
// 23 two-byte letters (46 bytes) are cut to 40 bytes, that is 20 letters, so no UTF-8 sequence is
// split.
TEST(WindowRules, DeviceButtonTextsAreCutOnCharacters) {
  EXPECT_EQ(deviceButtonText("", "VKSERIAL1"), "VKSERIAL1");
  EXPECT_EQ(deviceButtonText(std::string(22, 'a'), "S"), std::string(22, 'a'));
  EXPECT_EQ(deviceButtonText(std::string(23, 'a'), "S"), std::string(20, 'a') + "..");
  std::string accented;
  for (int i = 0; i < 23; ++i) accented += "\xC3\xA9";  // é, two bytes each
  EXPECT_EQ(deviceButtonText(accented, "S"), accented.substr(0, 40) + "..");
  // safeImageStem drops the slashes, the dots and the space but keeps the hyphen, the underscore,
  // letters and digits, so VK-3300/../x y_1 becomes VK-3300xy_1.
  EXPECT_EQ(safeImageStem("VK-3300/../x y_1"), "VK-3300xy_1");
}

// The first argument of userCheckFailureText selects the wording that mentions fingerprints, and a
// count of 0 turns either wording into the blocked text. The admin texts for 7 and 8 differ. The
// change-password text uses -1 for a general failure, 0 for blocked and a positive count for a
// wrong current password. loginInputError returns an empty string when the input is acceptable:
// empty and three characters are refused, four pass. Token names are valid from 1 to 64
// characters.
TEST(WindowRules, MessageTables) {
  EXPECT_EQ(userCheckFailureText(false, 2), "Incorrect user password - Remaining attempts(2)");
  EXPECT_EQ(userCheckFailureText(false, 0), "Password blocked, kindly reinitialise the device");
  EXPECT_EQ(userCheckFailureText(true, 0), "User verification bocked, kindly reinitialise the device");
  EXPECT_EQ(userCheckFailureText(true, 3), "Incorrect user password or fingerprint - Remaining attempts(3)");
  EXPECT_EQ(adminCheckFailureText(7), "Incorrect admin password");
  EXPECT_EQ(adminCheckFailureText(8), "Password locked. Do not retry. Contact vendor.");
  EXPECT_EQ(changePasswordFailureText(-1), "Change password failed.");
  EXPECT_EQ(changePasswordFailureText(0), "Password blocked, kindly reinitialise the device");
  EXPECT_EQ(changePasswordFailureText(4), "Current password is incorrect, Remaining attempts(4)");
  EXPECT_EQ(loginInputError(""), "Password cannot be empty");
  EXPECT_EQ(loginInputError("abc"), "Password is not of expected length");
  EXPECT_EQ(loginInputError("abcd"), "");
  EXPECT_TRUE(validTokenName(std::string(64, 'n')));
  EXPECT_FALSE(validTokenName(std::string(65, 'n')));
  EXPECT_FALSE(validTokenName(""));
}

// Renders an epoch in the core's text form. Adding 5 h 30 min (19800 s) before gmtime_r makes the
// UTC breakdown read as that zone's wall clock, so the 60-second margins below only fall on the
// right side of now if certificateExpired reads the text in that zone too.
std::string validityText(long long epoch) {
  std::time_t shifted = static_cast<std::time_t>(epoch + 5 * 3600 + 30 * 60);  // the core's zone
  std::tm parts{};
  gmtime_r(&shifted, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &parts);
  return text;
}

// Text that does not parse as a date counts as not expired.
TEST(WindowRules, BadgeReadsTheCoreZone) {
  long long now = 1765000000;
  EXPECT_TRUE(certificateExpired(validityText(now - 60), now));
  EXPECT_FALSE(certificateExpired(validityText(now + 60), now));
  EXPECT_FALSE(certificateExpired("garbage", now));
}

// A match needs the same length and the same bytes. {1,2} is a prefix of the key and {1,2,4}
// differs only in its last byte, and both are refused.
TEST(WindowRules, CardMatchingComparesTheWholeKey) {
  VelqorKeyPair keyPair;
  keyPair.publicKeyLength = 3;
  keyPair.publicKey[0] = 1, keyPair.publicKey[1] = 2, keyPair.publicKey[2] = 3;
  CertificateDetails same, shorter, other;
  same.publicKey = {1, 2, 3};
  shorter.publicKey = {1, 2};
  other.publicKey = {1, 2, 4};
  EXPECT_TRUE(certificateBelongsTo(same, keyPair));
  EXPECT_FALSE(certificateBelongsTo(shorter, keyPair));
  EXPECT_FALSE(certificateBelongsTo(other, keyPair));
  keyPair.publicKeyLength = 5000;  // a length from the token beyond the record is clamped
  // Even after clamping, the length is not the three bytes of the details, so the match fails.
  EXPECT_FALSE(certificateBelongsTo(same, keyPair));
}

// Cards keep an id, not an index: findCertificate searches the list it is given and returns the
// position or -1. Erasing the first entry moves the second one to position 0, and once that one is
// erased too, the lookup gives -1.
TEST(WindowRules, CardsFindTheirObjectsByIdInAFreshList) {
  std::vector<VelqorCertificate> certificates(3);
  for (int i = 0; i < 3; ++i) certificates[i].certificateId[0] = static_cast<uint8_t>(10 + i);
  ObjectId second = certificateIdOf(certificates[1]);
  EXPECT_EQ(findCertificate(certificates, second), 1);
  certificates.erase(certificates.begin());  // the list changed since the card was drawn
  EXPECT_EQ(findCertificate(certificates, second), 0);
  certificates.erase(certificates.begin());
  EXPECT_EQ(findCertificate(certificates, second), -1);
  std::vector<VelqorKeyPair> keyPairs(1);
  keyPairs[0].credentialId[15] = 7;
  // findKeyPair matches the credential id the same way, and an id that matches no pair gives -1.
  EXPECT_EQ(findKeyPair(keyPairs, credentialIdOf(keyPairs[0])), 0);
  EXPECT_EQ(findKeyPair(keyPairs, ObjectId{}), -1);
}

}  // namespace
