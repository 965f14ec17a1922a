// The chip's fault switches: each hits the commands of its instruction, as often as asked, and is
// counted.
#include <gtest/gtest.h>

#include "tests/emulator/chip/test/ChipHost.h"

namespace velqor::chip::test {
namespace {

// The Fixture reads paceKey back from a second call, so host and chip work from the same key.
ChipConfig chipConfig() {
  ChipConfig config;
  config.chipSerial = {0x01, 0x02, 0xFE};  // binary serials are allowed
  config.tokenSerial = "VK0002";
  config.paceKey = hex("000102030405060708090A0B0C0D0E0F");
  return config;
}

// Each Fixture is a new chip with PACE done and file E002 selected; a failed setup is reported but
// the test body still runs.
struct Fixture {
  Fixture() : chip(chipConfig()), host(chip) {
    std::string failure;
    EXPECT_TRUE(host.pace(*chipConfig().paceKey, &failure)) << failure;
    EXPECT_EQ(host.select(0x02, 0xE002).inner, 0x9000);
  }
  VirtualChip chip;
  ChipHost host;
};

// Each case arms one fault on B0, the instruction read() sends, with count 1, and value tunes it:
// ShortAnswer 0 leaves no bytes and 1 leaves just 90, while ShortRead 0 gives 31 of the 32 bytes
// and 5 gives 27.
TEST(ChipFaults, EachKindShowsOnItsInstructionOnly) {
  struct Case {
    ChipFaultKind kind;
    int value;
    std::function<void(const ChipHost::Result&, Fixture&)> check;
  } cases[] = {
      {ChipFaultKind::DropChannel, 0,
       [](const ChipHost::Result& r, Fixture& f) {
         // The answer is a bare status with no objects to open, and the chip has closed the
         // channel.
         EXPECT_EQ(toHex(r.raw), "6988");
         EXPECT_FALSE(f.chip.channelOpen());
       }},
      {ChipFaultKind::WrongAnswerMac, 0,
       [](const ChipHost::Result& r, Fixture& f) {
         EXPECT_EQ(r.inner, 0x9000);
         EXPECT_FALSE(r.macOk);
         EXPECT_TRUE(f.chip.channelOpen());
       }},
      {ChipFaultKind::NoStatusObject, 0,
       [](const ChipHost::Result& r, Fixture&) {
         // Without DO99, inner keeps its default 0, yet the MAC over the other objects matches and
         // all 32 bytes decrypt.
         EXPECT_EQ(r.inner, 0);
         EXPECT_TRUE(r.macOk);
         EXPECT_EQ(r.data.size(), 32u);
       }},
      {ChipFaultKind::ShortAnswer, 0, [](const ChipHost::Result& r, Fixture&) { EXPECT_TRUE(r.raw.empty()); }},
      {ChipFaultKind::ShortAnswer, 1, [](const ChipHost::Result& r, Fixture&) { EXPECT_EQ(toHex(r.raw), "90"); }},
      {ChipFaultKind::ShortRead, 0,
       [](const ChipHost::Result& r, Fixture&) {
         EXPECT_EQ(r.inner, 0x9000);
         EXPECT_EQ(r.data.size(), 31u);
       }},
      {ChipFaultKind::ShortRead, 5, [](const ChipHost::Result& r, Fixture&) { EXPECT_EQ(r.data.size(), 27u); }},
      {ChipFaultKind::Reset, 0,
       [](const ChipHost::Result& r, Fixture& f) {
         // The reset also drops the channel and leaves the chip at 3F00 instead of the selected
         // E002.
         EXPECT_EQ(toHex(r.raw), "6988");
         EXPECT_EQ(f.chip.currentDirectory(), 0x3F00);
       }},
      {ChipFaultKind::Chaining, 16,
       [](const ChipHost::Result& r, Fixture&) {
         // transmit() joins the 61 xx pieces before the MAC check, so the split must leave the
         // data intact.
         EXPECT_EQ(r.getResponses, 4);  // 36 + 4 + 10 + 2 bytes in parts of 16
         EXPECT_TRUE(r.macOk);
         EXPECT_EQ(r.data.size(), 32u);
       }},
  };
  // A fresh Fixture per case keeps a closed channel or reset directory out of the next case.
  for (const Case& c : cases) {
    Fixture f;
    f.chip.addFault({c.kind, uint8_t{0xB0}, 1, c.value});
    // Another instruction goes through untouched.
    ChipHost::Result select = f.host.select(0x02, 0xE002);
    EXPECT_EQ(select.inner, 0x9000) << chipFaultName(c.kind);
    EXPECT_TRUE(select.macOk) << chipFaultName(c.kind);
    ChipHost::Result read = f.host.read(0, 32);
    c.check(read, f);
    EXPECT_EQ(f.chip.faultsFired(c.kind), 1) << chipFaultName(c.kind);
  }
}

// Count 2 gives two failed MAC checks, then a clean read, and the fired count stays at 2.
TEST(ChipFaults, CountedAndThenGone) {
  Fixture f;
  f.chip.addFault({ChipFaultKind::WrongAnswerMac, uint8_t{0xB0}, 2, 0});
  EXPECT_FALSE(f.host.read(0, 8).macOk);
  EXPECT_FALSE(f.host.read(0, 8).macOk);
  EXPECT_TRUE(f.host.read(0, 8).macOk);
  EXPECT_EQ(f.chip.faultsFired(ChipFaultKind::WrongAnswerMac), 2);
  // With no instruction and count -1, each of the next three reads is hit, until clearFaults
  // removes the fault.
  f.chip.addFault({ChipFaultKind::WrongAnswerMac, std::nullopt, -1, 0});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.host.read(0, 8).macOk);
  f.chip.clearFaults();
  EXPECT_TRUE(f.host.read(0, 8).macOk);
}

TEST(ChipFaults, RemovalAsksTheDoorAndLosesTheChannel) {
  Fixture f;
  int asked = -1;
  // asked starts at -1, so seeing 1500 proves the fault's value reached the callback.
  f.chip.setRemovalRequest([&](int reinsertAfterMs) { asked = reinsertAfterMs; });
  f.chip.addFault({ChipFaultKind::Removal, uint8_t{0xB0}, 1, 1500});
  EXPECT_TRUE(f.host.read(0, 8).raw.empty());
  EXPECT_EQ(asked, 1500);
  EXPECT_FALSE(f.chip.channelOpen());
}

TEST(ChipFaults, WrongPaceTokenFailsTheHostsCheck) {
  VirtualChip chip(chipConfig());
  // Armed before the host exists, this fault shows at PACE's last step; with count 1 the second
  // run succeeds.
  chip.addFault({ChipFaultKind::WrongPaceToken, std::nullopt, 1, 0});
  ChipHost host(chip);
  std::string failure;
  EXPECT_FALSE(host.pace(*chipConfig().paceKey, &failure));
  EXPECT_EQ(failure, "token mismatch");
  EXPECT_EQ(chip.faultsFired(ChipFaultKind::WrongPaceToken), 1);
  EXPECT_TRUE(host.pace(*chipConfig().paceKey, &failure)) << failure;
}

TEST(ChipFaults, NamesRoundTrip) {
  for (ChipFaultKind kind : {ChipFaultKind::DropChannel, ChipFaultKind::WrongAnswerMac, ChipFaultKind::NoStatusObject,
                             ChipFaultKind::ShortAnswer, ChipFaultKind::ShortRead, ChipFaultKind::Removal,
                             ChipFaultKind::Reset, ChipFaultKind::WrongPaceToken, ChipFaultKind::Chaining,
                             ChipFaultKind::StatusWord, ChipFaultKind::WrongCardCryptogram}) {
    EXPECT_EQ(chipFaultFromName(chipFaultName(kind)), kind);
  }
  for (ChipState state : {ChipState::Blank, ChipState::Provisioned, ChipState::Ready, ChipState::Populated}) {
    EXPECT_EQ(chipStateFromName(chipStateName(state)), state);
  }
  // An unknown name gives an empty result.
  EXPECT_FALSE(chipFaultFromName("nonsense"));
}

}  // namespace
}  // namespace velqor::chip::test
