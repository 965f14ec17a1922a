/*
 * Tests VelqorUSBSmartCard against FakePcsc. The fake's handles name their reader by handle % 100,
 * so the literal handle 1 used here reaches the first scripted reader, while 0 means no handle.
 * Cases cover which readers each kind value lists, serials taken from reader names or from a query
 * APDU, serial caching, the header wrapped around transmitted data, how status words and PC/SC
 * failures map to negative transport codes, and a forked child that keeps clear of the parent's
 * context and connections.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/transport_usb/FakePcsc.h"
#include "transport/VelqorUSBSmartCard.h"

using fakes::Bytes;
using fakes::FakePcsc;
using fakes::FakeReader;

namespace {

// pcsc_ is declared before card_, so it exists when card_ is built on it.
class SmartCardTest : public ::testing::Test {
 protected:
  FakePcsc pcsc_;
  VelqorUSBSmartCard card_{pcsc_};
};

// Kind 0 drops only the generic reader, kind 1 also drops VELQORKEY, and 8192 keeps only
// VELQORKEY.
TEST_F(SmartCardTest, ReaderKindsSelectTheirReaders) {
  pcsc_.readers = {{"VELQORKEY 0", {}}, {"Generic Reader 0", {}}, {"Brelvane Scanwork TK1 0", {}},
                   {"REFLASH_DEVICE 0", {}}, {"VelqorDSC Reader 00 00", {}}};
  using V = std::vector<std::string>;
  EXPECT_EQ(card_.listReaders(0), (V{"VELQORKEY 0", "Brelvane Scanwork TK1 0", "REFLASH_DEVICE 0", "VelqorDSC Reader 00 00"}));
  EXPECT_EQ(card_.listReaders(1), (V{"Brelvane Scanwork TK1 0", "REFLASH_DEVICE 0", "VelqorDSC Reader 00 00"}));
  EXPECT_EQ(card_.listReaders(8192), (V{"VELQORKEY 0"}));
}

// The serial comes from the reader name itself. A name without one yields no device, and no APDU
// is sent in either case.
TEST_F(SmartCardTest, SerialFromTheReaderNameNeedsNoExchange) {
  pcsc_.readers = {{"Brelvane Scanwork TK12345 0", {}}, {"Brelvane Scanwork 0", {}}};
  EXPECT_EQ(card_.getConnectedDevices(0, 0, 0, 2), std::vector<std::string>{"TK12345"});
  EXPECT_TRUE(pcsc_.sent.empty());
}

struct SerialCase {
  Bytes answer;
  std::string serial;
};

class SerialAnswers : public SmartCardTest, public ::testing::WithParamInterface<SerialCase> {};

// The answer bytes before a trailing 90 00 form the serial. An empty body, another status word or
// a single byte yields none. Only a non-empty serial is cached, so in those cases the second
// listing sends the query again, for two APDUs in all.
TEST_P(SerialAnswers, ChipSerialIsReadOnceAndCachedWhenPresent) {
  pcsc_.readers = {{"VelqorKey Reader 00 00", fakes::answering(GetParam().answer)}};
  std::vector<std::string> expected;
  if (!GetParam().serial.empty()) expected.push_back(GetParam().serial);
  EXPECT_EQ(card_.getConnectedDevices(8192, 0, 0, 0), expected);
  EXPECT_EQ(pcsc_.sent.at(0), (Bytes{0xFF, 0xFF, 0x00, 0xA2, 0x00}));
  EXPECT_EQ(pcsc_.disconnects, 1) << "own connection closed";
  card_.getConnectedDevices(8192, 0, 0, 0);
  EXPECT_EQ(pcsc_.sent.size(), GetParam().serial.empty() ? 2u : 1u) << "cached only when not empty";
}

INSTANTIATE_TEST_SUITE_P(Answers, SerialAnswers,
                         ::testing::Values(SerialCase{{0x41, 0x42, 0x43, 0x90, 0x00}, "ABC"},
                                           SerialCase{{0x90, 0x00}, ""}, SerialCase{{0x6A, 0x82}, ""},
                                           SerialCase{{0x90}, ""}));

// After fork the child's service calls never carry the parent's context or connections: it makes
// its own, and closes nothing of the parent's. The parent goes on with what it had.
TEST_F(SmartCardTest, AForkedChildLeavesTheParentsContextAndConnections) {
  pcsc_.readers = {{"VelqorKey Reader 00 00", fakes::answering({'S', 'N', 0x90, 0x00})}};
  ASSERT_EQ(card_.getConnectedDevices(8192, 0, 0, 0), std::vector<std::string>{"SN"});
  CardHandle parents = 0;
  uint32_t protocol = 0;
  ASSERT_EQ(card_.connect("SN", &parents, &protocol), 0);
  const int contexts = pcsc_.contexts;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Counted here, told by the exit status: each check has its bit.
    const size_t sent = pcsc_.sent.size();
    const int disconnects = pcsc_.disconnects;
    int failed = 0;
    unsigned char answer[16];
    int length = 0;
    // The counters belong to the child's copy of the fake, so they show only the child's calls.
    // The parent's handle is refused with -101 without reaching the service. The child's own
    // connection and context behave normally.
    if (card_.sendRawApdu(answer, 1, answer, &length, sizeof answer, parents, protocol) != -101) failed |= 1;
    if (pcsc_.sent.size() != sent || pcsc_.reconnects != 0) failed |= 2;
    card_.disconnect(parents);
    if (pcsc_.disconnects != disconnects) failed |= 4;
    if (card_.listReaders(8192).size() != 1 || pcsc_.contexts != contexts + 1) failed |= 8;
    CardHandle own = 0;
    if (card_.connect("SN", &own, &protocol) != 0 || card_.madeBeforeFork(own)) failed |= 16;
    if (card_.sendRawApdu(answer, 1, answer, &length, sizeof answer, own, protocol) != 0) failed |= 32;
    card_.releaseContext();
    if (pcsc_.releases != 1) failed |= 64;  // the child's own context only
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits)";
  // The parent's handle is unflagged and still sends, and no context was added in the parent.
  EXPECT_FALSE(card_.madeBeforeFork(parents));
  unsigned char answer[16];
  int length = 0;
  EXPECT_EQ(card_.sendRawApdu(answer, 1, answer, &length, sizeof answer, parents, protocol), 0);
  EXPECT_EQ(pcsc_.contexts, contexts);
}

// Kind 1 on a wrapped reader sends FF FF 00 D5 with a zero three-byte length and no data.
TEST_F(SmartCardTest, WrappedReaderSerialUsesTheSerialQueryCommand) {
  pcsc_.readers = {{"VelqorDSC Reader 00 00", fakes::answering({'S', 'N', '7', 0x90, 0x00})}};
  EXPECT_EQ(card_.getConnectedDevices(0, 0, 0, 1), std::vector<std::string>{"SN7"});
  EXPECT_EQ(pcsc_.sent.at(0), (Bytes{0xFF, 0xFF, 0x00, 0xD5, 0x00, 0x00, 0x00}));
}

// The header is FF FF 00, then the command, then the data length in three bytes (2044 is 00 07
// FC), making 2051 bytes in all. 2044 bytes is the most accepted. The reply length 2 excludes the
// 90 00.
TEST_F(SmartCardTest, TransmitWrapsDataUpToItsLimit) {
  pcsc_.readers = {{"VelqorDSC Reader 00 00", fakes::answering({0x01, 0x02, 0x90, 0x00})}};
  Bytes data(2044, 0xAB);
  unsigned char reply[16];
  int length = 0;
  ASSERT_EQ(card_.transmit(data.data(), 2044, reply, &length, sizeof reply, 0xD9, 1, 2), 0);
  ASSERT_EQ(pcsc_.sent.size(), 1u);
  const Bytes& apdu = pcsc_.sent[0];
  EXPECT_EQ(apdu.size(), 2051u);
  EXPECT_EQ(Bytes(apdu.begin(), apdu.begin() + 7), (Bytes{0xFF, 0xFF, 0x00, 0xD9, 0x00, 0x07, 0xFC}));
  EXPECT_EQ(length, 2);

  Bytes tooLong(2045, 0);
  EXPECT_EQ(card_.transmit(tooLong.data(), 2045, reply, &length, sizeof reply, 0xD9, 1, 2), -103);
  EXPECT_EQ(pcsc_.sent.size(), 1u) << "nothing sent";
  EXPECT_EQ(card_.transmit(data.data(), 4, reply, &length, sizeof reply, 0xD9, 0, 2), -103) << "no handle";
}

struct StatusWordCase {
  Bytes answer;
  int result;
};

class StatusWords : public SmartCardTest, public ::testing::WithParamInterface<StatusWordCase> {};

TEST_P(StatusWords, MapToTransportCodes) {
  pcsc_.readers = {{"VelqorDSC Reader 00 00", fakes::answering(GetParam().answer)}};
  unsigned char reply[8];
  int length = 0;
  // 69 82 gives -103, 6A 82 gives -106, and 67 00 gives -104. 6A 80 and a one-byte answer give
  // -108. Nine data bytes overflow the 8-byte reply buffer, giving -104.
  EXPECT_EQ(card_.transmit(nullptr, 0, reply, &length, sizeof reply, 0xD9, 1, 2), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Table, StatusWords,
                         ::testing::Values(StatusWordCase{{0x69, 0x82}, -103}, StatusWordCase{{0x6A, 0x82}, -106},
                                           StatusWordCase{{0x67, 0x00}, -104}, StatusWordCase{{0x6A, 0x80}, -108},
                                           StatusWordCase{{0x90}, -108}, StatusWordCase{{1, 2, 3, 4, 5, 6, 7, 8, 9, 0x90, 0x00}, -104},
                                           StatusWordCase{{0x90, 0x00}, 0}));

TEST_F(SmartCardTest, RawApduLimits) {
  pcsc_.readers = {{"VelqorKey Reader 00 00", fakes::answering(Bytes(300, 0x11))}};
  Bytes apdu(2049, 0);
  unsigned char reply[256];
  int length = 0;
  // A 2049-byte or empty APDU, or handle 0, gives -103. A 300-byte answer overflows the 256-byte
  // buffer, giving -104.
  EXPECT_EQ(card_.sendRawApdu(apdu.data(), 2049, reply, &length, sizeof reply, 1, 2), -103);
  EXPECT_EQ(card_.sendRawApdu(apdu.data(), 0, reply, &length, sizeof reply, 1, 2), -103);
  EXPECT_EQ(card_.sendRawApdu(apdu.data(), 5, reply, &length, sizeof reply, 1, 2), -104);
  EXPECT_EQ(card_.sendRawApdu(apdu.data(), 5, reply, &length, sizeof reply, 0, 2), -103);
}

struct TransientCase {
  std::deque<int32_t> failures;
  int32_t reconnect;
  int result;
};

class TransientErrors : public SmartCardTest, public ::testing::WithParamInterface<TransientCase> {};

TEST_P(TransientErrors, AreRetriedOnceAfterAReconnect) {
  pcsc_.readers = {{"VelqorKey Reader 00 00", fakes::answering({0x90, 0x00})}};
  // The queued codes fail the first transmits before the card answers. A reset with a good
  // reconnect is resent and succeeds. A failed reconnect gives -101. A second reset gives -108,
  // since only one retry is made. Each case drains the queue, so the following transmit reaches
  // the card.
  pcsc_.transmitFailures = GetParam().failures;
  pcsc_.reconnectResult = GetParam().reconnect;
  unsigned char reply[8];
  int length = 0;
  unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  EXPECT_EQ(card_.sendRawApdu(apdu, sizeof apdu, reply, &length, sizeof reply, 1, 2), GetParam().result);
  EXPECT_EQ(card_.transmit(nullptr, 0, reply, &length, sizeof reply, 0xD9, 1, 2), 0) << "later calls unaffected";
}

using namespace platform::pcsc;
INSTANTIATE_TEST_SUITE_P(Table, TransientErrors,
                         ::testing::Values(TransientCase{{kResetCard}, kSuccess, 0},
                                           TransientCase{{kRemovedCard}, kNoSmartcard, -101},
                                           TransientCase{{kResetCard, kResetCard}, kSuccess, -108},
                                           TransientCase{{kCommError}, kSuccess, -108}));

TEST_F(SmartCardTest, ConnectSelectsTheReaderWhoseSerialIsExactlyTheOneAsked) {
  pcsc_.readers = {{"Brelvane Scanwork TK123456 0", {}}, {"Brelvane Scanwork TK12345 0", {}}};
  CardHandle handle = 0;
  uint32_t protocol = 0;
  ASSERT_EQ(card_.connect("TK12345", &handle, &protocol), 0);
  // TK123456 only contains the serial asked for, so it is skipped in favour of the second reader.
  // The unknown serial fails with no connect call.
  EXPECT_EQ(handle % 100, 2) << "the second reader: the first only contains the text";
  EXPECT_EQ(card_.connect("TK999", &handle, &protocol), -106);
  EXPECT_EQ(pcsc_.connects, 1);
}

TEST_F(SmartCardTest, DisconnectOfNoHandleTouchesNothing) {
  EXPECT_EQ(card_.disconnect(0), 0);
  EXPECT_EQ(pcsc_.disconnects, 0);
  uint32_t protocol = 0;
  // Handle 42 reaches the fake, which finds no reader at index 42 and reports an invalid handle,
  // mapped to -108.
  EXPECT_EQ(card_.checkCardStatus(0, &protocol), -103);
  EXPECT_EQ(card_.checkCardStatus(42, &protocol), -108);
}

TEST_F(SmartCardTest, UnplugDropsTheCachedSerial) {
  pcsc_.readers = {{"VelqorKey Reader 00 00", fakes::answering({'A', 0x90, 0x00})}};
  EXPECT_EQ(card_.getConnectedDevices(8192, 0, 0, 0).size(), 1u);
  pcsc_.readers.clear();
  EXPECT_TRUE(card_.getConnectedDevices(8192, 0, 0, 0).empty());
  // The serial cached under that reader name is dropped as well.
  EXPECT_EQ(card_.serialOfReader("VelqorKey Reader 00 00"), "");
}

}  // namespace
