// The PC/SC layer against the real pcscd of the test bed, with virtual cards in its vpcd readers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  if (apdu.size() < 7 || apdu[0] != 0xFF || apdu[1] != 0xFF) return {0x6D, 0x00};
  if (apdu[3] == 0xD5) reply.assign(serial.begin(), serial.end());
  else if (apdu[3] == 0xD7) reply = {'1', '.', '5', '.', '0'};
  else reply.assign(apdu.begin() + 7, apdu.end());
  reply.insert(reply.end(), {0x90, 0x00});
  return reply;
}

class PcscTestBed : public ::testing::Test {
 protected:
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

  VpcdCard wrapped_{kWrappedReaderPort, [](const Bytes& apdu) { return wrappedToken(apdu, "WRAP0001"); }};
  VpcdCard named_{kNamedReaderPort, [](const Bytes& apdu) { return wrappedToken(apdu, "ignored"); }};
};

TEST_F(PcscTestBed, ListsTokenReadersAndTheirSerials) {
  VelqorUSBSmartCard card;
  std::vector<std::string> readers = card.listReaders(VelqorUSBSmartCard::kAllReaders);
  EXPECT_NE(std::find(readers.begin(), readers.end(), slotName(kWrappedReader, 0)), readers.end());
  EXPECT_NE(std::find(readers.begin(), readers.end(), slotName(kChipReader, 0)), readers.end());
  EXPECT_EQ(card.listReaders(VelqorUSBSmartCard::kChipReaders),
            (std::vector<std::string>{slotName(kChipReader, 0), slotName(kChipReader, 1)}));

  EXPECT_EQ(card.getConnectedDevices(0, 0, 0, 1), std::vector<std::string>{"WRAP0001"});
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
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i);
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

  wrapped_.remove();  // unplugged: the exchange fails, reconnect included
  EXPECT_NE(handler.getResponse("WRAP0001", request, sizeof request, reply, &length, sizeof reply, 0x90), 0);
}

// The addresses of this machine a card must not reach the readers from: another loopback address
// and every IPv4 address of the machine's interfaces.
std::vector<in_addr> otherAddresses() {
  std::vector<in_addr> addresses(1);
  inet_pton(AF_INET, "127.0.0.2", &addresses[0]);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    in_addr address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if (address.s_addr != htonl(INADDR_LOOPBACK)) addresses.push_back(address);
  }
  freeifaddrs(list);
  return addresses;
}

// 0 when a connection to the address and port is taken, else the error.
int connectError(in_addr address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr = address;
  int error = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// The readers take cards from programs of this machine only: no other address reaches a port,
// while the loopback address does (the fixture's cards above).
TEST(PcscTestBedReaders, RefuseCardsFromAnyOtherAddress) {
  for (const testbed::TestbedReader& reader : testbed::kTestbedReaders) {
    for (int slot : {0, 1}) {
      for (in_addr address : otherAddresses()) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        EXPECT_EQ(connectError(address, testbed::slotPort(reader, slot)), ECONNREFUSED)
            << testbed::slotName(reader, slot) << " from " << text;
      }
    }
  }
}

}  // namespace
