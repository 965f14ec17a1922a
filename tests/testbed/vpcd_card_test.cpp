// The PC/SC layer against the real pcscd of the test bed, with virtual cards in its vpcd readers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/testbed/ReaderState.h"
#include "tests/testbed/VpcdCard.h"
#include "transport/USBHandler.h"
#include "transport/VelqorUSBSmartCard.h"

using testbed::Bytes;
using testbed::VpcdCard;

namespace {

using testbed::kChipReader;
using testbed::kNamedReader;
using testbed::kWrappedReader;
using testbed::slotName;

constexpr uint16_t kWrappedReaderPort = kWrappedReader.port;
constexpr uint16_t kNamedReaderPort = kNamedReader.port;

// A token behind its reader: answers the serial and version queries and echoes other requests.
Bytes wrappedToken(const Bytes& apdu, const std::string& serial) {
  Bytes reply;
  // Shorter than the 7-byte header, or not starting 0xFF 0xFF: only the two status bytes come
  // back.
  if (apdu.size() < 7 || apdu[0] != 0xFF || apdu[1] != 0xFF) return {0x6D, 0x00};
  if (apdu[3] == 0xD5) reply.assign(serial.begin(), serial.end());
  else if (apdu[3] == 0xD7) reply = {'1', '.', '5', '.', '0'};
  else reply.assign(apdu.begin() + 7, apdu.end());
  reply.insert(reply.end(), {0x90, 0x00});
  return reply;
}

class PcscTestBed : public ::testing::Test {
 protected:
  // pcscd polls vpcd readers, so every test starts only once it reports both cards present;
  // otherwise its first command could find no card.
  void SetUp() override {
    ASSERT_TRUE(wrapped_.insert()) << "no vpcd reader on port " << kWrappedReaderPort
                                   << ": start the test bed (scripts/testbed start)";
    ASSERT_TRUE(named_.insert());
    for (uint16_t port : {kWrappedReaderPort, kNamedReaderPort}) {
      std::string error;
      ASSERT_TRUE(testbed::waitForCardStateAt(port, testbed::CardState::Present, 20000, &error)) << error;
    }
  }

  // The next test inserts its cards into the same slots: pcscd has to see these gone first.
  void TearDown() override {
    wrapped_.remove();
    named_.remove();
    for (uint16_t port : {kWrappedReaderPort, kNamedReaderPort}) {
      std::string error;
      EXPECT_TRUE(testbed::waitForCardStateAt(port, testbed::CardState::Empty, 20000, &error)) << error;
    }
  }

  // Each fixture builds its own cards, which its destructor removes if TearDown has not.
  VpcdCard wrapped_{kWrappedReaderPort, [](const Bytes& apdu) { return wrappedToken(apdu, "WRAP0001"); }};
  // The serial here is never reported: the named reader's serial comes from its reader name, as
  // ListsTokenReadersAndTheirSerials expects.
  VpcdCard named_{kNamedReaderPort, [](const Bytes& apdu) { return wrappedToken(apdu, "ignored"); }};
};

TEST_F(PcscTestBed, ListsTokenReadersAndTheirSerials) {
  VelqorUSBSmartCard card;
  std::vector<std::string> readers = card.listReaders(VelqorUSBSmartCard::kAllReaders);
  EXPECT_NE(std::find(readers.begin(), readers.end(), slotName(kWrappedReader, 0)), readers.end());
  // The chip reader is listed by name even though no card is in it.
  EXPECT_NE(std::find(readers.begin(), readers.end(), slotName(kChipReader, 0)), readers.end());
  EXPECT_EQ(card.listReaders(VelqorUSBSmartCard::kChipReaders),
            (std::vector<std::string>{slotName(kChipReader, 0), slotName(kChipReader, 1)}));

  EXPECT_EQ(card.getConnectedDevices(0, 0, 0, 1), std::vector<std::string>{"WRAP0001"});
  // Both of the named reader's slots report the same serial, taken from the reader's name.
  EXPECT_EQ(card.getConnectedDevices(0, 0, 0, 2), (std::vector<std::string>(2, testbed::serialInName(kNamedReader))))
      << "both slots of the named reader carry the serial in their name";
}

TEST_F(PcscTestBed, WrappedExchangeThroughTheReader) {
  VelqorUSBSmartCard card;
  card.getConnectedDevices(0, 0, 0, 0);
  CardHandle handle = 0;
  uint32_t protocol = 0;
  ASSERT_EQ(card.connect("WRAP0001", &handle, &protocol), 0);
  Bytes request(2044);
  // The bytes count up and wrap after 255, so a dropped, doubled or reordered block of the echo
  // shows up as a mismatch.
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i);
  // The reply buffer is larger than the request, so an echo of the full length still fits.
  std::vector<unsigned char> reply(4096);
  int length = 0;
  ASSERT_EQ(card.transmit(request.data(), static_cast<int>(request.size()), reply.data(), &length,
                          static_cast<int>(reply.size()), 0xD9, handle, protocol),
            0);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + length), request);
  std::string reader = card.readerOfHandle(handle);
  EXPECT_EQ(reader, slotName(kWrappedReader, 0));
  card.disconnect(handle);
}

TEST_F(PcscTestBed, UsbHandlerFindsTheReaderTokenAndExchanges) {
  USBHandler handler;
  ASSERT_EQ(handler.refreshDeviceList(0xF055, 33, 0, nullptr), 0);
  std::vector<std::string> serials;
  for (const UsbDeviceRecord& record : handler.devices()) serials.push_back(record.serial);
  EXPECT_EQ(serials, std::vector<std::string>{"WRAP0001"}) << "filter 1 keeps the VelqorDSC readers";

  const unsigned char request[] = {0x40, 1, 2, 3};
  unsigned char reply[64];
  int length = 0;
  ASSERT_EQ(handler.getResponse("WRAP0001", request, sizeof request, reply, &length, sizeof reply, 0x90), 0);
  EXPECT_EQ(Bytes(reply, reply + length), Bytes(request, request + sizeof request));

  // TearDown's remove() then does nothing more, and its wait for an empty slot still holds.
  wrapped_.remove();  // unplugged: the exchange fails, reconnect included
  EXPECT_NE(handler.getResponse("WRAP0001", request, sizeof request, reply, &length, sizeof reply, 0x90), 0);
}

// The readers take cards only on their sockets, which only the test bed's user and root may
// connect to (mode 0600): every slot's socket is such a socket and takes a card from this process.
TEST(PcscTestBedReaders, TakeCardsOnOwnerOnlySockets) {
  for (const testbed::TestbedReader& reader : testbed::kTestbedReaders) {
    for (int slot : {0, 1}) {
      const uint16_t port = testbed::slotPort(reader, slot);
      const std::string path = testbed::cardSocketPath(port);
      struct stat found {};
      ASSERT_EQ(::lstat(path.c_str(), &found), 0) << testbed::slotName(reader, slot) << ": no card socket " << path;
      EXPECT_TRUE(S_ISSOCK(found.st_mode)) << path;
      // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0600.
      EXPECT_EQ(found.st_mode & 07777, 0600u) << path << " is open to others";
      // Each card lives for one iteration only: its destructor removes it, so the loop below can
      // wait for every slot to be empty.
      VpcdCard card(port, [](const Bytes&) { return Bytes{0x6D, 0x00}; });
      EXPECT_TRUE(card.insert(2000)) << testbed::slotName(reader, slot) << " takes no card on " << path;
    }
  }
  // Those cards are gone again: the next test finds the readers empty.
  for (const testbed::TestbedReader& reader : testbed::kTestbedReaders) {
    for (int slot : {0, 1}) {
      std::string error;
      // pcscd may still report a card until its next poll, so each slot is waited on rather than
      // checked once.
      EXPECT_TRUE(testbed::waitForCardStateAt(testbed::slotPort(reader, slot), testbed::CardState::Empty, 20000, &error))
          << error;
    }
  }
}

}  // namespace
