// Provisioning from the window's flow with the real core library: a blank virtual chip in the test
// bed's "VelqorKey Reader" (pcscd), the key material from the "ProvisioningKeyFile" setting, and
// the window's side of the outcome: the chip's new serial adopted, its information read, and the
// change of the default user password asked for.
#include <gtest/gtest.h>
#include <FL/Fl.H>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "handler/PKSC11Handler.h"
#include "manager/CoreApi.h"
#include "manager/DeviceEvents.h"
#include "manager/Provisioning.h"
#include "manager/UiTaskQueue.h"
#include "manager/ui/ImageCache.h"
#include "tests/card_provisioning/TestBedProvisionConfig.h"
#include "tests/manager/harness/XvfbServer.h"
#include "tests/manager/services/CertificateFiles.h"
#include "tests/manager/services/DialogAnswerer.h"
#include "tests/support/LogCapture.h"
#include "tests/testbed/EmulatorProcess.h"
#include "tests/testbed/TestbedReaders.h"

namespace {

using manager_tests::DialogAnswerer;
using manager_tests::pumpUntil;

// The test bed's "Brelvane Scanwork 5A3C0001" reader is always present, and a named reader counts
// as a plugged-in USB token without any exchange. The default handler asks the USB interface first
// and stays with it while that lists a token, so there it never reaches the card token: as on a
// machine with a USB token plugged in beside a card. The flow gets a handler of the card path alone.
DeviceInterfaceFactory cardPathOnly() {
  DeviceInterfaceFactory factory;
  factory.card = DeviceInterfaceFactory::production().card;
  return factory;
}

const std::vector<uint8_t> kDerivation = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8,
                                          0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0};

TEST(ProvisioningFlowThroughPcscd, BlankChipBehindTheReaderBecomesATokenToChangeThePasswordOf) {
  gui_harness::XvfbServer server;
  if (!server.start("1920x1080x24")) GTEST_SKIP() << "Xvfb not available";
  ::setenv("DISPLAY", server.display().c_str(), 1);
  Fl::check();  // opens the display
  const char* images = std::getenv("VELQOR_MANAGER_IMAGES");
  manager::ui::setImagesFolder(images ? images : "manager/images");
  UiTaskQueue::instance().attachToFltk();

  tests::LogCapture log;
  tests::TempFolder folder;
  std::string keyFile = folder.path() + "/provisioning.key";
  P71ProvisionConfig material = provisioning_test::testBedProvisionConfig(kDerivation);
  manager_tests::writeFile(keyFile, std::vector<unsigned char>(material.keyMaterial, material.keyMaterial + 192));
  ::chmod(keyFile.c_str(), 0600);
  log.setMachineValues("\"logLevel\"=dword:00000003\n"
                       "\"PaceKeyDerivationData\"=hex:b1,b2,b3,b4,b5,b6,b7,b8,b9,ba,bb,bc,bd,be,bf,c0\n"
                       "\"ProvisioningKeyFile\"=\"" + keyFile + "\"\n");

  testbed::EmulatorProcess program(VELQOR_EMULATOR_PROGRAM, {"--chip", testbed::portOption(testbed::kChipReader, 0) + ",serial=MCXFLOW01,state=blank"});
  ASSERT_TRUE(program.start()) << (program.output().empty() ? "" : program.output().back());
  PKSC11Handler handler(cardPathOnly());
  ASSERT_EQ(handler.init(1, nullptr, 2), 0);
  std::unique_ptr<CoreApi> core = makeCoreLibraryApi(&handler);
  bool blank = false;
  for (int i = 0; i < 200 && !blank; ++i) {
    blank = core->hasUnserializedDevice();
    if (!blank) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(blank);

  std::string current = kUnserializedSerial;
  std::vector<std::string> hooks, overlays;
  auto alive = std::make_shared<int>(0);
  manager::ProvisioningFlow::Window window;
  window.alive = alive;
  window.showProcessing = [&](const std::string& text) { overlays.push_back("show " + text); };
  window.hideProcessing = [&] { overlays.push_back("hide"); };
  window.prepare = [&] { hooks.push_back("prepare"); };
  window.currentSerial = [&] { return current; };
  window.adoptSerial = [&](const std::string& serial) {
    hooks.push_back("adopt");
    current = serial;
  };
  window.showDeviceInfo = [&] { hooks.push_back("device info"); };
  window.currentTokenInfo = [&] { return core->tokenInfo(current); };
  window.showUserLogin = [&] { hooks.push_back("user login"); };
  window.forcedPasswordChange = [&] { hooks.push_back("forced change"); };
  manager::ProvisioningFlow flow(*core, window);

  DialogAnswerer answerer;
  ASSERT_TRUE(flow.startProvisioning(kUnserializedSerial, true));
  ASSERT_TRUE(pumpUntil([&] { return overlays.size() == 2; }, 120));
  EXPECT_EQ(overlays, (std::vector<std::string>{"show Initialising token for first use...", "hide"}));
  ASSERT_GE(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0], "confirm Blank Token Detected");
  EXPECT_EQ(answerer.seen, (std::vector<std::string>{"confirm Blank Token Detected"}));  // no error shown
  EXPECT_EQ(hooks, (std::vector<std::string>{"prepare", "adopt", "device info", "forced change"}));
  EXPECT_EQ(current.rfind("BS", 0), 0u) << current;
  EXPECT_TRUE(log.contains("Provision completed successfully"));
  EXPECT_FALSE(log.contains("Provision retry attempt"));
  EXPECT_FALSE(core->hasUnserializedDevice());
  EXPECT_EQ(core->connectedDevices(), std::vector<std::string>{current});

  TokenInfo info = core->tokenInfo(current);
  EXPECT_EQ(info.serialNumber, current);
  EXPECT_EQ(info.label, "VelqorKey");
  EXPECT_EQ(info.model, "TR57KM-DSC");
  EXPECT_EQ(info.firmwareVersion, "2.0.0");
  EXPECT_EQ(info.cardInfoValue, 1u);
  EXPECT_FALSE(manager::isBlankToken(info));  // provisioned: never offered again
  EXPECT_EQ(manager::afterProvision(info), manager::AfterProvision::ForcedPasswordChange);
  int counter = 0;
  EXPECT_EQ(core->validatePassword(current, "794013", 1, counter), 0);  // the default password opens it
}

}  // namespace
