// The card path end to end through the test bed's pcscd: the virtual chip in a vpcd slot, served
// by the emulator program or hosted in this process to steer its faults, and a second process
// that uses the same card. Only the card path is asked: no USB token is present.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "handler/PKSC11Handler.h"
#include "tests/support/CardOnlyHandler.h"
#include "tests/card/ChipOnFakeReader.h"
#include "tests/card/e2e/PeerProcess.h"
#include "tests/emulator/program/ChipServer.h"
#include "tests/testbed/EmulatorProcess.h"
#include "tests/testbed/ReaderState.h"

namespace card_test {
namespace {

const char* const kDerivationHex = "A1A2A3A4A5A6A7A8A9AAABACADAEAFB0";
const char* const kDerivationReg = "a1,a2,a3,a4,a5,a6,a7,a8,a9,aa,ab,ac,ad,ae,af,b0";
const char* const kPeerVariable = "VELQOR_CARD_PEER";
const uint16_t kSlot0Port = testbed::slotPort(testbed::kChipReader, 0);
const uint16_t kSlot1Port = testbed::slotPort(testbed::kChipReader, 1);
const std::string kSlot1Reader = testbed::slotName(testbed::kChipReader, 1);
const char* const kSlot1Serial = "VKCARD0002";

void writeSettings(tests::LogCapture& log, const std::string& derivation) {
  log.setMachineValues("\"logLevel\"=dword:00000003\n\"PaceKeyDerivationData\"=hex:" + derivation + "\n");
}

// The pauses at a tenth of their length: real waits (a reinserted card needs them), shorter runs.
CardEnvironment fastEnvironment() {
  CardEnvironment environment = CardEnvironment::system();
  environment.sleep = [](uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / 10));
  };
  return environment;
}

// pcscd sees an inserted or removed card on its next poll.
bool waitForSerial(PKCS11CCIDDeviceInterface& card, const std::string& serial, bool present, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> serials = card.getConnectedDeviceList();
    bool listed = std::find(serials.begin(), serials.end(), serial) != serials.end();
    if (listed == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(CardThroughPcscd, TheHandlerListsTheChipAndDescribesIt) {
  tests::LogCapture log;
  writeSettings(log, kDerivationReg);
  testbed::EmulatorProcess program(
      VELQOR_EMULATOR_PROGRAM,
      {"--chip", "port=" + std::to_string(kSlot0Port) +
                     ",serial=MCXCARD01,token=VKCARD0001,name=Card e2e,model=TR05-CHIP,firmware=3.1.4,derivation=" +
                     kDerivationHex});
  ASSERT_TRUE(program.start()) << (program.output().empty() ? "" : program.output().back());
  {
    PKSC11Handler handler(tests::cardOnly());
    ASSERT_EQ(handler.init(0, nullptr, 2), 0);
    std::vector<std::string> serials;
    for (int i = 0; i < 200 && serials.empty(); ++i) {
      serials = handler.getConnectedDeviceList();
      if (serials.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(serials, std::vector<std::string>{"VKCARD0001"});
    TokenInfo info = handler.getTokenInfo("VKCARD0001");
    EXPECT_EQ(info.serialNumber, "VKCARD0001");
    EXPECT_EQ(info.label, "Card e2e");
    EXPECT_EQ(info.model, "TR05-CHIP");
    EXPECT_EQ(info.firmwareVersion, "3.1.4");
    EXPECT_EQ(info.manufacturer, "Brelvane Scanworks");
    EXPECT_EQ(info.userPasswordRetries, 8u);
    EXPECT_EQ(info.cardInfoValue, 1u);
  }
  // Another derivation value: the chip's PACE key is not ours, no channel, no information.
  writeSettings(log, "00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f");
  {
    PKSC11Handler handler(tests::cardOnly());
    ASSERT_EQ(handler.init(0, nullptr, 2), 0);
    ASSERT_EQ(handler.getConnectedDeviceList(), std::vector<std::string>{"VKCARD0001"});
    EXPECT_TRUE(handler.getTokenInfo("VKCARD0001").serialNumber.empty());
    EXPECT_TRUE(log.contains("CCID enablePace: authentication token mismatch"));
    EXPECT_TRUE(log.contains("CCID getDeviceInfo: device initialization failed"));
  }
  EXPECT_EQ(program.stop(), 0);
}

// The chip in slot 1, hosted here, and this process's card interface.
class ChipInSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    writeSettings(log, kDerivationReg);
    std::string error;
    std::optional<velqor::emulator::program::ChipOptions> options = velqor::emulator::program::parseChipOptions(
        "port=" + std::to_string(kSlot1Port) + ",serial=MCXCARD02,token=" + kSlot1Serial + ",derivation=" + kDerivationHex, error);
    ASSERT_TRUE(options) << error;
    served = std::make_unique<velqor::emulator::program::ServedChip>(*options);
    ASSERT_TRUE(served->open(error)) << error;
    ASSERT_TRUE(testbed::waitForCardStateAt(options->port, testbed::CardState::Present, 20000, &error)) << error;
    card = std::make_unique<PKCS11CCIDDeviceInterface>(platform::pcsc::systemApi(), fastEnvironment());
    ASSERT_TRUE(waitForSerial(*card, kSlot1Serial, true));
  }

  // The next test puts its chip into the same slot: pcscd has to see this one gone first.
  void TearDown() override {
    card.reset();
    if (!served) return;
    served->close();
    std::string error;
    EXPECT_TRUE(testbed::waitForCardStateAt(served->options().port, testbed::CardState::Empty, 20000, &error))
        << error;
  }

  // The card a removal fault took out: pcscd counts it gone (however short the test's look), the
  // card goes back in, and pcscd counts it back.
  void seenOutThenBack(uint16_t events) {
    std::string error;
    ASSERT_TRUE(testbed::waitForCardEvents(kSlot1Reader, events, 1, testbed::CardState::Empty, 20000, &error)) << error;
    ASSERT_TRUE(served->reinsert());
    ASSERT_TRUE(testbed::waitForCardEvents(kSlot1Reader, events, 2, testbed::CardState::Present, 20000, &error))
        << error;
  }

  // Runs this test binary's peer test in another process; its exit status.
  int runPeer(const std::string& task) { return runPeerTest("CardPeerProcess.RunsItsTask", kPeerVariable, task); }

  tests::LogCapture log;
  std::unique_ptr<velqor::emulator::program::ServedChip> served;
  std::unique_ptr<PKCS11CCIDDeviceInterface> card;
};

TEST_F(ChipInSlot, RemovalMidCommandFailsAndTheReinsertedCardWorks) {
  ASSERT_NE(card->getDeviceInfo(kSlot1Serial), nullptr);
  std::optional<uint16_t> events = testbed::cardEventCount(kSlot1Reader);
  ASSERT_TRUE(events);
  served->chip().addFault(ChipFault{ChipFaultKind::Removal, uint8_t{0xB0}, 1, 0});  // out until put back
  EXPECT_EQ(card->getDeviceInfo(kSlot1Serial), nullptr);
  EXPECT_EQ(served->chip().faultsFired(ChipFaultKind::Removal), 1);
  seenOutThenBack(*events);
  DeviceInfo* info = nullptr;
  for (int i = 0; i < 100 && info == nullptr; ++i) {
    waitForSerial(*card, kSlot1Serial, true);
    info = card->getDeviceInfo(kSlot1Serial);
    if (info == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->tokenName, "VelqorKey");
}

// The connection that saw the card leave is reconnected as soon as the reader reports the card
// gone or reset: the next operation sets up its channel at once, without trying it through a
// connection that is no longer there and without a rerun.
TEST_F(ChipInSlot, APulledAndReinsertedCardIsReconnectedAtOnce) {
  std::vector<uint32_t> pauses;
  CardEnvironment environment = fastEnvironment();
  environment.sleep = [&pauses](uint32_t milliseconds) {
    pauses.push_back(milliseconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / 10));
  };
  PKCS11CCIDDeviceInterface own(platform::pcsc::systemApi(), environment);
  ASSERT_TRUE(waitForSerial(own, kSlot1Serial, true));
  ASSERT_NE(own.getDeviceInfo(kSlot1Serial), nullptr);
  std::optional<uint16_t> events = testbed::cardEventCount(kSlot1Reader);
  ASSERT_TRUE(events);
  served->chip().addFault(ChipFault{ChipFaultKind::Removal, uint8_t{0xB0}, 1, 0});
  EXPECT_EQ(own.getDeviceInfo(kSlot1Serial), nullptr);
  ASSERT_EQ(served->chip().faultsFired(ChipFaultKind::Removal), 1);
  // pcscd learns of the hang-up a moment after the failed command: a connection made before that
  // would still reach the leaving card, so the card is seen gone before it is seen back.
  seenOutThenBack(*events);

  const size_t logMark = log.text().size();
  pauses.clear();
  const auto reinserted = std::chrono::steady_clock::now();
  DeviceInfo* info = own.getDeviceInfo(kSlot1Serial);
  const auto took = std::chrono::steady_clock::now() - reinserted;
  const std::string lines = log.text().substr(logMark);
  ASSERT_NE(info, nullptr) << lines;
  EXPECT_EQ(lines.find("CCID enablePace: retry attempt"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("session lost"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("no session for"), std::string::npos) << lines;
  EXPECT_LE(pauses.size(), 1u) << lines;  // at most the settle pause of one new connection
  EXPECT_LT(took, std::chrono::seconds(1)) << lines;
}

TEST_F(ChipInSlot, AResetByAnotherProcessCostsANewChannelNotAFailure) {
  ASSERT_NE(card->getDeviceInfo(kSlot1Serial), nullptr);
  const int runs = served->chip().paceRuns();
  ASSERT_EQ(runPeer("reset"), 0);
  EXPECT_FALSE(served->chip().channelOpen());
  ASSERT_NE(card->getDeviceInfo(kSlot1Serial), nullptr);
  EXPECT_EQ(served->chip().paceRuns(), runs + 1);
  EXPECT_TRUE(log.contains("CCID getDeviceInfo: secure channel was gone"));
}

TEST_F(ChipInSlot, AWrongAnswerMacFailsOnce) {
  ASSERT_NE(card->getDeviceInfo(kSlot1Serial), nullptr);
  served->chip().addFault(ChipFault{ChipFaultKind::WrongAnswerMac, uint8_t{0xB0}, 1, 0});
  EXPECT_EQ(card->getDeviceInfo(kSlot1Serial), nullptr);
  EXPECT_TRUE(log.contains("CCID secure: answer MAC mismatch"));
  EXPECT_NE(card->getDeviceInfo(kSlot1Serial), nullptr);
}

TEST_F(ChipInSlot, TwoProcessesTakingTurnsBothSucceed) {
  ASSERT_NE(card->getDeviceInfo(kSlot1Serial), nullptr);
  int peerStatus = -1;
  std::thread peer([&] { peerStatus = runPeer("operations"); });
  int failures = 0;
  for (int i = 0; i < 6; ++i) {
    if (card->getDeviceInfo(kSlot1Serial) == nullptr) ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  peer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(peerStatus, 0);
}

TEST_F(ChipInSlot, ALentHandleWhoseOwnerHoldsATransactionStillWorks) {
  platform::pcsc::Api& api = platform::pcsc::systemApi();
  platform::pcsc::CardContext context = 0;
  ASSERT_EQ(api.establishContext(&context), 0);
  platform::pcsc::CardHandle handle = 0;
  uint32_t protocol = 0;
  ASSERT_EQ(api.connect(context, kSlot1Reader.c_str(), &handle, &protocol), 0);
  ASSERT_EQ(api.beginTransaction(handle), 0);
  card->setExternalHandle(handle);
  DeviceInfo* info = card->getDeviceInfo(kSlot1Serial);
  EXPECT_NE(info, nullptr);
  EXPECT_EQ(card->findSession(kSlot1Serial).cardHandle, 0);  // all of it went over the lent handle
  card->clearExternalHandle();
  EXPECT_EQ(api.endTransaction(handle), 0);
  api.disconnect(handle);
  api.releaseContext(context);
}

// The other process of the tests above; skipped unless they start it.
TEST(CardPeerProcess, RunsItsTask) {
  const char* task = std::getenv(kPeerVariable);
  if (task == nullptr) GTEST_SKIP() << "runs only as another test's peer process";
  if (std::string(task) == "reset") {
    platform::pcsc::Api& api = platform::pcsc::systemApi();
    platform::pcsc::CardContext context = 0;
    ASSERT_EQ(api.establishContext(&context), 0);
    platform::pcsc::CardHandle handle = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(api.connect(context, kSlot1Reader.c_str(), &handle, &protocol), 0);
    ASSERT_EQ(api.reconnect(handle, &protocol), 0);  // resets the card
    api.disconnect(handle);
    api.releaseContext(context);
    return;
  }
  PKCS11CCIDDeviceInterface card(platform::pcsc::systemApi(), fastEnvironment());
  ASSERT_TRUE(waitForSerial(card, kSlot1Serial, true));
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(card.getDeviceInfo(kSlot1Serial), nullptr) << "turn " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  if (::testing::Test::HasFailure()) std::exit(1);
}

}  // namespace
}  // namespace card_test
