// The chip's side of PACE and secure messaging against the ICAO Doc 9303 Part 11 worked example
// (generic mapping on brainpoolP256r1): the chip's randomness is injected, the host's messages are
// built from the example's host scalars, and only the chip's answers and keys are checked.
#include <gtest/gtest.h>

#include <deque>

#include "tests/emulator/chip/ChipSecureMessaging.h"
#include "tests/emulator/chip/test/ChipHost.h"

namespace velqor::chip::test {
namespace {

// Fixed inputs and expected outputs of the worked example. The chip is given the password key
// directly, so no derivation is involved.
const Bytes kPasswordKey = hex("89B8EA2CEC21E5C2C51EE7EFB79647F5");
const Bytes kNonce = hex("3F00C4D39D153F2B2A214A078D899B22");
const Bytes kHostMapping = hex("7F4EF07B9EA82FD78AD689B38D0BC78CF21F249D953BC46F4C6E19259C010F99");
const Bytes kHostAgreement = hex("A73FB703AC1436A18E0CFA5ABB3F7BEC7A070E7A6788486BEE230C4A22762595");
const Bytes kChipMapping = hex("498FF49756F2DC1587840041839A85982BE7761D14715FB091EFA7BCE9058560");
const Bytes kChipAgreement = hex("107CF58696EF6155053340FD633392BA81909DF7B9706F226F32086C7AFF974A");
const Bytes kEncKey = hex("F5F0E35C0D7161EE6724EE513A0D9A7F");
const Bytes kMacKey = hex("FE251C7858B356B24514B3BD5F4297D1");
const Bytes kHostToken = hex("C2B0BD78D94BA866");
const Bytes kChipToken = hex("3ABB9674BCE93C08");

// Hands out the given byte strings in order.
RandomSource replay(std::vector<Bytes> values) {
  auto queue = std::make_shared<std::deque<Bytes>>(values.begin(), values.end());
  return [queue](uint8_t* out, size_t length) {
    ASSERT_FALSE(queue->empty());
    ASSERT_EQ(queue->front().size(), length);
    std::copy(queue->front().begin(), queue->front().end(), out);
    queue->pop_front();
  };
}

ChipConfig exampleChip() {
  ChipConfig config;
  config.chipSerial = {'C', 'H', 'I', 'P'};
  config.tokenSerial = "VK0001";
  config.paceKey = kPasswordKey;
  return config;
}

TEST(PaceWorkedExample, ChipAnswersEveryStepAsTheExample) {
  VirtualChip chip(exampleChip());
  // The chip draws its randomness in this order: nonce, mapping scalar, agreement scalar. A fourth
  // draw would fail replay's assertion.
  chip.setRandomSource(replay({kNonce, kChipMapping, kChipAgreement}));
  ChipHost host(chip);
  const Bytes g = crypto::brainpool::generator();

  ASSERT_EQ(statusOf(host.send(ChipHost::mseSetAt())), 0x9000);
  Bytes ga1 = host.send(ChipHost::generalAuthenticate(0x10, 0, {}));
  ASSERT_EQ(statusOf(ga1), 0x9000);
  // Tag 80 carries the chip's nonce encrypted under the password key.
  EXPECT_EQ(toHex(ChipHost::value(ga1, 0x80)), "95A3A016522EE98D01E76CB6B98B42C3");

  Bytes ga2 = host.send(ChipHost::generalAuthenticate(0x10, 0x81, crypto::brainpool::multiply(kHostMapping, g)));
  Bytes chipMappingPoint = ChipHost::value(ga2, 0x82);
  EXPECT_EQ(chipMappingPoint, crypto::brainpool::multiply(kChipMapping, g));

  // Generic mapping: the new generator is nonce·G plus the host mapping scalar times the chip's
  // mapping point, the same point the chip computes.
  Bytes mapped = crypto::brainpool::add(crypto::brainpool::multiply(kNonce, g),
                                        crypto::brainpool::multiply(kHostMapping, chipMappingPoint));
  Bytes hostKey = crypto::brainpool::multiply(kHostAgreement, mapped);
  Bytes ga3 = host.send(ChipHost::generalAuthenticate(0x10, 0x83, hostKey));
  EXPECT_EQ(ChipHost::value(ga3, 0x84), crypto::brainpool::multiply(kChipAgreement, mapped));

  Bytes ga4 = host.send(ChipHost::generalAuthenticate(0x00, 0x85, kHostToken));
  ASSERT_EQ(statusOf(ga4), 0x9000) << toHex(ga4);
  EXPECT_EQ(ChipHost::value(ga4, 0x86), kChipToken);
  EXPECT_TRUE(chip.channelOpen());
  EXPECT_EQ(chip.sessionEncKey(), kEncKey);
  EXPECT_EQ(chip.sessionMacKey(), kMacKey);
  // After the tokens are checked the send sequence counter is 16 zero bytes; the secure messaging
  // test shows it at 2 after one command and one answer.
  EXPECT_EQ(chip.sendSequenceCounter(), Bytes(16, 0));
  EXPECT_EQ(chip.paceRuns(), 1);
}

TEST(PaceWorkedExample, WrongHostTokenLeavesNoChannel) {
  VirtualChip chip(exampleChip());
  chip.setRandomSource(replay({kNonce, kChipMapping, kChipAgreement}));
  ChipHost host(chip);
  const Bytes g = crypto::brainpool::generator();
  host.send(ChipHost::mseSetAt());
  host.send(ChipHost::generalAuthenticate(0x10, 0, {}));
  Bytes p2 = ChipHost::value(host.send(ChipHost::generalAuthenticate(0x10, 0x81, crypto::brainpool::multiply(kHostMapping, g))), 0x82);
  Bytes mapped = crypto::brainpool::add(crypto::brainpool::multiply(kNonce, g), crypto::brainpool::multiply(kHostMapping, p2));
  host.send(ChipHost::generalAuthenticate(0x10, 0x83, crypto::brainpool::multiply(kHostAgreement, mapped)));
  Bytes wrong = kHostToken;
  // Only the lowest bit of the last byte is flipped, which is enough for the chip to refuse with
  // 6300 and open no channel.
  wrong[7] ^= 0x01;
  EXPECT_EQ(toHex(host.send(ChipHost::generalAuthenticate(0x00, 0x85, wrong))), "6300");
  EXPECT_FALSE(chip.channelOpen());
}

TEST(SecureMessagingWorkedExample, ChipOpensTheCommandAndProtectsTheAnswer) {
  SecureChannel channel(kEncKey, kMacKey);
  std::optional<Command> outer =
      parseCommand(hex("0CA4040C1D871101752F676B09FAC86A87D632749A49C7CC8E08C18BA1FCE707BD9F00"));
  ASSERT_TRUE(outer);
  std::optional<Command> inner = channel.unwrap(*outer);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->cla, 0x00);
  EXPECT_EQ(inner->ins, 0xA4);
  EXPECT_EQ(inner->p1, 0x04);
  EXPECT_EQ(inner->p2, 0x0C);
  EXPECT_EQ(toHex(inner->data), "A0000002471001");
  EXPECT_FALSE(inner->ne);
  // Wrapping an empty answer with 9000 gives DO99 with the status and DO8E with an 8-byte MAC. The
  // counter moves once for unwrap and once for wrap.
  EXPECT_EQ(toHex(answer(channel.wrap({}, 0x9000, {}), 0x9000)), "990290008E08BEA7B381C494A0799000");
  EXPECT_EQ(channel.counter(), hex("00000000000000000000000000000002"));
}

TEST(SecureMessagingWorkedExample, AnyChangedByteIsRefused) {
  const Bytes good = hex("0CA4040C1D871101752F676B09FAC86A87D632749A49C7CC8E08C18BA1FCE707BD9F00");
  // Each flipped byte still parses as a command, but the new channel must refuse it. A fresh
  // channel per case keeps the counter at its starting value.
  for (size_t at : {0u, 3u, 8u, 20u, 28u}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    SecureChannel channel(kEncKey, kMacKey);
    std::optional<Command> outer = parseCommand(bad);
    ASSERT_TRUE(outer);
    EXPECT_FALSE(channel.unwrap(*outer)) << "byte " << at;
  }
}

}  // namespace
}  // namespace velqor::chip::test
