// Initialisation and the choice of the active interface: USB first, the card path otherwise, and
// which calls choose again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "tests/transport_usb/FakePcsc.h"
#include "tests/handler/HandlerFixture.h"
#include "tests/handler_exports/LogCapture.h"
#include "tests/support/TempFolder.h"

namespace handler_test {
namespace {

// Which interface answers a token operation that does not choose again (setTokenName).
std::string activeName(FakeBed& bed) {
  // Both logs are cleared first, so only the probe's own call is looked for. The probe renames S1
  // to "probe", which the callers never check.
  bed.usb->calls.clear();
  bed.card->calls.clear();
  bed.handler->setTokenName("S1", "probe");
  if (!bed.usb->calls.empty() && bed.usb->calls.back() == "setTokenName") return "usb";
  if (!bed.card->calls.empty() && bed.card->calls.back() == "setTokenName") return "card";
  return "none";
}

// For each row: the tokens each fake reports at init and the interface active then; the tokens
// reported later; the interface active after getConnectedDeviceList; and how many USB initDevices
// calls that list call makes.
struct SelectionCase {
  const char* name;
  bool usbAtInit;
  bool cardAtInit;
  const char* activeAfterInit;
  bool usbLater;
  bool cardLater;
  const char* activeAfterList;
  int usbInitDevicesAfterList;
};

class Selection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, InitAndReselection) {
  const SelectionCase& c = GetParam();
  FakeBed bed;
  bed.prepareUsb = [&](FakeDeviceInterface& device) {
    if (c.usbAtInit) device.connected = {"U1"};
  };
  bed.prepareCard = [&](FakeDeviceInterface& device) {
    if (c.cardAtInit) device.connected = {"C1"};
  };
  EXPECT_EQ(bed.handler->init(0, nullptr, 2), 0);
  EXPECT_EQ(activeName(bed), c.activeAfterInit);
  EXPECT_EQ(bed.usb->initDevicesCalls, c.usbAtInit ? 1 : 0);

  // Replacing the connected lists after init models plugging and unplugging between init and the
  // list call.
  bed.usb->connected = c.usbLater ? std::vector<std::string>{"U1"} : std::vector<std::string>{};
  bed.card->connected = c.cardLater ? std::vector<std::string>{"C1"} : std::vector<std::string>{};
  int before = bed.usb->initDevicesCalls;
  std::vector<std::string> list = bed.handler->getConnectedDeviceList();
  std::vector<std::string> expected;
  if (c.usbLater) {
    expected = {"U1"};
  } else if (c.cardLater) {
    expected = {"C1"};
  }
  EXPECT_EQ(list, expected);
  // The difference counts only the initDevices calls made by the list call.
  EXPECT_EQ(bed.usb->initDevicesCalls - before, c.usbInitDevicesAfterList);
  EXPECT_EQ(activeName(bed), c.activeAfterList);
}

// In UsbPluggedInLater nothing is connected at init, so the card is active. When U1 appears, the
// list call switches to USB and initialises it once. In BothEmptyKeepsUsb, finding nothing later
// leaves USB active.
INSTANTIATE_TEST_SUITE_P(
    Table, Selection,
    ::testing::Values(
        // name, usb@init, card@init, active, usb later, card later, active after list, initDevices
        SelectionCase{"UsbFirst", true, true, "usb", true, true, "usb", 0},
        SelectionCase{"NothingMakesCardActive", false, false, "card", false, false, "card", 0},
        SelectionCase{"CardWhenUsbHasNone", false, true, "card", false, true, "card", 0},
        SelectionCase{"UsbPluggedInLater", false, false, "card", true, false, "usb", 1},
        SelectionCase{"UsbGoneCardFound", true, false, "usb", false, true, "card", 0},
        SelectionCase{"BothEmptyKeepsUsb", true, false, "usb", false, false, "usb", 0},
        SelectionCase{"BackToUsbInitialisesIt", false, true, "card", true, true, "usb", 1}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

// The card is active after init, then S1 appears on USB. signHash must choose again and sign on
// the USB interface.
TEST(Selection, OperationsThatChooseAgain) {
  FakeBed bed;
  bed.handler->init(0, nullptr, 2);  // no token: card active
  bed.usb->connected = {"S1"};
  const unsigned char id[16] = {};
  unsigned char hash[32] = {};
  unsigned char signature[512];
  int length = 0;
  bed.handler->signHash("S1", id, "", hash, 32, signature, &length, false);
  EXPECT_EQ(bed.usb->signCalls.size(), 1u) << "signHash re-selects and signs on the USB token";

  // Each operation runs on a new bed, so one call's re-selection cannot mask another's. Every one
  // must initialise USB once and leave it active.
  for (auto choose : std::vector<std::function<void(PKSC11Handler&)>>{
           [](PKSC11Handler& h) { h.getTokenInfo("S1"); },
           [](PKSC11Handler& h) { h.getKeyPairListDevice("S1"); },
           [](PKSC11Handler& h) { h.getCertificateListDevice("S1"); },
           [&](PKSC11Handler& h) {
             unsigned char* plain = nullptr;
             int plainLength = 0;
             h.decrypt("S1", id, "", hash, 32, &plain, &plainLength, false);
             delete[] plain;
           },
           [](PKSC11Handler& h) { h.validatePassword("S1", "pw", 1, nullptr); }}) {
    FakeBed again;
    again.handler->init(0, nullptr, 2);
    again.usb->connected = {"S1"};
    choose(*again.handler);
    EXPECT_EQ(again.usb->initDevicesCalls, 1);
    EXPECT_EQ(activeName(again), "usb");
  }

  FakeBed stays;
  stays.handler->init(0, nullptr, 2);
  stays.usb->connected = {"S1"};
  // setSingleSignOn keeps the card active: the card receives the value and USB is never
  // initialised.
  stays.handler->setSingleSignOn("S1", 1);  // does not choose again
  EXPECT_EQ(stays.card->lastSingleSignOn, 1);
  EXPECT_EQ(stays.usb->initDevicesCalls, 0);
}

// Two inits, mode 1 then mode 0, build each interface once and keep mode 1. The identity and key
// file for the USB interface are taken from mode 1, under the folder named by VELQOR_HOME.
TEST(Selection, InterfacesAreBuiltOnceAndTheFirstModeFixesTheIdentity) {
  tests::TempFolder home;
  ::setenv("VELQOR_HOME", home.path().c_str(), 1);
  FakeBed bed;
  bed.handler->init(1, nullptr, 2);
  bed.handler->init(0, nullptr, 2);
  EXPECT_EQ(bed.usbBuilt.load(), 1);
  EXPECT_EQ(bed.cardBuilt.load(), 1);
  EXPECT_EQ(bed.handler->initialisedMode(), 1);
  EXPECT_EQ(bed.usbIdentity.issuer, "kzcoovsh-j9");
  EXPECT_EQ(bed.usbIdentity.keyData, home.path() + "/client-security/client.pfx");
  EXPECT_EQ(PKSC11Handler::getInstallFolder(), home.path());

  // A separate bed whose first init uses mode 0 gets the other identity and its own key file in
  // the same folder.
  FakeBed library;
  library.handler->init(0, nullptr, 2);
  EXPECT_EQ(library.usbIdentity.issuer, "jfddqtctr-b9");
  EXPECT_EQ(library.usbIdentity.keyData, home.path() + "/client-security/velqor-dsc.pfx");

  ::setenv("VELQOR_HOME", "/no/such/folder", 1);
  EXPECT_EQ(PKSC11Handler::getInstallFolder(), "/no/such/folder") << "used without an existence test";
  ::unsetenv("VELQOR_HOME");
}

// Eight threads race on init; exactly one interface of each kind may be built.
TEST(Selection, ConcurrentInitsBuildOneSetOfInterfaces) {
  FakeBed bed;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { bed.handler->init(0, nullptr, 2); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bed.usbBuilt.load(), 1);
  EXPECT_EQ(bed.cardBuilt.load(), 1);
}

// The external handle is the first call on both interfaces, and clearing it is the last call on
// both.
TEST(Selection, CardHandleGoesToBothInterfacesInOrder) {
  FakeBed bed;
  bed.handler->init(0, reinterpret_cast<void*>(0x1234), 2);
  EXPECT_EQ(bed.usb->calls.front(), "setExternalHandle");
  EXPECT_EQ(bed.card->calls.front(), "setExternalHandle");
  bed.handler->clearExternalSmartcardHandle();
  EXPECT_EQ(bed.usb->calls.back(), "clearExternalHandle");
  EXPECT_EQ(bed.card->calls.back(), "clearExternalHandle");
}

// Each field gets a distinct value, so one copied into the wrong slot fails. tokenName becomes
// label, and info218 becomes certificateCount.
TEST(TokenInformation, CopiesEveryFieldOfTheDeviceInformation) {
  FakeBed bed;
  bed.prepareUsb = [](FakeDeviceInterface& device) {
    device.connected = {"S1"};
    DeviceInfo& info = device.deviceInfo["S1"];
    info.spareText1 = "s1";
    info.tokenName = "name";
    info.manufacturer = "maker";
    info.model = "VK-20000";
    info.firmwareVersion = "1.4.6";
    info.identityKeyId = "00FF";
    info.info215 = 215;
    info.info60 = 60;
    info.userPasswordRetries = 9;
    info.singleSignOn = 1;
    info.singleSignOnActive = 1;
    info.modelFlag = 1;
    info.fingerprintCapacity = 10;
    info.fingerprintSlotsFree = 8;
    info.info204 = 204;
    info.info218 = 218;
    info.spareText2 = "s2";
    info.spareText3 = "s3";
    info.cardInfoValue = 77;
  };
  bed.handler->init(0, nullptr, 2);
  TokenInfo info = bed.handler->getTokenInfo("S1");
  EXPECT_EQ(info.serialNumber, "S1");
  EXPECT_EQ(info.spareText1, "s1");
  EXPECT_EQ(info.label, "name");
  EXPECT_EQ(info.manufacturer, "maker");
  EXPECT_EQ(info.model, "VK-20000");
  EXPECT_EQ(info.firmwareVersion, "1.4.6");
  EXPECT_EQ(info.identityKeyId, "00FF");
  EXPECT_EQ(info.infoValue215, 215u);
  EXPECT_EQ(info.infoValue60, 60u);
  EXPECT_EQ(info.userPasswordRetries, 9u);
  EXPECT_EQ(info.singleSignOnEnabled, 1u);
  EXPECT_EQ(info.singleSignOnActive, 1u);
  EXPECT_EQ(info.modelFlag, 1u);
  EXPECT_EQ(info.fingerprintCapacity, 10u);
  EXPECT_EQ(info.fingerprintSlotsFree, 8u);
  EXPECT_EQ(info.infoValue204, 204u);
  EXPECT_EQ(info.certificateCount, 218u);
  EXPECT_EQ(info.spareText2, "s2");
  EXPECT_EQ(info.spareText3, "s3");
  EXPECT_EQ(info.cardInfoValue, 77u);

  // An unknown serial yields default information with empty texts.
  TokenInfo unknown = bed.handler->getTokenInfo("S9");
  EXPECT_TRUE(unknown.serialNumber.empty());
  EXPECT_TRUE(unknown.label.empty());
}

TEST(NoInterfaces, EverythingAnswersItsFailure) {
  LogCapture log;
  // With a factory that builds nothing, each call returns its failure value and logs the reason.
  PKSC11Handler handler(DeviceInterfaceFactory{});
  EXPECT_TRUE(handler.getConnectedDeviceList().empty());
  EXPECT_TRUE(handler.getTokenInfo("S1").serialNumber.empty());
  EXPECT_FALSE(handler.hasUnserializedDevice());
  EXPECT_EQ(handler.provisionDevice("S1", P71ProvisionConfig{}, nullptr).errorMessage,
            "CCID device interface not initialized");
  EXPECT_EQ(handler.initDevice("S1", true), -1);
  EXPECT_EQ(handler.getDeviceInitStatus(), -1);
  EXPECT_TRUE(log.contains("getConnectedDeviceList: interfaces not initialized"));
  EXPECT_TRUE(log.contains("getTokenInfo: deviceInterface is null"));
  EXPECT_TRUE(log.contains("Device interface not initialized"));
}

// Provisioning goes to the card interface even while USB is active, and USB stays active
// afterwards. The fake calls the progress callback once.
TEST(Provisioning, GoesToTheCardInterfaceWhateverIsActive) {
  FakeBed bed;
  bed.initWithUsbToken();
  int progressCalls = 0;
  P71ProvisionResult result =
      bed.handler->provisionDevice("C7", P71ProvisionConfig{}, [&](const std::string&, const std::string&) {
        ++progressCalls;
      });
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.serialNumber, "C7");
  EXPECT_EQ(progressCalls, 1);
  EXPECT_TRUE(bed.handler->provisionUnserializedDevice(P71ProvisionConfig{}, nullptr).success);
  EXPECT_EQ(bed.card->calls.back(), "provisionUnserialized");
  EXPECT_EQ(activeName(bed), "usb");
}

TEST(CardInterfaceWithoutReaders, ReachesNoChip) {
  LogCapture log;
  fakes::FakePcsc noReaders;
  CardEnvironment environment = CardEnvironment::system();
  environment.sleep = [](uint32_t) {};  // operations that find no token retry after pauses
  PKCS11CCIDDeviceInterface card(noReaders, environment);
  // With no readers, the chip operations return -201 and leave out null. Provisioning reports that
  // the device could not be opened, and the unserialized form finds no device.
  EXPECT_TRUE(card.getConnectedDeviceList().empty());
  EXPECT_TRUE(card.initDevices(2).empty());
  EXPECT_EQ(card.getDeviceInfo("S1"), nullptr);
  EXPECT_FALSE(card.hasUnserializedDevice());
  unsigned char* out = nullptr;
  int length = 0;
  const unsigned char id[16] = {};
  EXPECT_EQ(card.sign("S1", id, 16, "", id, 16, &out, &length), -201);
  EXPECT_EQ(card.decrypt("S1", id, 16, "", id, 16, &out, &length), -201);
  EXPECT_EQ(card.validateTokenPassword("S1", "pw", 1), -201);
  EXPECT_EQ(card.zeroizeKey("S1", "so"), -201);
  EXPECT_EQ(out, nullptr);
  P71ProvisionResult device = card.provisionDevice("S1", P71ProvisionConfig{}, nullptr);
  EXPECT_FALSE(device.success);
  EXPECT_EQ(device.errorMessage, "Failed to open device");
  EXPECT_TRUE(log.contains("CCID provisionDevice: openDevice failed: -106"));  // no reader for the serial
  EXPECT_EQ(card.provisionUnserialized(P71ProvisionConfig{}, nullptr).errorMessage, "No unserialized devices found");
}

}  // namespace
}  // namespace handler_test
