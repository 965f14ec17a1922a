/*
 * Runs USBHandler against a fake HID bus and a fake PC/SC layer to check how it finds tokens,
 * builds its device list and exchanges data with them. The fixture gives the handler an
 * Environment that points at both fakes, reads its clock from the fake HID, and asks a flag
 * whether card readers come first. Each test adds fake readers or HID devices, calls
 * refreshDeviceList to fill the list, then queries or exchanges by serial. Reader tokens answer
 * through readerToken's script, and HID tokens through onWrite callbacks that queue reply reports.
 */
#include <gtest/gtest.h>

#include "tests/transport_usb/FakeHid.h"
#include "tests/transport_usb/FakePcsc.h"
#include "transport/USBHandler.h"

using fakes::Bytes;
using fakes::FakeHid;
using fakes::FakeHidDevice;
using fakes::FakePcsc;

namespace {

// Every refresh and serial query in these tests passes this vendor.
constexpr uint32_t kVendor = 0xF055;

// A token behind a "VelqorDSC" reader: answers the serial and version queries and echoes requests.
std::function<Bytes(const Bytes&)> readerToken(const std::string& serial, const std::string& version) {
  return [serial, version](const Bytes& apdu) -> Bytes {
    Bytes reply;
    // Byte 3 of the APDU picks the answer, and at() throws on an APDU shorter than four bytes. Any
    // other instruction echoes everything from byte 7 on, so a request {7, 8, 9} sent as data
    // comes back unchanged.
    switch (apdu.at(3)) {
      case 0xD5: reply.assign(serial.begin(), serial.end()); break;
      case 0xD7: reply.assign(version.begin(), version.end()); break;
      default: reply.assign(apdu.begin() + 7, apdu.end()); break;
    }
    // Every reply ends in the status word 0x90 0x00.
    reply.insert(reply.end(), {0x90, 0x00});
    return reply;
  };
}

class UsbHandlerTest : public ::testing::Test {
 protected:
  USBHandler::Environment environment() {
    USBHandler::Environment env;
    env.hid = &hid_;
    env.pcsc = &pcsc_;
    // The lambda reads the fake's clock on each call, so time moves only when the fake HID moves
    // it.
    env.clockMs = [this] { return hid_.clock(); };
    // The flag is read at call time. The test that flips it still builds a new handler before
    // refreshing.
    env.cardReadersFirst = [this] { return windows8OrLater_; };
    return env;
  }

  FakeHidDevice& addHidToken(const std::string& path, const std::string& serial, uint16_t product = 33,
                             uint32_t channel = 0x01000000) {
    FakeHidDevice device;
    device.path = path;
    device.serial = serial;
    device.product = "VelqorKey " + path;
    device.productId = product;
    // add returns a reference into the fake's storage. Callers keep it to change onWrite or
    // failOpen after the handler has seen the device.
    FakeHidDevice& added = hid_.add(device);
    fakes::answerInit(added, channel);
    return added;
  }

  std::vector<std::string> serials() {
    std::vector<std::string> listed;
    for (const UsbDeviceRecord& r : handler_->devices()) listed.push_back(r.serial);
    return listed;
  }

  FakeHid hid_;
  FakePcsc pcsc_;
  bool windows8OrLater_ = true;
  // The handler is declared after the fakes and the flag, so environment() takes their addresses
  // only once they are built.
  std::unique_ptr<USBHandler> handler_ = std::make_unique<USBHandler>(environment());
};

TEST_F(UsbHandlerTest, ReaderTokensBelowTheMinimumFirmwareAreDropped) {
  pcsc_.readers = {{"VelqorDSC Reader 00 00", readerToken("OLD", "1.4.5")},
                   {"VelqorDSC Reader 00 01", readerToken("OK", "1.4.6")},
                   {"VelqorDSC Reader 01 00", readerToken("NEW", "1.10.0")}};
  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 33, 0, nullptr), 0);
  // The versions compare part by part as numbers: 1.10.0 passes and 1.4.5 falls below the 1.4.6
  // floor, although 1.10.0 would sort below 1.4.6 as text.
  EXPECT_EQ(serials(), (std::vector<std::string>{"OK", "NEW"}));
  for (const UsbDeviceRecord& r : handler_->devices()) EXPECT_EQ(r.cardFlag, 1);
}

TEST_F(UsbHandlerTest, HidPassRunsOnlyWhenNoReaderTokenIsFound) {
  addHidToken("/hid/a", "HIDTOKEN");
  pcsc_.readers = {{"VelqorDSC Reader 00 00", readerToken("READER", "1.5.0")}};
  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 33, 0, nullptr), 0);
  EXPECT_EQ(serials(), std::vector<std::string>{"READER"});

  // With no reader token left, the next refresh falls back to the HID pass.
  pcsc_.readers.clear();
  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 33, 0, nullptr), 0);
  EXPECT_EQ(serials(), std::vector<std::string>{"HIDTOKEN"});
}

// A token found behind a reader for one product does not hide another product's tokens on the
// HID bus: a card-family token on HID gets its record (and so answers) beside a reader token.
TEST_F(UsbHandlerTest, AReaderTokenOfAnotherProductDoesNotHideTheHidPass) {
  pcsc_.readers = {{"VelqorDSC Reader 00 00", readerToken("READER", "1.5.0")}};
  addHidToken("/hid/card", "HID49", 49);
  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 33, 0, nullptr), 0);
  // The second refresh, for product 49, keeps the record from the first refresh, for product 33,
  // so both serials are listed.
  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 49, 0, nullptr), 0);
  EXPECT_EQ(serials(), (std::vector<std::string>{"READER", "HID49"}));
}

TEST_F(UsbHandlerTest, CardFamilyUsesItsReaderOnlyOnNewerSystems) {
  // The token behind this reader reports an empty serial, so the one record shown comes from the
  // reader's name and the HID device, whose serial is CARD49, and not from two separate records.
  pcsc_.readers = {{"Brelvane Scanwork CARD49 0", readerToken("", "1.5.0")}};
  addHidToken("/hid/card", "CARD49", 49);

  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 49, 0, nullptr), 0);
  ASSERT_EQ(handler_->devices().size(), 1u);
  EXPECT_EQ(handler_->devices()[0].cardFlag, 1);

  windows8OrLater_ = false;
  // The handler is rebuilt so that the refresh runs with readers no longer first. The same token
  // is then listed from the HID pass, with cardFlag 0.
  handler_ = std::make_unique<USBHandler>(environment());
  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 49, 0, nullptr), 0);
  ASSERT_EQ(handler_->devices().size(), 1u);
  EXPECT_EQ(handler_->devices()[0].cardFlag, 0);
}

TEST_F(UsbHandlerTest, DeviceWithoutSerialIsListedUnderItsProductText) {
  addHidToken("/hid/x", "");
  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 33, 0, nullptr), 0);
  EXPECT_EQ(serials(), std::vector<std::string>{"VelqorKey /hid/x"});
  const uint32_t vendors[] = {kVendor}, products[] = {33}, interfaces[] = {0};
  // getDeviceSerials falls back to the same product text as the device list.
  EXPECT_EQ(handler_->getDeviceSerials(vendors, products, interfaces, 1), std::vector<std::string>{"VelqorKey /hid/x"});
}

TEST_F(UsbHandlerTest, RefreshForAnAbsentSerialFailsAndKeepsTheFilter) {
  FakeHidDevice& token = addHidToken("/hid/a", "A1");
  // -106 marks a serial that no device has.
  EXPECT_EQ(handler_->refreshDeviceList(kVendor, 33, 0, "ZZZ"), -106);
  EXPECT_TRUE(handler_->devices().empty());

  // An exchange with an empty list refreshes with the filter of the last refresh.
  token.onWrite = [](FakeHidDevice& d, const fakes::Report& written) {
    // The channel is little-endian in the report's first four bytes. Byte 3 is widened before the
    // shift by 24 so the shift is done on an unsigned value.
    uint32_t channel = written[0] | written[1] << 8 | written[2] << 16 | static_cast<uint32_t>(written[3]) << 24;
    // Bytes 8 to 11 of the reply to command 0x86 carry 0x44 little-endian, which getChannelId
    // reports below. Every other command gets the one byte 0xAA, hence a length of 1.
    Bytes reply = written[4] == 0x86 ? Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x44, 0, 0, 0, 2, 1, 0, 0, 0} : Bytes{0xAA};
    for (const fakes::Report& r : fakes::replyReports(channel, written[4], reply)) d.replies.push_back(r);
  };
  unsigned char reply[64];
  int length = 0;
  const unsigned char request[] = {0x40, 1, 2};
  ASSERT_EQ(handler_->getResponse("A1", request, sizeof request, reply, &length, sizeof reply, 0x90), 0);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(handler_->getChannelId("A1"), 0x44u);
}

TEST_F(UsbHandlerTest, TokenFailingInitDoesNotHideTheOthers) {
  // With no onWrite the device stays silent, and the refresh still succeeds with the other device.
  addHidToken("/hid/bad", "BAD").onWrite = nullptr;  // never answers INIT
  addHidToken("/hid/good", "GOOD");
  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 33, 0, nullptr), 0);
  EXPECT_EQ(serials(), std::vector<std::string>{"GOOD"});
  // -101 sets a serial that exists but fails to start apart from -106 for an absent serial.
  EXPECT_EQ(handler_->refreshDeviceList(kVendor, 33, 0, "BAD"), -101);
}

TEST_F(UsbHandlerTest, FindDeviceIndexRules) {
  addHidToken("/hid/a", "A");
  addHidToken("/hid/b", "B");
  EXPECT_EQ(handler_->findDeviceIndex(""), -1) << "empty list";
  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 33, 0, nullptr), 0);
  // An empty or null serial selects the first record once the list is filled.
  EXPECT_EQ(handler_->findDeviceIndex(""), 0);
  EXPECT_EQ(handler_->findDeviceIndex(nullptr), 0);
  EXPECT_EQ(handler_->findDeviceIndex("B"), 1);
  EXPECT_EQ(handler_->findDeviceIndex("C"), -1);
}

TEST_F(UsbHandlerTest, VersionAndByteOrderQueries) {
  FakeHidDevice& token = addHidToken("/hid/a", "A");
  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 33, 0, nullptr), 0);
  token.onWrite = [](FakeHidDevice& d, const fakes::Report& written) {
    uint32_t channel = written[0] | written[1] << 8 | written[2] << 16 | static_cast<uint32_t>(written[3]) << 24;
    // Bytes 5 and 6 both being zero means the query goes out with no payload.
    EXPECT_EQ(written[5] | written[6], 0) << "empty request";
    Bytes reply = written[4] == 0xD7 ? Bytes{'1', '.', '4', '.', '7'} : Bytes{1};
    for (const fakes::Report& r : fakes::replyReports(channel, written[4], reply)) d.replies.push_back(r);
  };
  std::string version;
  ASSERT_EQ(handler_->getVersion("A", &version), 0);
  EXPECT_EQ(version, "1.4.7");
  EXPECT_EQ(handler_->getEndianness("A"), 1u);
  // An unknown serial yields 150 here, but -106 from getVersion.
  EXPECT_EQ(handler_->getEndianness("nobody"), 150u);
  EXPECT_EQ(handler_->getVersion("nobody", &version), -106);

  token.onWrite = nullptr;  // silence: the byte order stays unknown, which means big-endian
  EXPECT_EQ(handler_->getEndianness("A"), 0u);
  hid_.device("/hid/a").failOpen = true;
  // A device that cannot be opened yields 155, unlike a silent one, which yields 0.
  EXPECT_EQ(handler_->getEndianness("A"), 155u);
}

TEST_F(UsbHandlerTest, ReaderExchangeReconnectsOnceOnItsOwnConnection) {
  pcsc_.readers = {{"VelqorDSC Reader 00 00", readerToken("R1", "1.5.0")}};
  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 33, 0, nullptr), 0);
  unsigned char reply[64];
  int length = 0;
  const unsigned char request[] = {7, 8, 9};
  // One communication error is absorbed by reconnecting and resending, so the echo still arrives.
  pcsc_.transmitFailures = {platform::pcsc::kCommError};
  ASSERT_EQ(handler_->getResponse("R1", request, sizeof request, reply, &length, sizeof reply, 0xD6), 0);
  EXPECT_EQ(Bytes(reply, reply + length), (Bytes{7, 8, 9}));

  // A second error in a row is not retried, and the exchange fails with -108.
  pcsc_.transmitFailures = {platform::pcsc::kCommError, platform::pcsc::kCommError};
  EXPECT_EQ(handler_->getResponse("R1", request, sizeof request, reply, &length, sizeof reply, 0xD6), -108);
}

TEST_F(UsbHandlerTest, LentHandleServesOnlyTheTokenInItsReader) {
  pcsc_.readers = {{"VelqorDSC Reader 00 00", readerToken("R1", "1.5.0")},
                   {"VelqorDSC Reader 00 01", readerToken("R2", "1.5.0")}};
  ASSERT_EQ(handler_->refreshDeviceList(kVendor, 33, 0, nullptr), 0);
  handler_->setExternalHandle(1);  // lent by a caller, connected to the first reader
  unsigned char reply[64];
  int length = 0;
  const unsigned char request[] = {1};
  ASSERT_EQ(handler_->getResponse("R1", request, 1, reply, &length, sizeof reply, 0xD6), 0);
  EXPECT_EQ(pcsc_.sentHandles.back(), 1);
  ASSERT_EQ(handler_->getResponse("R2", request, 1, reply, &length, sizeof reply, 0xD6), 0);
  // The lent handle is used only for the token in the reader it is connected to. R2 goes out on a
  // connection of its own.
  EXPECT_NE(pcsc_.sentHandles.back(), 1) << "R2 is not in the lent handle's reader";
  EXPECT_EQ(pcsc_.sentHandles.back() % 100, 2);

  // A handle that SCardStatus refuses does not replace the one already lent.
  handler_->setExternalHandle(99);  // SCardStatus refuses it: the lent handle stays
  ASSERT_EQ(handler_->getResponse("R1", request, 1, reply, &length, sizeof reply, 0xD6), 0);
  EXPECT_EQ(pcsc_.sentHandles.back(), 1);
  // Once the lent handle is cleared, R1 is served over the handler's own connection.
  handler_->clearExternalHandle();
  ASSERT_EQ(handler_->getResponse("R1", request, 1, reply, &length, sizeof reply, 0xD6), 0);
  EXPECT_NE(pcsc_.sentHandles.back(), 1);
}

}  // namespace

namespace {

TEST_F(UsbHandlerTest, SerialOfSeveralReadersIsListedOnce) {
  pcsc_.readers = {{"Brelvane Scanwork SN42 00 00", readerToken("", "1.5.0")},
                   {"Brelvane Scanwork SN42 00 01", readerToken("", "1.5.0")}};
  const uint32_t vendors[] = {0xF055}, products[] = {49}, interfaces[] = {0};
  // Both reader names carry SN42 after the product text, and the two readers produce a single
  // serial.
  EXPECT_EQ(handler_->getDeviceSerials(vendors, products, interfaces, 1), std::vector<std::string>{"SN42"});
}

}  // namespace
