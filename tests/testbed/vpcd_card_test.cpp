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

// An internet address and its text, for either family.
struct Address {
  sockaddr_storage socket{};
  socklen_t length = 0;
  std::string text;
};

Address addressOf(const sockaddr* address) {
  Address result;
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    result.length = sizeof(sockaddr_in);
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else {
    result.length = sizeof(sockaddr_in6);
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  std::memcpy(&result.socket, address, result.length);
  result.text = text;
  return result;
}

Address addressOf(const char* text) {
  sockaddr_storage address{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1) {
    address.ss_family = AF_INET;
  } else {
    address.ss_family = AF_INET6;
    inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
  }
  return addressOf(reinterpret_cast<sockaddr*>(&address));
}

// The addresses of this machine a card must not reach the readers from: another loopback address
// of each family and every IPv4 and IPv6 address of the machine's interfaces but 127.0.0.1 (a
// link-local IPv6 address keeps its interface).
std::vector<Address> otherAddresses() {
  std::vector<Address> addresses{addressOf("127.0.0.2"), addressOf("::1")};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) {
      continue;
    }
    Address address = addressOf(entry->ifa_addr);
    if (address.text != "127.0.0.1" && address.text != "::1") addresses.push_back(address);
  }
  freeifaddrs(list);
  return addresses;
}

// 0 when a connection to the address and port is taken, else the error.
int connectError(Address address, uint16_t port) {
  reinterpret_cast<sockaddr_in*>(&address.socket)->sin_port = htons(port);  // the same place in both families
  int fd = ::socket(address.socket.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int error = ::connect(fd, reinterpret_cast<sockaddr*>(&address.socket), address.length) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// The readers take cards from programs of this machine only: every port takes a connection on
// 127.0.0.1 (pcscd serves it), and no other address of the machine reaches it.
TEST(PcscTestBedReaders, RefuseCardsFromAnyOtherAddress) {
  const Address loopback = addressOf("127.0.0.1");
  const std::vector<Address> others = otherAddresses();
  for (const testbed::TestbedReader& reader : testbed::kTestbedReaders) {
    for (int slot : {0, 1}) {
      const uint16_t port = testbed::slotPort(reader, slot);
      EXPECT_EQ(connectError(loopback, port), 0) << testbed::slotName(reader, slot) << " takes no card from 127.0.0.1";
      for (const Address& address : others) {
        EXPECT_NE(connectError(address, port), 0) << testbed::slotName(reader, slot) << " from " << address.text;
      }
    }
  }
  // The connections above were cards that said nothing: the next test finds the readers empty.
  for (const testbed::TestbedReader& reader : testbed::kTestbedReaders) {
    for (int slot : {0, 1}) {
      std::string error;
      EXPECT_TRUE(testbed::waitForCardStateAt(testbed::slotPort(reader, slot), testbed::CardState::Empty, 20000, &error))
          << error;
    }
  }
}

}  // namespace
