// The result contract of the USB interface for a device id that is not connected, and the
// fixed answers of the forwarding slots.
#include <gtest/gtest.h>

#include <functional>

#include "tests/usb_interface/ScriptedToken.h"

namespace usb_test {
namespace {

// Runs every slot of the device interface against a device id no token answers to, and checks both
// the returned code and that no request reached the scripted token. slotCases pairs each slot with
// a capture-free lambda and the code the contract fixes for it. One parameterized test runs all of
// these cases. Further tests cover the lists returned for an unknown id, forwarding of
// connected-token lists to initDevices, and destroying the device through its base interface.
constexpr const char* kAbsent = "NOT-CONNECTED";

// A name for the generated test, a call on the interface, and the code that call must return.
struct SlotCase {
  const char* name;
  std::function<int(PKSC11DeviceInterface&)> call;
  int expected;
};

// The buffers and out-parameters are static so the capture-free lambdas can reach them and they
// outlive the returned vector; every case shares them, and the cases only read the returned code.
std::vector<SlotCase> slotCases() {
  static unsigned char id[16] = {};
  static unsigned char data[32] = {};
  static ImportKeyComponents components{};
  static VelqorKeyPair keyPair;
  static VelqorCertificate certificate;
  static VelqorSymmetricKey key;
  static unsigned char* out = nullptr;
  static int length = 0;
  static int count = 0;
  static bool own = false;
  static char* name = nullptr;
  // Most slots answer -1 for an unknown id; the exceptions fixed here are -701 for the user
  // password failure count, 0 for the SO count, -106 for createAesKey and 0 for reserved33.
  return {
      {"changeTokenPin", [](PKSC11DeviceInterface& d) { return d.changeTokenPin(kAbsent, "1234", "5678"); }, -1},
      {"getDevicePasswordFailureCount-user", [](PKSC11DeviceInterface& d) { return d.getDevicePasswordFailureCount(kAbsent, false); }, -701},
      {"getDevicePasswordFailureCount-so", [](PKSC11DeviceInterface& d) { return d.getDevicePasswordFailureCount(kAbsent, true); }, 0},
      {"getCredentialList", [](PKSC11DeviceInterface& d) { return d.getCredentialList(kAbsent, &out, &count); }, -1},
      {"sign", [](PKSC11DeviceInterface& d) { return d.sign(kAbsent, id, 16, "", data, 32, &out, &length); }, -1},
      {"deleteAesKeyFromDevice", [](PKSC11DeviceInterface& d) { return d.deleteAesKeyFromDevice(kAbsent, id, 16, ""); }, -1},
      {"deleteCredential", [](PKSC11DeviceInterface& d) { return d.deleteCredential(kAbsent, id, 16, ""); }, -1},
      {"setCertificate", [](PKSC11DeviceInterface& d) { return d.setCertificate(kAbsent, "", data, 32, "l", id, 16, &out, &length); }, -1},
      {"getCertificateList", [](PKSC11DeviceInterface& d) { return d.getCertificateList(kAbsent, &out, &count); }, -1},
      {"deleteCertificate", [](PKSC11DeviceInterface& d) { return d.deleteCertificate(kAbsent, id, 16, ""); }, -1},
      {"setAesKeyDataBlock", [](PKSC11DeviceInterface& d) { return d.setAesKeyDataBlock(kAbsent, &key, ""); }, -1},
      {"createAesKey", [](PKSC11DeviceInterface& d) { return d.createAesKey(kAbsent, &key, ""); }, -106},
      {"generateKeyPair", [](PKSC11DeviceInterface& d) { return d.generateKeyPair(kAbsent, "l", 3, "RS256", "", id, 16, &out, &length); }, -1},
      {"encrypt", [](PKSC11DeviceInterface& d) { return d.encrypt(kAbsent, id, 16, "", "", data, 32, &out, &length); }, -1},
      {"decrypt", [](PKSC11DeviceInterface& d) { return d.decrypt(kAbsent, id, 16, "", data, 32, &out, &length); }, -1},
      {"importExternalKey", [](PKSC11DeviceInterface& d) { return d.importExternalKey(kAbsent, &components, "l", 3, "RS256", "", id, 16, &out, &length, &own); }, -1},
      {"setCredentialInfo", [](PKSC11DeviceInterface& d) { return d.setCredentialInfo(kAbsent, id, 16, "l", "", id, 16); }, -1},
      {"getCredentialListVelqor", [](PKSC11DeviceInterface& d) { return d.getCredentialListVelqor(kAbsent, &out, &count); }, -1},
      {"getCredentialDataVelqorAes", [](PKSC11DeviceInterface& d) { return d.getCredentialDataVelqorAes(kAbsent, id, &key); }, -1},
      {"getCredentialDataVelqor", [](PKSC11DeviceInterface& d) { return d.getCredentialDataVelqor(kAbsent, id, &keyPair); }, -1},
      {"importExternalKeyVelqor", [](PKSC11DeviceInterface& d) { return d.importExternalKeyVelqor(kAbsent, &components, "l", 3, "RS256", "", id, 16, &out, &length); }, -1},
      {"decryptVelqor", [](PKSC11DeviceInterface& d) { return d.decryptVelqor(kAbsent, id, 16, "", data, 32, &out, &length); }, -1},
      {"deleteCredentialVelqor", [](PKSC11DeviceInterface& d) { return d.deleteCredentialVelqor(kAbsent, id, 16, ""); }, -1},
      {"validateTokenPassword", [](PKSC11DeviceInterface& d) { return d.validateTokenPassword(kAbsent, "1234", 1); }, -1},
      {"generateRamdomNumber", [](PKSC11DeviceInterface& d) { return d.generateRamdomNumber(kAbsent, 32, data); }, -1},
      {"setTokenName", [](PKSC11DeviceInterface& d) { return d.setTokenName(kAbsent, "name"); }, -1},
      {"getCertificate", [](PKSC11DeviceInterface& d) { return d.getCertificate(kAbsent, id, &certificate); }, -1},
      {"reserved33", [](PKSC11DeviceInterface& d) { return d.reserved33(kAbsent); }, 0},
      {"getKeyDetails", [](PKSC11DeviceInterface& d) { return d.getKeyDetails(kAbsent, id, &keyPair); }, -1},
      {"validateSOPassword", [](PKSC11DeviceInterface& d) { return d.validateSOPassword(kAbsent, "so"); }, -1},
      {"changeSOPassword", [](PKSC11DeviceInterface& d) { return d.changeSOPassword(kAbsent, "so", "so2"); }, -1},
      {"initializeToken", [](PKSC11DeviceInterface& d) { return d.initializeToken(kAbsent, "so"); }, -1},
      {"zeroizeKey", [](PKSC11DeviceInterface& d) { return d.zeroizeKey(kAbsent, "so"); }, -1},
      {"beginEnroll", [](PKSC11DeviceInterface& d) { int r = 0; return d.beginEnroll(kAbsent, "", "thumb", &out, &length, &r); }, -1},
      {"continueEnroll", [](PKSC11DeviceInterface& d) { int r = 0; return d.continueEnroll(kAbsent, &r); }, -1},
      {"deleteFinger", [](PKSC11DeviceInterface& d) { return d.deleteFinger(kAbsent, "", id, 16); }, -1},
      {"deleteAllFinger", [](PKSC11DeviceInterface& d) { return d.deleteAllFinger(kAbsent, ""); }, -1},
      {"getFingerList", [](PKSC11DeviceInterface& d) { return d.getFingerList(kAbsent, &out, &count); }, -1},
      {"getFingerInfo", [](PKSC11DeviceInterface& d) { return d.getFingerInfo(kAbsent, id, 16, &name); }, -1},
      {"setFingerInfo", [](PKSC11DeviceInterface& d) { return d.setFingerInfo(kAbsent, id, 16, "thumb"); }, -1},
      {"setSingleSignOn", [](PKSC11DeviceInterface& d) { return d.setSingleSignOn(kAbsent, 1); }, -1},
      {"challenge", [](PKSC11DeviceInterface& d) { return d.challenge(kAbsent); }, -1},
      {"null-device-id", [](PKSC11DeviceInterface& d) { return d.sign(nullptr, id, 16, "", data, 32, &out, &length); }, -1},
  };
}

// Fixture whose parameter is one SlotCase; each run builds a fresh Bench so no requests carry over
// between slots.
class NotConnected : public ::testing::TestWithParam<SlotCase> {};

TEST_P(NotConnected, AnswersTheContractCodeWithoutTalkingToAnyToken) {
  Bench bench;
  PKSC11DeviceInterface& device = bench.device();
  EXPECT_EQ(GetParam().call(device), GetParam().expected);
  // The answer must come from the device id check alone, so the token's request log has to stay
  // empty.
  EXPECT_TRUE(bench.token().requests().empty());
}

// The name generator turns each case name into the test name, replacing '-' with '_' because
// googletest accepts only letters, digits and underscores in parameter names.
INSTANTIATE_TEST_SUITE_P(EverySlot, NotConnected, ::testing::ValuesIn(slotCases()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// For an unknown or null id, device info is a null pointer rather than an empty record, and the
// AES key list is empty.
TEST(NotConnectedLists, DeviceInfoIsNullAndAesKeysEmpty) {
  Bench bench;
  EXPECT_EQ(bench.device().getDeviceInfo(kAbsent), nullptr);
  EXPECT_EQ(bench.device().getDeviceInfo(nullptr), nullptr);
  EXPECT_TRUE(bench.device().getAesKeys(kAbsent).empty());
}

TEST(Forwarding, ConnectedListAndInitDevicesNameTheAttachedTokens) {
  // Each Profile gives serial, product id, firmware text and a fourth field that the test expects
  // to show up as the record's byteOrder, 0 for B2.
  Bench bench(std::vector<Profile>{{"A1", 33, "1.4.6", 1}, {"B2", 49, "1.4.7", 0}});
  PKSC11DeviceInterface& device = bench.device();
  // The connected list keeps the order the profiles were attached in, and initDevices(2) is
  // expected to give one record per token in the same order.
  EXPECT_EQ(device.getConnectedDeviceList(), (std::vector<std::string>{"A1", "B2"}));
  std::vector<DeviceRecord> records = device.initDevices(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].serial, "B2");
  EXPECT_EQ(records[1].firmwareText, "1.4.7");
  EXPECT_EQ(records[1].byteOrder, 0);
}

TEST(Forwarding, DestroyingThroughTheInterfaceReleasesEverything) {
  LoopbackTransport transport;
  // Held through the base interface so that reset destroys the USB device through a base pointer;
  // the test passes if that completes without a crash.
  std::unique_ptr<PKSC11DeviceInterface> device =
      std::make_unique<PKSC11USBDeviceInterface>("issuer", "", "", transport);
  // Destroying here, before the transport goes out of scope, keeps the transport alive for the
  // whole life of the device.
  device.reset();
  SUCCEED();
}

}  // namespace
}  // namespace usb_test
