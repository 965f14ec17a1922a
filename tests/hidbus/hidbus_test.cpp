// Runs against the virtual HID bus (LD_LIBRARY_PATH puts it in place of hidapi's library).
#include <hidapi.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <thread>

#include "tests/support/TempFolder.h"

namespace {

// Each test gets its own temporary folder holding one token description, "T1". The fixture also
// listens on that token's socket, so a test thread plays the token by accepting a connection.
class HidBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this check the tests would talk to real hidraw devices, and their results would mean
    // nothing.
    ASSERT_EQ(std::wcscmp(hid_error(nullptr), L"virtual HID bus"), 0) << "the real hidapi was loaded";
    // The variable must be set before any hidapi call, because every enumerate and open reads it
    // again.
    setenv("VELQOR_HIDBUS_DIR", folder_.path().c_str(), 1);
    socketPath_ = folder_.path() + "/T1.sock";
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath_.c_str());
    // The socket is bound and listening before the description file exists, so any open that finds
    // the token can connect.
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    // The vendor id is written in hex and the product id in decimal; both are read with base 0.
    std::ofstream(folder_.path() + "/T1.token") << "path=vhid:T1\nvendor_id=0xF055\nproduct_id=33\nserial=T1\n"
                                                   "product=VelqorKey\ninterface=0\nsocket=" << socketPath_ << "\n";
  }
  void TearDown() override {
    ::close(listener_);
    unsetenv("VELQOR_HIDBUS_DIR");
  }

  tests::TempFolder folder_;
  std::string socketPath_;
  int listener_ = -1;
};

TEST_F(HidBusTest, EnumeratesTokensOfTheFolder) {
  hid_device_info* list = hid_enumerate(0xF055, 33);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->path, "vhid:T1");
  EXPECT_EQ(std::wcscmp(list->serial_number, L"T1"), 0);
  EXPECT_EQ(list->interface_number, 0);
  EXPECT_EQ(list->next, nullptr);
  hid_free_enumeration(list);
  // Product 49 matches no token, so the vendor match alone is not enough.
  EXPECT_EQ(hid_enumerate(0xF055, 49), nullptr);
}

// The token thread inverts the first byte it receives and echoes the packet. Byte 0 of out is the
// report id, so out[1] 0x11 arrives as byte 0 and returns as 0xEE, and out[2] 0x22 comes back in
// in[1].
TEST_F(HidBusTest, ReportsTravelWholeAndSilenceTimesOut) {
  std::thread token([this] {
    int peer = ::accept(listener_, nullptr, nullptr);
    unsigned char report[64];
    ASSERT_EQ(::recv(peer, report, sizeof report, 0), 64);
    report[0] ^= 0xFF;
    ::send(peer, report, sizeof report, 0);
    ::close(peer);  // then the token disappears
  });
  hid_device* device = hid_open_path("vhid:T1");
  ASSERT_NE(device, nullptr);
  unsigned char out[65] = {0, 0x11, 0x22};
  // hid_write reports the caller's 65 bytes, although 64 were sent.
  EXPECT_EQ(hid_write(device, out, sizeof out), 65);
  unsigned char in[64];
  ASSERT_EQ(hid_read_timeout(device, in, sizeof in, 2000), 64);
  EXPECT_EQ(in[0], 0xEE);
  EXPECT_EQ(in[1], 0x22);
  token.join();
  // Once the peer has closed, poll reports the socket readable and recv returns 0, which reads as
  // -1.
  EXPECT_EQ(hid_read_timeout(device, in, sizeof in, 100), -1) << "gone";
  hid_close(device);
  EXPECT_EQ(hid_open_path("vhid:nobody"), nullptr);
}

// The token accepts but sends nothing for 300 ms, longer than the 50 ms read, so the read returns
// 0 instead of an error.
TEST_F(HidBusTest, SilentTokenGivesNoReport) {
  std::thread token([this] {
    int peer = ::accept(listener_, nullptr, nullptr);
    usleep(300000);
    ::close(peer);
  });
  hid_device* device = hid_open_path("vhid:T1");
  ASSERT_NE(device, nullptr);
  unsigned char in[64];
  EXPECT_EQ(hid_read_timeout(device, in, sizeof in, 50), 0);
  hid_close(device);
  // The join comes after hid_close, so the token thread may still be asleep while the handle
  // closes.
  token.join();
}

}  // namespace
