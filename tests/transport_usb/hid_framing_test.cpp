/*
 * Checks how USBHandler cuts messages into 64-byte HID reports and reads replies back, using the
 * FakeHid bus and its simulated clock. Each test points a UsbDeviceRecord at one fake token. Most
 * tests set the record's channel directly, so writeRequest and readResponse run without an INIT
 * handshake. Written reports are read from the fake's written list, and replies are queued on its
 * replies list before readResponse drains them.
 */
#include <gtest/gtest.h>

#include "tests/transport_usb/FakeHid.h"
#include "transport/USBHandler.h"

using fakes::FakeHid;
using fakes::FakeHidDevice;
using fakes::Report;

namespace {

constexpr uint32_t kChannel = 0x78563412;  // delivered by INIT as the bytes 12 34 56 78

class HidFramingTest : public ::testing::Test {
 protected:
  // device_ keeps the reference that add returns, which is the entry whose written and replies
  // lists the tests inspect.
  HidFramingTest() {
    FakeHidDevice token;
    token.path = "/dev/hidraw-test";
    token.serial = "TOKEN1";
    device_ = &hid_.add(token);
    fakes::answerInit(*device_, kChannel);
    record_.hidPath = token.path;
    record_.serial = token.serial;
  }

  // The clock lambda ties reads and the keep-alive limit to hid_'s simulated time. handler_ is
  // declared after hid_, so hid_ already exists when handler_'s initialiser calls this.
  USBHandler::Environment environment() {
    USBHandler::Environment env;
    env.hid = &hid_;
    env.clockMs = [this] { return hid_.clock(); };
    return env;
  }

  void openRecord() { record_.hidDevice = hid_.open(record_.hidPath); }

  // Bytes run 1, 8, 15 and so on, wrapping modulo 256, so a chunk that is misplaced or reordered
  // shows up in the comparisons.
  std::vector<uint8_t> message(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
  }

  FakeHid hid_;
  FakeHidDevice* device_ = nullptr;
  UsbDeviceRecord record_;
  USBHandler handler_{environment()};
};

// INIT goes out on the all-ones broadcast channel with length 8 in bytes 5 and 6. The channel it
// returns arrives as 12 34 56 78 and must lead the next report in that same byte order.
TEST_F(HidFramingTest, InitChannelIsSentBackAsDelivered) {
  ASSERT_EQ(handler_.initFidoChannel(record_), 0);
  EXPECT_EQ(record_.channelId, kChannel);
  const Report& init = device_->written.at(0);
  EXPECT_EQ(Report(init.begin(), init.begin() + 7), (Report{0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x08}));

  openRecord();
  ASSERT_EQ(handler_.writeRequest(message(3).data(), 3, record_, 0xD9), 0);
  EXPECT_EQ(Report(device_->written.back().begin(), device_->written.back().begin() + 4),
            (Report{0x12, 0x34, 0x56, 0x78}));
}

struct WriteCase {
  size_t length;
  size_t reports;
  size_t lastDataBytes;  // message bytes carried by the last report
};

class WriteFraming : public HidFramingTest, public ::testing::WithParamInterface<WriteCase> {};

// The first report carries the command at byte 4, a big-endian length at bytes 5 and 6, and up to
// 57 data bytes from byte 7. Each continuation carries its sequence number, counting from 0, at
// byte 4 and up to 59 data bytes from byte 5. The last-report checks run only when at least one
// continuation exists.
TEST_P(WriteFraming, CutsTheMessageIntoReports) {
  const WriteCase& c = GetParam();
  record_.channelId = kChannel;
  openRecord();
  std::vector<uint8_t> sent = message(c.length);
  ASSERT_EQ(handler_.writeRequest(sent.data(), static_cast<int>(sent.size()), record_, 0x90), 0);
  ASSERT_EQ(device_->written.size(), c.reports);

  const Report& first = device_->written[0];
  EXPECT_EQ(first[4], 0x90);
  EXPECT_EQ(first[5] * 256 + first[6], static_cast<int>(c.length));
  std::vector<uint8_t> reassembled(first.begin() + 7, first.begin() + 7 + std::min<size_t>(57, c.length));
  for (size_t i = 1; i < device_->written.size(); ++i) {
    const Report& r = device_->written[i];
    EXPECT_EQ(r[4], i - 1) << "sequence number";
    size_t take = std::min<size_t>(59, c.length - reassembled.size());
    reassembled.insert(reassembled.end(), r.begin() + 5, r.begin() + 5 + take);
    if (i + 1 == device_->written.size()) {
      EXPECT_EQ(take, c.lastDataBytes);
      EXPECT_TRUE(std::all_of(r.begin() + 5 + take, r.end(), [](uint8_t b) { return b == 0; })) << "zero padding";
    }
  }
  EXPECT_EQ(reassembled, sent);
}

// With 58 bytes, 1 is left over for a second report. With 300 bytes, 57 + 4 * 59 = 293, so a sixth
// report carries 7. With 2048 bytes, 57 + 33 * 59 = 2004, so a 35th report carries 44.
INSTANTIATE_TEST_SUITE_P(Lengths, WriteFraming,
                         ::testing::Values(WriteCase{0, 1, 0}, WriteCase{57, 1, 57}, WriteCase{58, 2, 1},
                                           WriteCase{300, 6, 7}, WriteCase{2048, 35, 44}));

// 300 is 0x012C, so byte 5 holds 0x01 and byte 6 holds 0x2C.
TEST_F(HidFramingTest, LengthIsWrittenHighByteFirst) {
  record_.channelId = kChannel;
  openRecord();
  ASSERT_EQ(handler_.writeRequest(message(300).data(), 300, record_, 0xD6), 0);
  EXPECT_EQ(device_->written[0][5], 0x01);
  EXPECT_EQ(device_->written[0][6], 0x2C);
}

// The 0xEE fill past byte 100 shows that nothing is written beyond the reply's stated length.
TEST_F(HidFramingTest, ReplyFillsExactlyItsLength) {
  record_.channelId = kChannel;
  openRecord();
  std::vector<uint8_t> reply = message(100);
  for (const Report& r : fakes::replyReports(kChannel, 0x90, reply)) device_->replies.push_back(r);
  std::vector<uint8_t> buffer(200, 0xEE);
  int length = 0;
  ASSERT_EQ(handler_.readResponse(buffer.data(), &length, 200, record_), 0);
  EXPECT_EQ(length, 100);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 100), reply);
  EXPECT_TRUE(std::all_of(buffer.begin() + 100, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
}

// Each read advances the fake clock by 1000 ms, so 20 keep-alives cost 20 simulated seconds, which
// is under the limit.
TEST_F(HidFramingTest, KeepAlivesWithinTheLimitAreWaitedFor) {
  record_.channelId = kChannel;
  openRecord();
  hid_.msPerRead = 1000;
  for (int i = 0; i < 20; ++i) device_->replies.push_back(fakes::initReport(kChannel, 0xBB, {1}));
  for (const Report& r : fakes::replyReports(kChannel, 0x90, {9, 8, 7})) device_->replies.push_back(r);
  uint8_t buffer[16];
  int length = 0;
  ASSERT_EQ(handler_.readResponse(buffer, &length, sizeof buffer, record_), 0);
  EXPECT_EQ(length, 3);
}

// The reply never comes, so the read must return -1 after about 30 seconds, with one read's second
// allowed as slack.
TEST_F(HidFramingTest, EndlessKeepAlivesEndTheReadAfterThirtySeconds) {
  record_.channelId = kChannel;
  openRecord();
  hid_.msPerRead = 1000;
  for (int i = 0; i < 100; ++i) device_->replies.push_back(fakes::initReport(kChannel, 0xBB, {1}));
  uint8_t buffer[16];
  int length = 0;
  uint64_t start = hid_.nowMs;
  EXPECT_EQ(handler_.readResponse(buffer, &length, sizeof buffer, record_), -1);
  EXPECT_LE(hid_.nowMs - start, 31000u);
}

struct ReadFault {
  const char* name;
  std::vector<Report> reports;
  int capacity;
  int expected;
};

class ReadFaults : public HidFramingTest, public ::testing::WithParamInterface<ReadFault> {};

TEST_P(ReadFaults, AreRefused) {
  record_.channelId = kChannel;
  openRecord();
  for (const Report& r : GetParam().reports) device_->replies.push_back(r);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max(GetParam().capacity, 1)));
  int length = -5;
  EXPECT_EQ(handler_.readResponse(buffer.data(), &length, GetParam().capacity, record_), GetParam().expected);
}

std::vector<uint8_t> bytes(size_t n) { return std::vector<uint8_t>(n, 0x5A); }

// An error report returns the code it carries, and returns -1 when that code is 0. A 100-byte
// reply with only 99 bytes of room gives -104. Silence, a first report with no continuation for
// the 43 bytes beyond its 57, or a continuation out of sequence each give -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFaults,
    ::testing::Values(
        ReadFault{"WrongChannel", {fakes::initReport(0x01020304, 0x90, {1, 2})}, 64, -1},
        ReadFault{"ErrorReport", {fakes::initReport(kChannel, 0xBF, {6})}, 64, 6},
        ReadFault{"ErrorReportWithoutCode", {fakes::initReport(kChannel, 0xBF, {0})}, 64, -1},
        ReadFault{"LargerThanBuffer", fakes::replyReports(kChannel, 0x90, bytes(100)), 99, -104},
        ReadFault{"Silence", {}, 64, -1},
        ReadFault{"MissingContinuation", {fakes::initReport(kChannel, 0x90, bytes(100))}, 128, -1},
        ReadFault{"ContinuationOutOfOrder",
                  {fakes::initReport(kChannel, 0x90, bytes(200)), fakes::continuationReport(kChannel, 1, bytes(200), 57)},
                  256, -1}),
    [](const ::testing::TestParamInfo<ReadFault>& info) { return std::string(info.param.name); });

// 120 bytes split into reports of 57 + 59 + 4. A continuation on another channel placed between
// the first two must be ignored rather than taken as sequence 0.
TEST_F(HidFramingTest, ForeignChannelContinuationsAreSkipped) {
  record_.channelId = kChannel;
  openRecord();
  std::vector<uint8_t> reply = message(120);
  std::vector<Report> reports = fakes::replyReports(kChannel, 0x90, reply);
  device_->replies.push_back(reports[0]);
  device_->replies.push_back(fakes::continuationReport(0x0BADC0DE, 0, bytes(100), 0));
  device_->replies.push_back(reports[1]);
  device_->replies.push_back(reports[2]);
  std::vector<uint8_t> buffer(200);
  int length = 0;
  ASSERT_EQ(handler_.readResponse(buffer.data(), &length, 200, record_), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length), reply);
}

// intToBytes writes big-endian, so 300 becomes 01 2C, and it writes zeros for a negative value.
// bytesToInt reads little-endian.
TEST_F(HidFramingTest, IntegerHelpers) {
  unsigned char out[2];
  USBHandler::intToBytes(300, out, 2);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x2C);
  USBHandler::intToBytes(-5, out, 2);
  EXPECT_EQ(out[0] | out[1], 0);
  const unsigned char le[4] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(static_cast<uint32_t>(USBHandler::bytesToInt(le, 4)), 0x78563412u);
}

}  // namespace
