// The token's side of the CTAPHID framing: channel allocation, reassembly, reply cutting and the
// fault switches, driven report by report as the host writes them.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/emulator/CtapHidFront.h"
#include "tests/emulator/TokenEmulator.h"

namespace velqor::emulator {
namespace {

using Bytes = std::vector<uint8_t>;

// Records every report the front sends. The callback captures this, so the Reports object must
// stay alive for as long as the front may call it.
struct Reports {
  std::vector<HidReport> sent;
  CtapHidFront::Send send() {
    return [this](const HidReport& report) { sent.push_back(report); };
  }
};

// Reads four channel bytes starting at offset through channelOf, so the byte order matches the
// report header. In an INIT reply the new channel is at 7 + 8 = 15.
uint32_t channelAt(const HidReport& report, size_t offset) {
  return CtapHidFront::channelOf(HidReport(report.begin() + offset, report.begin() + offset + 4));
}
// Bytes 5 and 6 of an initialisation report hold the length high byte first, e.g. 0x01, 0x2C gives
// 300.
size_t announcedLength(const HidReport& report) { return (static_cast<size_t>(report[5]) << 8) | report[6]; }

// Reassembles the token's reports the way the host reads them (no checks: the tests make them).
Bytes message(const std::vector<HidReport>& reports) {
  // The first report carries up to 57 bytes after its 7-byte header, and each continuation up to
  // 59 after its 5-byte header. For example, 150 bytes arrive as 57 + 59 + 34.
  Bytes out;
  size_t length = announcedLength(reports.at(0));
  out.insert(out.end(), reports[0].begin() + 7, reports[0].begin() + 7 + std::min<size_t>(length, 57));
  for (size_t i = 1; out.size() < length && i < reports.size(); ++i) {
    size_t count = std::min<size_t>(59, length - out.size());
    out.insert(out.end(), reports[i].begin() + 5, reports[i].begin() + 5 + count);
  }
  return out;
}

// Gives non-constant bytes (3, 10, 17, ... wrapping at 256), so a reversed or misplaced chunk
// shows up in comparisons.
Bytes pattern(size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

class FrontFixture : public ::testing::Test {
 protected:
  // The handler answers every request with its message reversed and remembers what it got.
  CtapHidFront front{[this](uint8_t command, const Bytes& request) {
    received.emplace_back(command, request);
    return Bytes(request.rbegin(), request.rend());
  }};
  // Filled in call order by the handler, one pair per completed request.
  std::vector<std::pair<uint8_t, Bytes>> received;

  // Sends a broadcast INIT with a fixed nonce and reads the allocated channel after the echoed
  // nonce. at() fails the test if no reply came.
  uint32_t openChannel() {
    Reports reports;
    const Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8};
    front.onReport(CtapHidFront::initReport(ctaphid::kBroadcastChannel, ctaphid::kInit, 8, nonce.data(), 8),
                   reports.send());
    return channelAt(reports.sent.at(0), 7 + 8);
  }

  // All reports of the request share one Reports, so the result holds everything the front sent,
  // including keep-alives or error reports.
  std::vector<HidReport> exchange(uint32_t channel, uint8_t command, const Bytes& request) {
    Reports reports;
    for (const HidReport& report : CtapHidFront::frame(channel, command, request)) front.onReport(report, reports.send());
    return reports.sent;
  }
};

TEST_F(FrontFixture, InitAnswersOnTheChannelAskedOnWithTheNewChannelAtOffsetEight) {
  Reports reports;
  const Bytes nonce = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  front.onReport(CtapHidFront::initReport(ctaphid::kBroadcastChannel, ctaphid::kInit, 8, nonce.data(), 8),
                 reports.send());
  ASSERT_EQ(reports.sent.size(), 1u);
  const HidReport& reply = reports.sent[0];
  EXPECT_EQ(CtapHidFront::channelOf(reply), ctaphid::kBroadcastChannel);
  EXPECT_EQ(reply[4], ctaphid::kInit);
  // 17 bytes: the 8-byte echoed nonce, the 4-byte channel and five more bytes this test does not
  // read.
  EXPECT_EQ(announcedLength(reply), 17u);
  EXPECT_EQ(Bytes(reply.begin() + 7, reply.begin() + 15), nonce);
  uint32_t first = channelAt(reply, 15);
  EXPECT_NE(first, ctaphid::kBroadcastChannel);
  EXPECT_NE(first, 0u);

  uint32_t second = openChannel();
  EXPECT_NE(second, first) << "every broadcast INIT gets a channel of its own";
  // channels() lists the open channels in allocation order.
  EXPECT_EQ(front.channels(), (std::vector<uint32_t>{first, second}));
}

// An INIT on a channel already held answers on it, hands the same channel back and allocates
// nothing new.
TEST_F(FrontFixture, InitOnAHeldChannelKeepsIt) {
  uint32_t channel = openChannel();
  Reports reports;
  const Bytes nonce(8, 0x55);
  front.onReport(CtapHidFront::initReport(channel, ctaphid::kInit, 8, nonce.data(), 8), reports.send());
  ASSERT_EQ(reports.sent.size(), 1u);
  EXPECT_EQ(CtapHidFront::channelOf(reports.sent[0]), channel);
  EXPECT_EQ(channelAt(reports.sent[0], 15), channel);
  EXPECT_EQ(front.channels().size(), 1u);
}

TEST_F(FrontFixture, ChannelBytesTravelInTheOrderGiven) {
  // A host that got 12 34 56 78 sends them back as such; the token finds its channel in them.
  Reports reports;
  const Bytes nonce(8, 0);
  // The INIT goes to a channel the token never allocated. The command sent on it afterwards is
  // still answered on the same bytes.
  front.onReport(CtapHidFront::initReport(0x78563412, ctaphid::kInit, 8, nonce.data(), 8), reports.send());
  HidReport request = CtapHidFront::initReport(0x78563412, 0xD7, 0, nullptr, 0);
  // initReport writes the channel low byte first, so 0x78563412 appears as 12 34 56 78.
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 4), (Bytes{0x12, 0x34, 0x56, 0x78}));
  reports.sent.clear();
  front.onReport(request, reports.send());
  ASSERT_EQ(reports.sent.size(), 1u);
  EXPECT_EQ(Bytes(reports.sent[0].begin(), reports.sent[0].begin() + 4), (Bytes{0x12, 0x34, 0x56, 0x78}));
}

struct FramingCase {
  size_t length;
  size_t reports;
  uint8_t lengthHigh;
  uint8_t lengthLow;
};

class Framing : public FrontFixture, public ::testing::WithParamInterface<FramingCase> {};

// Each row gives a length, the report count and the two length bytes expected in the first report.
// Counts follow 57 + 59 per continuation: 58 bytes need 2 reports, 117 need 3. kMaxMessage is
// 0x1DB9 = 7609 = 57 + 128 * 59, which is 129 reports.
TEST_P(Framing, RequestsAreReassembledAndRepliesCutAsTheHostCutsThem) {
  const FramingCase& c = GetParam();
  uint32_t channel = openChannel();
  Bytes request = pattern(c.length);
  std::vector<HidReport> framed = CtapHidFront::frame(channel, 0xD9, request);
  ASSERT_EQ(framed.size(), c.reports);
  EXPECT_EQ(framed[0][5], c.lengthHigh);
  EXPECT_EQ(framed[0][6], c.lengthLow);
  // The sequence byte sits at offset 4 and counts from 0 on the first continuation.
  for (size_t i = 1; i < framed.size(); ++i) EXPECT_EQ(framed[i][4], i - 1) << "sequence numbers from 0";

  std::vector<HidReport> reply = exchange(channel, 0xD9, request);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, 0xD9);
  EXPECT_EQ(received[0].second, request);
  ASSERT_EQ(reply.size(), c.reports);
  for (const HidReport& report : reply) {
    EXPECT_EQ(report.size(), ctaphid::kReportSize);
    EXPECT_EQ(CtapHidFront::channelOf(report), channel);
  }
  EXPECT_EQ(reply[0][4], 0xD9) << "the reply carries the request's command";
  EXPECT_EQ(message(reply), Bytes(request.rbegin(), request.rend()));
  // Bytes after the message's end are zero.
  size_t tail = c.length <= 57 ? 7 + c.length : 5 + (c.length - 57 - 59 * (c.reports - 2));
  EXPECT_TRUE(std::all_of(reply.back().begin() + static_cast<long>(tail), reply.back().end(),
                          [](uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Lengths, Framing,
                         ::testing::Values(FramingCase{0, 1, 0x00, 0x00}, FramingCase{1, 1, 0x00, 0x01},
                                           FramingCase{57, 1, 0x00, 0x39}, FramingCase{58, 2, 0x00, 0x3A},
                                           FramingCase{116, 2, 0x00, 0x74}, FramingCase{117, 3, 0x00, 0x75},
                                           FramingCase{300, 6, 0x01, 0x2C}, FramingCase{2048, 35, 0x08, 0x00},
                                           FramingCase{ctaphid::kMaxMessage, 129, 0x1D, 0xB9}));

// The 100-byte request spans two reports, fed through different callbacks. The two-report reply
// goes to the callback active when the last report completes the request.
TEST_F(FrontFixture, ARequestMayArriveOverSeveralConnectionsAndIsAnsweredOnTheLast) {
  uint32_t channel = openChannel();
  std::vector<HidReport> framed = CtapHidFront::frame(channel, 0xD6, pattern(100));
  Reports first;
  Reports second;
  front.onReport(framed[0], first.send());
  front.onReport(framed[1], second.send());
  EXPECT_TRUE(first.sent.empty());
  ASSERT_EQ(second.sent.size(), 2u);
}

TEST_F(FrontFixture, ContinuationOutOfOrderIsRefusedWithAnErrorReport) {
  uint32_t channel = openChannel();
  Bytes request = pattern(200);
  std::vector<HidReport> framed = CtapHidFront::frame(channel, 0xD6, request);
  Reports reports;
  front.onReport(framed[0], reports.send());
  front.onReport(framed[2], reports.send());  // sequence 1 where 0 is due
  ASSERT_EQ(reports.sent.size(), 1u);
  // Error reports put kError in the command byte and the error code at byte 7.
  EXPECT_EQ(reports.sent[0][4], ctaphid::kError);
  EXPECT_EQ(reports.sent[0][7], ctaphid::kErrInvalidSequence);
  EXPECT_TRUE(received.empty());
  // The half request is gone: the rest of it is ignored, a new request goes through.
  reports.sent.clear();
  front.onReport(framed[3], reports.send());
  EXPECT_TRUE(reports.sent.empty());
  // A fresh full request on the same channel is answered normally afterwards.
  EXPECT_EQ(message(exchange(channel, 0xD6, request)), Bytes(request.rbegin(), request.rend()));
}

// Each of these is a lone initialisation report that must draw exactly one error report, with a
// declared length of 1 and the case's code at byte 7. An oversized declared length is refused on
// the first report, before any continuation arrives.
TEST_F(FrontFixture, RefusedReports) {
  uint32_t channel = openChannel();
  struct Case {
    const char* what;
    HidReport report;
    uint8_t error;
  } cases[] = {
      {"command on the broadcast channel", CtapHidFront::initReport(ctaphid::kBroadcastChannel, 0xD7, 0, nullptr, 0),
       ctaphid::kErrInvalidChannel},
      {"command on a channel never given", CtapHidFront::initReport(0x0BADCAFE, 0xD7, 0, nullptr, 0),
       ctaphid::kErrInvalidChannel},
      {"channel 0", CtapHidFront::initReport(0, 0xD7, 0, nullptr, 0), ctaphid::kErrInvalidChannel},
      {"unknown command", CtapHidFront::initReport(channel, 0xC2, 0, nullptr, 0), ctaphid::kErrInvalidCommand},
      {"INIT without an 8-byte nonce", CtapHidFront::initReport(channel, ctaphid::kInit, 4, nullptr, 0),
       ctaphid::kErrInvalidLength},
      {"message longer than the framing carries",
       CtapHidFront::initReport(channel, 0xD6, ctaphid::kMaxMessage + 1, nullptr, 0), ctaphid::kErrInvalidLength},
  };
  for (const Case& c : cases) {
    Reports reports;
    front.onReport(c.report, reports.send());
    ASSERT_EQ(reports.sent.size(), 1u) << c.what;
    EXPECT_EQ(reports.sent[0][4], ctaphid::kError) << c.what;
    EXPECT_EQ(announcedLength(reports.sent[0]), 1u) << c.what;
    EXPECT_EQ(reports.sent[0][7], c.error) << c.what;
  }
  Reports stray;
  // A continuation with sequence 0 while no request is pending draws no answer and does not reach
  // the handler.
  front.onReport(CtapHidFront::continuationReport(channel, 0, nullptr, 0), stray.send());
  EXPECT_TRUE(stray.sent.empty()) << "a continuation without a request is dropped";
  EXPECT_TRUE(received.empty());
}

// --- fault switches ---

TEST_F(FrontFixture, KeepAlivesComeFirstThenTheReply) {
  uint32_t channel = openChannel();
  // The second field is what the fault uses: three keep-alives here, the error code in
  // ErrorReport. The last field is how many exchanges it hits.
  front.addFault({HidFaultKind::KeepAlives, 3, std::nullopt, 1});
  std::vector<HidReport> reply = exchange(channel, 0xD6, pattern(10));
  ASSERT_EQ(reply.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reply[i][4], ctaphid::kKeepAlive);
    EXPECT_EQ(CtapHidFront::channelOf(reply[i]), channel);
    // Each keep-alive goes on the request's channel with the processing status at byte 7.
    EXPECT_EQ(reply[i][7], ctaphid::kKeepAliveProcessing);
  }
  EXPECT_EQ(reply[3][4], 0xD6);
  EXPECT_EQ(exchange(channel, 0xD6, pattern(10)).size(), 1u) << "a once-fault is spent";
}

TEST_F(FrontFixture, ErrorReportInsteadOfTheReply) {
  uint32_t channel = openChannel();
  front.addFault({HidFaultKind::ErrorReport, 6, std::nullopt, 1});
  // A 100-byte reply would need two reports; the fault replaces all of them with a single error
  // report carrying code 6.
  std::vector<HidReport> reply = exchange(channel, 0xD6, pattern(100));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0][4], ctaphid::kError);
  EXPECT_EQ(reply[0][7], 6);
}

TEST_F(FrontFixture, ReplyOnAnotherChannel) {
  uint32_t channel = openChannel();
  front.addFault({HidFaultKind::WrongChannel, 0, std::nullopt, 1});
  std::vector<HidReport> reply = exchange(channel, 0xD6, pattern(100));
  // Both reports of the 100-byte reply move to one channel that is neither the request's nor the
  // broadcast one.
  ASSERT_EQ(reply.size(), 2u);
  for (const HidReport& report : reply) {
    EXPECT_NE(CtapHidFront::channelOf(report), channel);
    EXPECT_NE(CtapHidFront::channelOf(report), ctaphid::kBroadcastChannel);
  }
}

TEST_F(FrontFixture, ForeignChannelReportInterleaved) {
  uint32_t channel = openChannel();
  front.addFault({HidFaultKind::ForeignChannel, 0, std::nullopt, 1});
  Bytes request = pattern(150);
  std::vector<HidReport> reply = exchange(channel, 0xD6, request);
  // A 150-byte reply takes three reports; the fault slips one continuation of another channel in
  // second, making four.
  ASSERT_EQ(reply.size(), 4u);
  EXPECT_EQ(CtapHidFront::channelOf(reply[0]), channel);
  EXPECT_NE(CtapHidFront::channelOf(reply[1]), channel);
  EXPECT_EQ(reply[1][4], 0) << "a continuation report of the other channel";
  // Skipping it leaves the reply intact.
  std::vector<HidReport> own = {reply[0], reply[2], reply[3]};
  EXPECT_EQ(message(own), Bytes(request.rbegin(), request.rend()));
}

TEST_F(FrontFixture, ReplyLargerThanTheHostsBuffer) {
  uint32_t channel = openChannel();
  front.addFault({HidFaultKind::OversizedReply, 0, std::nullopt, 1});
  std::vector<HidReport> reply = exchange(channel, 0xD6, pattern(20));
  // The announced length is 4097 whatever was asked. Rounding up, 1 + (4040 + 58) / 59 gives 70
  // reports.
  EXPECT_EQ(announcedLength(reply[0]), 4097u);
  EXPECT_EQ(reply.size(), 1u + (4097 - 57 + 58) / 59);
}

TEST_F(FrontFixture, SilenceAnswersNothing) {
  uint32_t channel = openChannel();
  front.addFault({HidFaultKind::Silence, 0, std::nullopt, 1});
  // The handler still runs; only the reports are withheld.
  EXPECT_TRUE(exchange(channel, 0xD6, pattern(20)).empty());
  EXPECT_EQ(received.size(), 1u) << "the token did the work; only the answer is lost";
}

TEST_F(FrontFixture, DisappearingMidReply) {
  uint32_t channel = openChannel();
  int gone = 0;
  front.setOnDisappear([&gone] { ++gone; });
  front.addFault({HidFaultKind::Disappear, 0, std::nullopt, 1});
  // A 200-byte reply needs 57 + 59 + 59 + 25, four reports. The first still announces the full
  // 200.
  std::vector<HidReport> reply = exchange(channel, 0xD6, pattern(200));
  ASSERT_EQ(reply.size(), 1u) << "only the first report of a four-report reply";
  EXPECT_EQ(announcedLength(reply[0]), 200u);
  EXPECT_EQ(gone, 1);
  // After the disappear callback runs once, the front answers nothing, even without a fault
  // pending.
  EXPECT_TRUE(exchange(channel, 0xD6, pattern(10)).empty()) << "a token that left answers nothing";
}

TEST_F(FrontFixture, EndlessKeepAlivesUntilStopped) {
  uint32_t channel = openChannel();
  front.setKeepAliveTiming(1, 60000);
  front.addFault({HidFaultKind::EndlessKeepAlives, 0, std::nullopt, 1});
  std::vector<HidReport> sent;
  // Calls stop from inside the 25th send, so onReport returns having sent exactly 25 keep-alives
  // and no reply.
  CtapHidFront::Send send = [&](const HidReport& report) {
    sent.push_back(report);
    if (sent.size() == 25) front.stop();
  };
  for (const HidReport& report : CtapHidFront::frame(channel, 0xD6, pattern(10))) front.onReport(report, send);
  ASSERT_EQ(sent.size(), 25u);
  for (const HidReport& report : sent) EXPECT_EQ(report[4], ctaphid::kKeepAlive);
}

TEST_F(FrontFixture, EndlessKeepAlivesEndAtTheirLimit) {
  uint32_t channel = openChannel();
  front.setKeepAliveTiming(5, 50);
  front.addFault({HidFaultKind::EndlessKeepAlives, 0, std::nullopt, 1});
  // Only loose bounds are checked, because how many keep-alives fit before the limit depends on
  // timing.
  std::vector<HidReport> reply = exchange(channel, 0xD6, pattern(10));
  EXPECT_GE(reply.size(), 2u);
  EXPECT_LE(reply.size(), 12u);
}

TEST_F(FrontFixture, FaultsMatchTheirCommandAndCount) {
  uint32_t channel = openChannel();
  // Tied to command 0xD7 with a count of 2, the fault skips other commands and is used up by two
  // 0xD7 exchanges.
  front.addFault({HidFaultKind::ErrorReport, 7, uint8_t{0xD7}, 2});
  EXPECT_EQ(exchange(channel, 0xD6, {})[0][4], 0xD6) << "another command is not hit";
  EXPECT_EQ(exchange(channel, 0xD7, {})[0][4], ctaphid::kError);
  EXPECT_EQ(exchange(channel, 0xD7, {})[0][4], ctaphid::kError);
  EXPECT_EQ(exchange(channel, 0xD7, {})[0][4], 0xD7) << "two hits, then spent";

  // A count of -1 keeps the fault until clearFaults. With no command it hits every command but
  // INIT, so openChannel still works.
  front.addFault({HidFaultKind::Silence, 0, std::nullopt, -1});
  EXPECT_NE(openChannel(), 0u) << "a fault without a command leaves INIT alone";
  EXPECT_TRUE(exchange(channel, 0xD6, {}).empty());
  EXPECT_TRUE(exchange(channel, 0xD9, {}).empty());
  front.clearFaults();
  EXPECT_EQ(exchange(channel, 0xD9, {}).size(), 1u);
}

TEST_F(FrontFixture, InitCanBeHitToo) {
  // Naming kInit as the fault's command makes the INIT itself get the error report instead of a
  // channel.
  front.addFault({HidFaultKind::ErrorReport, 6, ctaphid::kInit, 1});
  Reports reports;
  const Bytes nonce(8, 1);
  front.onReport(CtapHidFront::initReport(ctaphid::kBroadcastChannel, ctaphid::kInit, 8, nonce.data(), 8),
                 reports.send());
  ASSERT_EQ(reports.sent.size(), 1u);
  EXPECT_EQ(reports.sent[0][4], ctaphid::kError);
}

TEST(CtapHidFrontWithToken, VendorQueriesReachTheEmulatedToken) {
  TokenEmulator token(makeProfile(33, "1.4.7", 1));
  // Hands each reassembled request to TokenEmulator::handle, so vendor command 0xD7 returns the
  // profile's firmware text, here "1.4.7".
  CtapHidFront front([&token](uint8_t command, const Bytes& request) { return token.handle(command, request); });
  Reports reports;
  const Bytes nonce(8, 9);
  front.onReport(CtapHidFront::initReport(ctaphid::kBroadcastChannel, ctaphid::kInit, 8, nonce.data(), 8),
                 reports.send());
  uint32_t channel = channelAt(reports.sent.at(0), 15);
  reports.sent.clear();
  front.onReport(CtapHidFront::initReport(channel, 0xD7, 0, nullptr, 0), reports.send());
  ASSERT_EQ(reports.sent.size(), 1u);
  EXPECT_EQ(message(reports.sent), (Bytes{'1', '.', '4', '.', '7'}));
  reports.sent.clear();
  front.onReport(CtapHidFront::initReport(channel, 0xD1, 0, nullptr, 0), reports.send());
  // Command 0xD1 answers with the single byte 1 for this profile.
  EXPECT_EQ(message(reports.sent), Bytes{1});
}

}  // namespace
}  // namespace velqor::emulator
