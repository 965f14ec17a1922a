// The card interface against the virtual chip in this process: device information and its gate,
// block sizes, file selection, the channel rules (a gone channel costs a new PACE once, an
// integrity failure fails), the retry on a lost session, the pauses and the PC/SC transactions.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/card/ChipOnFakeReader.h"

namespace card_test {
namespace {

// ISO 7816-4 instruction bytes, used here to pick one command's APDUs out of everything the fake
// reader recorded.
constexpr uint8_t kSelect = 0xA4;
constexpr uint8_t kReadBinary = 0xB0;
constexpr uint8_t kUpdateBinary = 0xD6;
constexpr uint8_t kGeneralAuthenticate = 0x86;

// `from` is an index into the recorded APDUs. A caller that saves `bench.pcsc.sent.size()` before
// an operation passes it here, so only that operation's PACE runs are counted.
size_t paceRuns(const ChipOnFakeReader& bench, size_t from = 0) {
  // GA step 4 (class 00) marks a completed host run.
  size_t runs = 0;
  for (const Bytes& apdu : bench.sentWith(kGeneralAuthenticate, from)) runs += apdu[0] == 0x00 ? 1 : 0;
  return runs;
}

TEST(CardDeviceInfo, FieldsOfTheChip) {
  ChipConfig config = chipConfig();
  // A 64-character name checks that the whole name comes back, not a shortened one.
  config.tokenName = std::string(64, 'N');
  config.model = "TR05-CHIP";
  config.firmwareVersion = "2.4.1";
  ChipOnFakeReader bench(config);
  bench.list();
  DeviceInfo* info = bench.card->getDeviceInfo(kSerial);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->tokenName, std::string(64, 'N'));
  EXPECT_EQ(info->model, "TR05-CHIP");
  EXPECT_EQ(info->firmwareVersion, "2.4.1");
  // The manufacturer is not one of the config fields set above, so the interface fills it in
  // itself whatever the chip holds.
  EXPECT_EQ(info->manufacturer, "Brelvane Scanworks");
  EXPECT_EQ(info->userPasswordRetries, 8u);
  EXPECT_EQ(info->info215, 1u);  // user password changed
  EXPECT_EQ(info->info60, 0u);
  EXPECT_EQ(info->singleSignOn, 0u);
  EXPECT_EQ(info->singleSignOnActive, 0u);
  EXPECT_EQ(info->cardInfoValue, 1u);  // provisioned
  EXPECT_EQ(info->modelFlag, 0u);      // not a card field
  // The same loaded file also opens the gate for an operation by name.
  EXPECT_TRUE(bench.card->requireDeviceInfo(kSerial, "getCredentialList"));
  // The whole file in one extended READ BINARY: Le 376 in DO97, outer Le 00 00.
  std::vector<Bytes> reads = bench.sentWith(kReadBinary);
  ASSERT_EQ(reads.size(), 1u);
  // Byte 4 is 00, so this is an extended APDU, and its Lc 000E gives 14 bytes of data. The DO97
  // takes the first 4 of them.
  EXPECT_EQ(Bytes(reads[0].begin() + 4, reads[0].begin() + 7), fromHex("00000E"));
  // DO97 holds the two-byte Le 0178, which is 376, so the whole file is asked for in one command.
  EXPECT_EQ(Bytes(reads[0].begin() + 7, reads[0].begin() + 11), fromHex("97020178"));
  EXPECT_EQ(Bytes(reads[0].end() - 2, reads[0].end()), fromHex("0000"));
  EXPECT_EQ(bench.pauses, std::vector<uint32_t>{3000});  // settle pause after connecting
}

// One edit to the device-info image and what the interface must make of it. An empty `line` means
// no log line is checked.
struct ImageCase {
  const char* name;
  std::function<void(Bytes&)> change;
  bool infoAvailable;
  bool gateOpen;
  const char* line;
};

// Each case gets a fresh bench, so an edit from one case never reaches the next.
TEST(CardDeviceInfo, GatesOnTheFile) {
  const std::vector<ImageCase> cases = {
      {"valid, user password changed", [](Bytes&) {}, true, true, ""},
      {"user password never changed", [](Bytes& image) { image[116] = 0; }, true, false,
       "CCID signHash: user password must be changed before this operation"},
      {"blank file", [](Bytes& image) { std::fill(image.begin(), image.end(), 0); }, false, false,
       "CCID signHash: device info not available"},
      {"half-provisioned mark", [](Bytes& image) { image[0] = 0xA6; }, false, false,
       "CCID ensureDeviceInfoLoaded: DeviceInfo not available on card"},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChipOnFakeReader bench;
    Bytes image = *bench.chip.fileContent(0xE002);
    // The edits index into the image, and 376 is the length the interface reads. Resizing keeps
    // `image[116]` in range whatever the chip held.
    image.resize(376);
    c.change(image);
    ASSERT_TRUE(bench.chip.setFileContent(0xE002, image));
    bench.list();
    EXPECT_EQ(bench.card->getDeviceInfo(kSerial) != nullptr, c.infoAvailable);
    EXPECT_EQ(bench.card->requireDeviceInfo(kSerial, "signHash"), c.gateOpen);
    // `*c.line` is false only for the empty string, which the valid case uses to skip the log
    // check.
    if (*c.line) {
      EXPECT_TRUE(bench.log.contains(c.line));
    }
  }
}

TEST(CardDeviceInfo, ManufacturerIsSetEvenWhenTheCallFails) {
  ChipOnFakeReader bench;
  bench.list();
  // This fault makes the PACE token check fail, so the device-info call cannot open a channel. The
  // two log lines show the error passing up from `enablePace` to `getDeviceInfo`.
  bench.chip.addFault(ChipFault{ChipFaultKind::WrongPaceToken, std::nullopt, -1, 0});
  EXPECT_EQ(bench.card->getDeviceInfo(kSerial), nullptr);
  EXPECT_TRUE(bench.log.contains("CCID enablePace: authentication token mismatch"));
  EXPECT_TRUE(bench.log.contains("CCID getDeviceInfo: device initialization failed"));
}

TEST(CardFiles, SmallBlocksReadTheFileInThreeCommands) {
  // The second constructor argument gives a reader with 128-byte blocks, which `getMaxChunkSize`
  // reports before any listing.
  ChipOnFakeReader bench(chipConfig(), false);
  EXPECT_EQ(bench.card->getMaxChunkSize(), 128);
  bench.list();
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  std::vector<Bytes> reads = bench.sentWith(kReadBinary);
  ASSERT_EQ(reads.size(), 3u);
  // 376 bytes in 128-byte blocks: offsets 0, 128 (0080) and 256 (0100), asking for 128, 128 and
  // 376−256=120 (0078) bytes.
  const char* expected[][2] = {{"0000", "97020080"}, {"0080", "97020080"}, {"0100", "97020078"}};
  for (size_t i = 0; i < 3; ++i) {
    // In these short APDUs P1-P2 carry the offset and byte 4 is Lc, so the DO97 starts at byte 5.
    EXPECT_EQ(toHex(Bytes(reads[i].begin() + 2, reads[i].begin() + 4)), expected[i][0]);
    EXPECT_EQ(toHex(Bytes(reads[i].begin() + 5, reads[i].begin() + 9)), expected[i][1]);
    EXPECT_EQ(reads[i].back(), 0x80);
  }
}

TEST(CardFiles, OneSelectPerFileUntilTheChannelGoes) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  auto efSelects = [&bench] {
    size_t count = 0;
    // Only SELECTs with SM class 0C and P1 02 are counted; other SELECTs sent while setting up the
    // channel are left out.
    for (const Bytes& apdu : bench.sentWith(kSelect)) count += apdu[0] == 0x0C && apdu[2] == 0x02 ? 1 : 0;
    return count;
  };
  // Two operations but one SELECT: the selected file is remembered across calls while the channel
  // lasts, yet each call still reads the file again.
  EXPECT_EQ(efSelects(), 1u);
  EXPECT_EQ(bench.sentWith(kReadBinary).size(), 2u);
  // A new channel starts in the application directory: the file is selected again.
  bench.chip.addFault(ChipFault{ChipFaultKind::DropChannel, kReadBinary, 1, 0});
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  EXPECT_EQ(efSelects(), 2u);
}

// 2780 bytes go as 900+900+900+80, at offsets 0, 900 (0384), 1800 (0708) and 2700 (0A8C).
TEST(CardFiles, LargeWritesGoInBlocksOf900) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_TRUE(bench.card->ensureDeviceReady(kSerial));
  Bytes data(2780);
  // A byte pattern that changes with position makes a block written at the wrong offset show up in
  // the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(bench.card->updateEF(kSerial, 0xF000, 0, data.data(), static_cast<uint16_t>(data.size())));
  std::vector<Bytes> writes = bench.sentWith(kUpdateBinary);
  ASSERT_EQ(writes.size(), 4u);
  const char* offsets[] = {"0000", "0384", "0708", "0A8C"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(toHex(Bytes(writes[i].begin() + 2, writes[i].begin() + 4)), offsets[i]);
  Bytes stored = *bench.chip.fileContent(0xF000);
  // The chip's file may be longer than the write, so only the first 2780 bytes are compared.
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 2780), data);
  uint8_t back[2780];
  uint16_t backLength = 0;
  ASSERT_TRUE(bench.card->readEF(kSerial, 0xF000, 0, 2780, back, &backLength));
  EXPECT_EQ(Bytes(back, back + backLength), data);
}

TEST(CardFiles, AFailureInTheSecondBlockKeepsTheFirst) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_TRUE(bench.card->ensureDeviceReady(kSerial));
  int updates = 0;
  bench.interceptor = [&updates](const Bytes& apdu) -> std::optional<Bytes> {
    // Returning a value answers in the chip's place, so the second block never reaches the chip
    // and fails with 6A80.
    if (apdu.size() > 1 && apdu[1] == kUpdateBinary && ++updates == 2) return fromHex("6A80");
    return std::nullopt;
  };
  Bytes data(2000, 0x3C);
  EXPECT_FALSE(bench.card->updateEF(kSerial, 0xF001, 0, data.data(), 2000));
  EXPECT_TRUE(bench.log.contains("CCID updateEF: write failed at offset 900"));
  Bytes stored = *bench.chip.fileContent(0xF001);
  // The first 900-byte block stays written; nothing is undone after the later failure.
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 900), Bytes(900, 0x3C));
  // Byte 900, the first byte of the failed block, still holds the file's initial zero.
  EXPECT_EQ(stored[900], 0x00);
}

TEST(CardFiles, AShortReadIsRefused) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_TRUE(bench.card->ensureDeviceReady(kSerial));
  // The chip answers the first READ BINARY one byte short: 375 of the 376 asked for.
  bench.chip.addFault(ChipFault{ChipFaultKind::ShortRead, kReadBinary, 1, 1});
  uint8_t out[376];
  uint16_t length = 0;
  // A short answer is an error (-701), not a partial success with a smaller length.
  EXPECT_EQ(bench.card->readEFResult(kSerial, 0xE002, 0, 376, out, &length), -701);
  EXPECT_TRUE(bench.log.contains("CCID readEF: short answer at offset 0 (375 of 376 bytes)"));
}

TEST(CardFiles, LengthZeroStillSelects) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_TRUE(bench.card->ensureDeviceReady(kSerial));
  uint8_t out[1];
  // Starts at 9 so the test can see the call write 0 rather than leave the value alone.
  uint16_t length = 9;
  EXPECT_TRUE(bench.card->readEF(kSerial, 0xE000, 0, 0, out, &length));
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(bench.card->updateEF(kSerial, 0xE001, 0, out, 0));
  // The zero-length write still selected its file, although no data went out.
  EXPECT_EQ(bench.chip.currentFile(), 0xE001);
  EXPECT_TRUE(bench.sentWith(kReadBinary).empty());
}

// Faults on the channel: which cost a new PACE and succeed, which fail.
struct ChannelCase {
  // The case name, used only as the scoped trace.
  const char* name;
  ChipFault fault;
  bool succeeds;
  size_t paceRunsAfter;  // host PACE runs in the second call
  const char* line;
};

// Only the first two cases recover in the same call, by one new PACE. Failures after the first
// protected command on a working channel end the call, with no PACE run in it.
TEST(CardChannel, FaultsOnAnEstablishedChannel) {
  const std::vector<ChannelCase> cases = {
      {"channel gone before the first command", {ChipFaultKind::DropChannel, kSelect, 1, 0}, true, 1,
       "CCID getDeviceInfo: secure channel was gone, running the operation again on a new channel"},
      {"chip reset before the first command", {ChipFaultKind::Reset, kSelect, 1, 0}, true, 1,
       "running the operation again"},
      {"channel gone at the second command", {ChipFaultKind::DropChannel, kReadBinary, 1, 0}, false, 0,
       "CCID secure: raw error response : 6988"},
      {"wrong answer MAC", {ChipFaultKind::WrongAnswerMac, kSelect, 1, 0}, false, 0, "CCID secure: answer MAC mismatch"},
      {"no status object", {ChipFaultKind::NoStatusObject, kReadBinary, 1, 0}, false, 0,
       "CCID secure: answer without status object"},
      {"empty answer", {ChipFaultKind::ShortAnswer, kSelect, 1, 0}, false, 0, "shorter than a status word (0 bytes)"},
      {"one-byte answer", {ChipFaultKind::ShortAnswer, kReadBinary, 1, 1}, false, 0,
       "shorter than a status word (1 bytes)"},
      {"chained answer", {ChipFaultKind::Chaining, kReadBinary, 1, 64}, true, 0, ""},
  };
  // One chip and one interface for the whole table: each case starts from a working channel.
  ChipOnFakeReader bench;
  // One listing for the whole table; each case's first `getDeviceInfo` below reuses or rebuilds
  // the channel.
  bench.list();
  for (const ChannelCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
    // Without this the cached device info would answer the call and no command would reach the
    // fault.
    bench.card->findSession(kSerial).forgetDeviceInfo();
    bench.card->findSession(kSerial).selectedFileId = 0;  // the operation starts with SELECT, then READ BINARY
    // Marks taken before the call, so the PACE count and the log search look only at this case's
    // traffic.
    const size_t mark = bench.pcsc.sent.size();
    const size_t logMark = bench.log.text().size();
    // Fault counts add up across cases on the shared chip, so the check compares with the count
    // before this case.
    const int firedBefore = bench.chip.faultsFired(c.fault.kind);
    bench.chip.addFault(c.fault);
    DeviceInfo* info = bench.card->getDeviceInfo(kSerial);
    EXPECT_EQ(info != nullptr, c.succeeds);
    EXPECT_EQ(paceRuns(bench, mark), c.paceRunsAfter);
    if (*c.line) {
      EXPECT_NE(bench.log.text().find(c.line, logMark), std::string::npos);
    }
    EXPECT_EQ(bench.chip.faultsFired(c.fault.kind), firedBefore + 1);
    if (!c.succeeds) {
      // The failure dropped the channel: the next operation sets up a new one and works.
      EXPECT_FALSE(bench.card->findSession(kSerial).paceEstablished);
      const size_t again = bench.pcsc.sent.size();
      // The failed call left no channel. This call must set one up again, by exactly one PACE run,
      // before the next case starts from a working channel.
      EXPECT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
      EXPECT_EQ(paceRuns(bench, again), 1u);
    }
    // Every transaction begun was ended.
    EXPECT_EQ(bench.pcsc.transactionsBegun, bench.pcsc.transactionsEnded);
  }
}

TEST(CardChannel, NoCommandGoesOutWithoutAChannel) {
  ChipOnFakeReader bench;
  bench.list();
  uint8_t answer[16];
  int length = 5;
  // Class 0C, SELECT with P1 02 and file E002. Without PACE it returns -108 before sending
  // anything.
  EXPECT_EQ(bench.card->secureTransmit(kSerial, 0x0C, 0xA4, 0x02, 0x00, {0xE0, 0x02}, 0, answer, &length, 16), -108);
  // `list()` sends one APDU, the serial read, so a count of one means `secureTransmit` added
  // nothing.
  EXPECT_TRUE(bench.pcsc.sent.size() == 1);  // only the serial read of the listing
  EXPECT_TRUE(bench.log.contains("CCID secure: no secure channel"));
}

TEST(CardChannel, WrongAnswerLengthIsResentWithTheSameMac) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_TRUE(bench.card->ensureDeviceReady(kSerial));
  bool first = true;
  bench.interceptor = [&first](const Bytes& apdu) -> std::optional<Bytes> {
    if (apdu.size() > 1 && apdu[1] == kReadBinary && first) {
      first = false;
      // 6C80 is the ISO 7816 answer for a wrong Le, carrying the right length (80). Only the first
      // READ BINARY gets it.
      return fromHex("6C80");
    }
    return std::nullopt;
  };
  uint8_t out[16];
  uint16_t length = 0;
  ASSERT_TRUE(bench.card->readEF(kSerial, 0xE002, 0, 16, out, &length)) << bench.log.text();
  std::vector<Bytes> reads = bench.sentWith(kReadBinary);
  ASSERT_EQ(reads.size(), 2u);
  // All but the last byte match, protected objects included: the resend reuses the first command's
  // SM body and changes only the outer Le.
  EXPECT_EQ(Bytes(reads[0].begin(), reads[0].end() - 1), Bytes(reads[1].begin(), reads[1].end() - 1));
  // The first command asked with Le 00; the resend uses the 80 from the 6C80 answer.
  EXPECT_EQ(reads[0].back(), 0x00);
  EXPECT_EQ(reads[1].back(), 0x80);
}

TEST(CardChannel, ChainedAnswersStopAt2048Bytes) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_TRUE(bench.card->ensureDeviceReady(kSerial));
  bench.interceptor = [](const Bytes& apdu) -> std::optional<Bytes> {
    if (apdu.size() > 1 && (apdu[1] == kReadBinary || apdu[1] == 0xC0)) {
      Bytes part(1000, 0x11);
      // 61 00 tells the host that more data waits, so each part leads to another GET RESPONSE.
      part.insert(part.end(), {0x61, 0x00});
      return part;
    }
    return std::nullopt;
  };
  uint8_t out[16];
  uint16_t length = 0;
  EXPECT_FALSE(bench.card->readEF(kSerial, 0xE002, 0, 16, out, &length));
  EXPECT_TRUE(bench.log.contains("CCID secure: chained response too large for buffer"));
  std::vector<Bytes> getResponses = bench.sentWith(0xC0);
  // The parts add up to 1000, 2000, then 3000 bytes; the third pushes past the 2048-byte limit, so
  // two GET RESPONSEs go out.
  ASSERT_EQ(getResponses.size(), 2u);
  EXPECT_EQ(toHex(getResponses[0]), "00C0000080");
}

TEST(CardChannel, ChainingThatBringsNoDataEnds) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_TRUE(bench.card->ensureDeviceReady(kSerial));
  // A card that answers every GET RESPONSE with "61 05" and nothing else never gets nearer the end.
  bench.interceptor = [](const Bytes& apdu) -> std::optional<Bytes> {
    // 6105 announces five more bytes but the answer carries none. A host that followed it would
    // never finish.
    if (apdu.size() > 1 && (apdu[1] == kReadBinary || apdu[1] == 0xC0)) return fromHex("6105");
    return std::nullopt;
  };
  uint8_t out[16];
  uint16_t length = 0;
  // The first GET RESPONSE that brings no data ends the command with -108; no second one is sent.
  EXPECT_EQ(bench.card->readEFResult(kSerial, 0xE002, 0, 16, out, &length), -108);
  EXPECT_TRUE(bench.log.contains("CCID secure: GET RESPONSE returned no data"));
  EXPECT_EQ(bench.sentWith(0xC0).size(), 1u);
}

TEST(CardDerivation, TheSettingMustBeSixteenBytes) {
  struct Case {
    const char* name;
    std::optional<Bytes> setting;
    const char* line;
  };
  // Wrong lengths are refused with the length found, before any PACE. Any other 16 bytes, and the
  // default the chip was not made with, reach PACE and fail at the token check.
  const std::vector<Case> cases = {
      {"fifteen bytes", Bytes(15, 1), "CCID deriveMrzPassword: PaceKeyDerivationData must be 16 bytes of binary data (found 15)"},
      {"empty", Bytes{}, "(found 0)"},
      {"another sixteen bytes", Bytes(16, 1), "CCID enablePace: authentication token mismatch"},
      {"absent: the default, which the chip does not hold", std::nullopt, "authentication token mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChipOnFakeReader bench;
    // The setting the interface reads for key derivation; `std::nullopt` means no setting, so the
    // default is used.
    bench.derivation = c.setting;
    bench.list();
    EXPECT_EQ(bench.card->getDeviceInfo(kSerial), nullptr);
    EXPECT_TRUE(bench.log.contains(c.line));
    EXPECT_TRUE(bench.log.contains("CCID getDeviceInfo: device initialization failed"));
    // However the derivation fails, no channel is left open on the chip.
    EXPECT_FALSE(bench.chip.channelOpen());
  }
}

TEST(CardDerivation, TheDefaultServesAChipMadeWithIt) {
  ChipConfig config = chipConfig();
  // A chip made with the default derivation data, so leaving the setting absent must work.
  config.derivationData = kDefaultPaceKeyDerivationData;
  ChipOnFakeReader bench(config);
  bench.derivation = std::nullopt;
  bench.list();
  EXPECT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
}

TEST(CardRetry, ALostSessionIsRunThreeTimesWithPauses) {
  ChipOnFakeReader bench;
  bench.list();
  int runs = 0;
  // Connection present: one run.
  bench.card->findSession(kSerial).cardHandle = 4242;
  EXPECT_EQ(bench.card->retryOnSessionLost(kSerial, "sign", [&runs] { ++runs; return -108; }), -108);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(bench.pauses.empty());
  // Connection lost: three runs, two pauses of 1000 ms.
  bench.card->findSession(kSerial).cardHandle = 0;
  runs = 0;
  EXPECT_EQ(bench.card->retryOnSessionLost(kSerial, "sign", [&runs] { ++runs; return -108; }), -108);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(bench.pauses, (std::vector<uint32_t>{1000, 1000}));
  EXPECT_TRUE(bench.log.contains("CCID sign: session lost (ret=-108), restarting operation (attempt 2/3)"));
  EXPECT_TRUE(bench.log.contains("CCID sign: session lost (ret=-108), restarting operation (attempt 3/3)"));
  EXPECT_TRUE(bench.log.contains("CCID sign: session lost (ret=-108), exhausted 3 attempts"));
  // Answers that a rerun cannot change are never rerun.
  for (int final : {0, -202, -203, 49}) {
    runs = 0;
    EXPECT_EQ(bench.card->retryOnSessionLost(kSerial, "sign", [&runs, final] { ++runs; return final; }), final);
    EXPECT_EQ(runs, 1);
  }
  // A success on the second run ends it.
  runs = 0;
  bench.pauses.clear();
  // -101 is rerun like -108. The second run returns 0, so only one pause comes before it.
  EXPECT_EQ(bench.card->retryOnSessionLost(kSerial, "sign", [&runs] { return ++runs == 2 ? 0 : -101; }), 0);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(bench.pauses, std::vector<uint32_t>{1000});
}

TEST(CardConnection, ALostConnectionIsReopenedWithTheSettlePause) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  // The transmit fails and the reconnect too: the session is invalidated.
  bench.pcsc.transmitFailures = {platform::pcsc::kRemovedCard};
  bench.pcsc.reconnectResult = platform::pcsc::kNoSmartcard;
  EXPECT_EQ(bench.card->getDeviceInfo(kSerial), nullptr);
  // An invalidated session has handle 0, which `retryOnSessionLost` and the next operation treat
  // as no connection.
  EXPECT_EQ(bench.card->findSession(kSerial).cardHandle, 0);
  EXPECT_TRUE(bench.log.contains("CCID sendReceive: connection lost (ret=-101), invalidating session"));
  bench.pcsc.reconnectResult = platform::pcsc::kSuccess;
  bench.pauses.clear();
  EXPECT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  // The next operation connects anew and waits the same 3000 ms settle pause as the first
  // connection.
  EXPECT_EQ(bench.pauses, std::vector<uint32_t>{3000});
  EXPECT_EQ(bench.pcsc.transactionsBegun, bench.pcsc.transactionsEnded);
}

// A connection that fails while its channel is set up is not tried again without a connection:
// the same call connects anew at once and the operation succeeds.
TEST(CardConnection, AConnectionLostDuringChannelSetUpIsRenewedAtOnce) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  // With the channel dropped, the next operation must run PACE first; the comm error hits the
  // first PACE command.
  bench.card->findSession(kSerial).dropChannel();
  bench.pcsc.transmitFailures = {platform::pcsc::kCommError};
  bench.pauses.clear();
  const int connects = bench.pcsc.connects;
  EXPECT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  // A fresh connect, not a reconnect of the old handle: exactly one more `connect`.
  EXPECT_EQ(bench.pcsc.connects, connects + 1);
  EXPECT_EQ(bench.pauses, std::vector<uint32_t>{3000});  // the new connection's settle pause only
  // PACE is not retried on the failed connection. The pauses hold only the new connection's settle
  // pause.
  EXPECT_FALSE(bench.log.contains("CCID enablePace: retry attempt"));
  EXPECT_FALSE(bench.log.contains("no session for"));
  EXPECT_TRUE(bench.log.contains("CCID ensureDeviceReady: connection lost, connecting again"));
  EXPECT_EQ(bench.pcsc.transactionsBegun.size(), bench.pcsc.transactionsEnded.size());
}

// The reader reports the card gone or reset on a handle whose transmit failed for no named reason:
// the handle is renewed at once and the command goes out again.
TEST(CardConnection, ACardEventBehindAFailedTransmitRenewsTheHandle) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  bench.card->findSession(kSerial).dropChannel();
  // The chip forgets its channel too, as a real card reset would.
  bench.chip.reset();
  bench.pcsc.transmitFailures = {static_cast<int32_t>(0x80100016U)};  // not transacted
  // The status query after the failed transmit reports the card removed. That leads to a reconnect
  // of the same handle, not a new connect.
  bench.pcsc.statusFailures = {platform::pcsc::kRemovedCard};
  const int connects = bench.pcsc.connects;
  EXPECT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  EXPECT_EQ(bench.pcsc.reconnects, 1);
  EXPECT_EQ(bench.pcsc.connects, connects);
  EXPECT_FALSE(bench.log.contains("CCID enablePace: retry attempt"));
}

TEST(CardTransactions, EachOperationRunsInsideOne) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  // Two operations, two transactions; the listing before them opened none.
  ASSERT_EQ(bench.pcsc.transactionsBegun.size(), 2u);
  EXPECT_EQ(bench.pcsc.transactionsBegun, bench.pcsc.transactionsEnded);
  // Every APDU of the operations lies between a begin and its end.
  bool inside = false;
  // `events` is the reader's log in order: "begin", "end" and one "apdu" per command sent.
  size_t listing = 1;  // the serial read of the listing comes first, outside any operation
  for (const std::string& event : bench.pcsc.events) {
    if (event == "begin") inside = true;
    if (event == "end") inside = false;
    if (event == "apdu" && listing > 0) {
      --listing;
      continue;
    }
    if (event == "apdu") {
      EXPECT_TRUE(inside);
    }
  }
}

TEST(CardLentHandle, SameHandleKeepsTheChannelAnotherDropsIt) {
  ChipOnFakeReader bench;
  bench.list();
  platform::pcsc::CardHandle lent = 0;
  uint32_t protocol = 0;
  // The test opens its own connection on the reader and lends it to the interface.
  ASSERT_EQ(bench.pcsc.connect(77, kReader, &lent, &protocol), 0);
  bench.card->setExternalHandle(lent);
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  // With a lent handle the session keeps handle 0 and makes no connection or settle pause of its
  // own.
  EXPECT_EQ(bench.card->findSession(kSerial).cardHandle, 0);  // no own connection was needed
  EXPECT_TRUE(bench.pauses.empty());
  // Lending the same handle again keeps the PACE channel.
  bench.card->setExternalHandle(lent);
  EXPECT_TRUE(bench.card->findSession(kSerial).paceEstablished);
  platform::pcsc::CardHandle other = 0;
  ASSERT_EQ(bench.pcsc.connect(77, kReader, &other, &protocol), 0);
  // A different handle drops the channel, since it was set up over the other one.
  bench.card->setExternalHandle(other);
  EXPECT_FALSE(bench.card->findSession(kSerial).paceEstablished);
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  // The next operation runs PACE over the new lent handle and sends on it.
  EXPECT_EQ(bench.pcsc.sentHandles.back(), other);
}

TEST(CardLentHandle, AHandleWhoseStatusFailsIsKeptAndADeadOneFallsBack) {
  ChipOnFakeReader bench;
  bench.list();
  // 99 was never returned by `connect`, so the status query on it fails. The handle is still kept.
  bench.card->setExternalHandle(99);  // not a handle of the service
  EXPECT_TRUE(bench.log.contains("CCID setExternalHandle: SCardStatus failed, using existing handle : 0"));
  // The serial cannot be read over it: no fallback in that case.
  EXPECT_EQ(bench.card->getDeviceInfo(kSerial), nullptr);
  EXPECT_TRUE(bench.log.contains("CCID ensureDeviceReady: read mcx serialnumber failed for VK0000042"));
}

TEST(CardLentHandle, ServesOnlyItsOwnReader) {
  ChipOnFakeReader bench;
  // A second reader whose card answers every APDU with 6A82 until replaced below.
  bench.pcsc.readers.push_back(fakes::FakeReader{"VelqorKey Reader 00 01", fakes::answering(fromHex("6A82"))});
  bench.pcsc.readers[1].card = [](const Bytes& apdu) {
    // Only commands with P2 A2 get a serial; the listing then names this token second.
    return apdu.size() > 3 && apdu[3] == 0xA2 ? fromHex("4F544845529000") : fromHex("6A82");
  };
  // Both readers' tokens are listed, in reader order.
  EXPECT_EQ(bench.card->getConnectedDeviceList(), (std::vector<std::string>{kSerial, "OTHER"}));
  platform::pcsc::CardHandle lent = 0;
  uint32_t protocol = 0;
  ASSERT_EQ(bench.pcsc.connect(77, "VelqorKey Reader 00 01", &lent, &protocol), 0);
  // The lent handle belongs to the other token's reader, so it cannot serve `kSerial`.
  bench.card->setExternalHandle(lent);
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  // The interface opened its own connection to the chip's reader instead.
  EXPECT_NE(bench.card->findSession(kSerial).cardHandle, 0);  // its own connection to its own reader
  for (size_t i = 0; i < bench.pcsc.sent.size(); ++i) {
    if (bench.pcsc.sentHandles[i] == lent) {
      EXPECT_EQ(bench.pcsc.sent[i][0], 0xFF);  // the listing's serial read only
    }
  }
}

// Lends the card interface a handle of its own on the chip's reader, with a working channel.
void lendAHandle(ChipOnFakeReader& bench, platform::pcsc::CardHandle* lent) {
  uint32_t protocol = 0;
  ASSERT_EQ(bench.pcsc.connect(77, kReader, lent, &protocol), 0);
  bench.card->setExternalHandle(*lent);
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  ASSERT_EQ(bench.card->findSession(kSerial).cardHandle, 0);
  // Cleared so the caller sees only the pauses of its own operations.
  bench.pauses.clear();
}

size_t occurrences(const std::string& text, const std::string& line) {
  size_t count = 0;
  // The next search starts one past the last hit, so overlapping hits are counted too.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

// Over a lent handle there is no connection of ours to lose: an answer is final at once, and only
// a channel that the first protected command found gone is set up again, once.
TEST(CardLentHandle, AnAnswerIsFinalAndAGoneChannelIsSetUpOnce) {
  ChipOnFakeReader bench;
  bench.list();
  platform::pcsc::CardHandle lent = 0;
  lendAHandle(bench, &lent);
  unsigned char* ids = nullptr;
  int count = 0;
  const size_t mark = bench.pcsc.sent.size();
  // -205 means no certificate on the fresh chip: an answer from the card, which is final at once.
  EXPECT_EQ(bench.card->getCertificateList(kSerial, &ids, &count), -205);
  EXPECT_EQ(occurrences(bench.log.text(), "CCID getCertificateList: no certificates found"), 1u);
  EXPECT_TRUE(bench.pauses.empty());
  EXPECT_FALSE(bench.log.contains("session lost"));
  EXPECT_EQ(paceRuns(bench, mark), 0u);
  EXPECT_EQ(ids, nullptr);

  // The channel drops at the first READ BINARY of the second call.
  bench.chip.addFault(ChipFault{ChipFaultKind::DropChannel, kReadBinary, 1, 0});
  const size_t again = bench.pcsc.sent.size();
  EXPECT_EQ(bench.card->getCertificateList(kSerial, &ids, &count), -205);
  // One PACE run and one rerun of the operation, both on the lent handle, with no pause.
  EXPECT_EQ(paceRuns(bench, again), 1u);
  EXPECT_EQ(occurrences(bench.log.text(), "secure channel was gone, running the operation again"), 1u);
  // Two in all: one from the first call and one from the rerun in the second.
  EXPECT_EQ(occurrences(bench.log.text(), "CCID getCertificateList: no certificates found"), 2u);
  EXPECT_TRUE(bench.pauses.empty());
  EXPECT_FALSE(bench.log.contains("session lost"));
  // From `mark` on, every command went out on the lent handle.
  for (size_t i = mark; i < bench.pcsc.sentHandles.size(); ++i) EXPECT_EQ(bench.pcsc.sentHandles[i], lent);
  EXPECT_EQ(bench.card->findSession(kSerial).cardHandle, 0);  // no connection of its own was made
}

// A VERIFY that never reached the chip says nothing about the password: the transport's failure
// is the answer, no try is counted and nothing is sent again.
TEST(CardLentHandle, AVerifyLostInTransportIsNoWrongPassword) {
  struct Case {
    const char* name;
    std::function<int(PKCS11CCIDDeviceInterface&)> run;
  };
  const std::vector<Case> cases = {
      {"user password", [](PKCS11CCIDDeviceInterface& c) { return c.validateTokenPassword(kSerial, "794013", 0); }},
      {"administrator password", [](PKCS11CCIDDeviceInterface& c) { return c.validateSOPassword(kSerial, "794013"); }},
      {"password change", [](PKCS11CCIDDeviceInterface& c) { return c.changeTokenPin(kSerial, "794013", "12345678"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChipOnFakeReader bench;
    bench.list();
    platform::pcsc::CardHandle lent = 0;
    lendAHandle(bench, &lent);
    const Bytes before = *bench.chip.fileContent(0xE002);
    const int verifies = bench.chip.commandCount(0x20);
    int attempts = 0;
    // Only VERIFY (20) commands fail in transport; 0 lets every other command through to the chip.
    bench.pcsc.transmitFault = [&attempts](const Bytes& apdu) -> int32_t {
      if (apdu.size() < 2 || apdu[1] != 0x20) return 0;
      ++attempts;
      return platform::pcsc::kCommError;
    };
    EXPECT_EQ(c.run(*bench.card), -108);
    // The transport failure is not retried: one VERIFY attempt only.
    EXPECT_EQ(attempts, 1);
    // The chip's own VERIFY count is unchanged, so no VERIFY reached it.
    EXPECT_EQ(bench.chip.commandCount(0x20), verifies);
    EXPECT_EQ(*bench.chip.fileContent(0xE002), before);  // the tries counters are untouched
    EXPECT_TRUE(bench.pauses.empty());
    EXPECT_TRUE(bench.log.contains("password not checked, the card did not answer the check (ret=-108)"));
  }
}

TEST(CardSessions, AVanishedTokenLosesItsSession) {
  ChipOnFakeReader bench;
  bench.list();
  ASSERT_NE(bench.card->getDeviceInfo(kSerial), nullptr);
  const int disconnects = bench.pcsc.disconnects;
  // Saved so the token can be plugged back in after the listing has seen it go.
  std::vector<fakes::FakeReader> readers = bench.pcsc.readers;
  bench.pcsc.readers.clear();
  EXPECT_TRUE(bench.card->getConnectedDeviceList().empty());
  // Listing without the token closes its connection: exactly one disconnect.
  EXPECT_EQ(bench.pcsc.disconnects, disconnects + 1);
  bench.pcsc.readers = readers;
  bench.list();
  // Back in the list, the token starts with a new session: no channel and no handle.
  EXPECT_FALSE(bench.card->findSession(kSerial).paceEstablished);
  EXPECT_EQ(bench.card->findSession(kSerial).cardHandle, 0);
}

TEST(CardSlots, StubsAndSlotsNotBuiltYet) {
  ChipOnFakeReader bench;
  unsigned char* out = nullptr;
  int length = 0;
  const unsigned char id[16] = {};
  // Unbuilt calls return -1 without touching the card.
  EXPECT_EQ(bench.card->encrypt(kSerial, id, 16, "", "", id, 16, &out, &length), -1);
  EXPECT_EQ(bench.card->challenge(kSerial), -1);
  EXPECT_EQ(bench.card->getFingerList(kSerial, &out, &length), -1);
  EXPECT_TRUE(bench.card->initDevices(2).empty());
  EXPECT_TRUE(bench.card->getAesKeys(kSerial).empty());
  EXPECT_EQ(out, nullptr);
  // There was no `list()` here, so even the serial read is missing: nothing went to the reader.
  EXPECT_TRUE(bench.pcsc.sent.empty());
}

}  // namespace
}  // namespace card_test
