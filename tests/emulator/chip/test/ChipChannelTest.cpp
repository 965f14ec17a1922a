// The chip on a PACE channel: files read and written under secure messaging in both block sizes,
// the status words it answers, what ends the channel, and the serial queries.
#include <gtest/gtest.h>

#include "tests/emulator/chip/ChipDeviceInfo.h"
#include "tests/emulator/chip/ChipFileSystem.h"
#include "tests/emulator/chip/test/ChipHost.h"

namespace velqor::chip::test {
namespace {

// The chip gets this as its derivation data through chipConfig, and derivedKey appends it again on
// the host side, so the two key derivations agree only while both use this one constant.
const Bytes kDerivation = hex("0102030405060708090A0B0C0D0E0F10");

// Every test starts from this configuration, in state Ready unless told otherwise; the token name
// is ten characters long, and DeviceInfoTellsProvisionedFromReady reads it back from bytes 1 to
// 10.
ChipConfig chipConfig(ChipState state = ChipState::Ready) {
  ChipConfig config;
  config.chipSerial = {'M', 'C', 'X', '0', '0', '4', '2'};
  config.tokenSerial = "VK7700123";
  config.state = state;
  config.derivationData = kDerivation;
  config.tokenName = "Card token";
  return config;
}

// Works out the key the chip should derive, SHA-256(chipSerial || derivationData) cut to 16 bytes,
// but uses kDerivation instead of config.derivationData.
Bytes derivedKey(const ChipConfig& config) {
  Bytes input = config.chipSerial;
  input.insert(input.end(), kDerivation.begin(), kDerivation.end());
  Bytes key = crypto::sha256(input);
  key.resize(16);
  return key;
}

// Members are built in the order they are declared: config first, then chip from config, then host
// around chip, so moving a declaration would hand one of them an unbuilt member. PACE runs in the
// constructor, and a failure is recorded with EXPECT without stopping the test.
struct Fixture {
  explicit Fixture(size_t blockSize = 900, ChipState state = ChipState::Ready)
      : config(chipConfig(state)), chip(config), host(chip, blockSize) {
    std::string failure;
    EXPECT_TRUE(host.pace(derivedKey(config), &failure)) << failure;
  }
  ChipConfig config;
  VirtualChip chip;
  ChipHost host;
};

// T0 = 8E announces 14 historical bytes, so 4 leading bytes, 14 historical bytes and the TCK come
// to 19.
TEST(ChipAtr, IsTheTokensNineteenBytes) {
  EXPECT_EQ(toHex(VirtualChip::atr()), "3B8E80015452055858585F4453435F4B455957");
}

// When both sides hold the same session encryption key, chip and host derived their keys alike;
// the channel opens on the application directory, not on the master file.
TEST(ChipChannel, PaceWithTheDerivedKeyOpensTheChannelOnTheApplicationDirectory) {
  Fixture f;
  EXPECT_TRUE(f.chip.channelOpen());
  EXPECT_EQ(f.chip.sessionEncKey(), f.host.encKey());
  EXPECT_EQ(f.chip.currentDirectory(), kApplicationDirectory);
  EXPECT_EQ(f.chip.paceKey(), derivedKey(f.config));
}

// The chip notices the wrong password only when it checks the host's token in the fourth GENERAL
// AUTHENTICATE, and it answers that step 63 00.
TEST(ChipChannel, WrongPasswordKeyEndsInAMismatchAndNoChannel) {
  VirtualChip chip(chipConfig());
  ChipHost host(chip);
  std::string failure;
  EXPECT_FALSE(host.pace(Bytes(16, 0x11), &failure));
  EXPECT_EQ(failure, "GA4 6300");
  EXPECT_FALSE(chip.channelOpen());
}

// Runs MSE and the first GENERAL AUTHENTICATE, then sends the mapping point with one bit of a
// coordinate flipped so that it no longer lies on the curve. The 6A80 also ends the run, so the
// step that follows gets 6985.
TEST(ChipChannel, HostPointsOffTheCurveAreRefused) {
  VirtualChip chip(chipConfig());
  ChipHost host(chip);
  ASSERT_EQ(statusOf(host.send(ChipHost::mseSetAt())), 0x9000);
  host.send(ChipHost::generalAuthenticate(0x10, 0, {}));
  Bytes point = crypto::brainpool::generator();
  point[64] ^= 0x01;
  EXPECT_EQ(toHex(host.send(ChipHost::generalAuthenticate(0x10, 0x81, point))), "6A80");
  // The run is over: the next step is out of order.
  EXPECT_EQ(toHex(host.send(ChipHost::generalAuthenticate(0x10, 0x83, crypto::brainpool::generator()))), "6985");
}

// Each MSE SET AT template differs from the accepted one in one byte: the protocol identifier, the
// password reference or the domain parameter id.
TEST(ChipChannel, PaceStepsOutOfOrderOrWithTheWrongTemplateAreRefused) {
  struct Case {
    std::string name;
    Bytes apdu;
    std::string expected;
  } cases[] = {
      {"GA without MSE", ChipHost::generalAuthenticate(0x10, 0, {}), "6985"},
      {"other protocol", hex("0022C1A412800A04007F0007020204020383010184010D"), "6A80"},
      {"CAN password", hex("0022C1A412800A04007F0007020204020283010284010D"), "6A88"},
      {"other curve", hex("0022C1A412800A04007F0007020204020283010184010C"), "6A88"},
  };
  // A new chip for each case, so a refusal cannot leave PACE state behind for the next case.
  for (const Case& c : cases) {
    VirtualChip chip(chipConfig());
    EXPECT_EQ(toHex(chip.process(c.apdu)), c.expected) << c.name;
  }
}

TEST(ChipChannel, DeviceInfoReadsInOneExtendedCommandOrInBlocksOf128) {
  for (size_t blockSize : {900u, 128u}) {
    Fixture f(blockSize);
    ASSERT_EQ(f.host.select(0x01, 0x3F00).inner, 0x9000);
    ASSERT_EQ(f.host.select(0x01, 0x2ADF).inner, 0x9000);
    ASSERT_EQ(f.host.select(0x02, 0xE002).inner, 0x9000);
    Bytes image;
    int getResponses = 0;
    // Offsets step by the block size, and the last block takes whatever is left of
    // kDeviceInfoLength.
    for (size_t offset = 0; offset < kDeviceInfoLength; offset += blockSize) {
      const uint16_t block = static_cast<uint16_t>(std::min(blockSize, kDeviceInfoLength - offset));
      ChipHost::Result read = f.host.read(static_cast<uint16_t>(offset), block);
      ASSERT_EQ(read.inner, 0x9000) << blockSize;
      ASSERT_TRUE(read.macOk);
      ASSERT_EQ(read.data.size(), block);
      image.insert(image.end(), read.data.begin(), read.data.end());
      getResponses += read.getResponses;
    }
    // The blocks put together must equal the image the chip writes for Ready, whatever the block
    // size.
    EXPECT_EQ(image, deviceInfoImage(f.config, ChipState::Ready)) << blockSize;
    // A 128-byte block under secure messaging outgrows the short Le of 128: the rest follows 61 xx.
    EXPECT_EQ(getResponses, blockSize == 128 ? 3 : 0);
  }
}

// Byte 116 records whether the user password was changed, and bytes 100 to 107 hold
// passwordChangedAtMs only in Ready; in Provisioned they are all zero.
TEST(ChipChannel, DeviceInfoTellsProvisionedFromReady) {
  const ChipConfig config = chipConfig();
  Bytes provisioned = deviceInfoImage(config, ChipState::Provisioned);
  Bytes ready = deviceInfoImage(config, ChipState::Ready);
  EXPECT_EQ(provisioned[0], 0xA7);
  EXPECT_EQ(std::string(provisioned.begin() + 1, provisioned.begin() + 11), "Card token");
  EXPECT_EQ(provisioned[116], 0);
  EXPECT_EQ(ready[116], 1);
  EXPECT_EQ(provisioned[118], 8);
  EXPECT_EQ(provisioned[120], 1);
  EXPECT_NE(Bytes(ready.begin() + 100, ready.begin() + 108), Bytes(8, 0));
  EXPECT_EQ(Bytes(provisioned.begin() + 100, provisioned.begin() + 108), Bytes(8, 0));
}

// P1 P2 = 03 84 gives offset 900, so the data lands at 900..1799 and byte 899 stays untouched. The
// file content is kept across reset(), which still drops the channel.
TEST(ChipChannel, UpdateBinaryWritesAtTheOffsetAndStaysAcrossAReset) {
  Fixture f;
  ASSERT_EQ(f.host.select(0x02, 0xE001).inner, 0x9000);
  Bytes data(900, 0x5C);
  ChipHost::Result write = f.host.transmit(0x0C, 0xD6, 0x03, 0x84, data, 0);  // offset 900
  EXPECT_EQ(write.inner, 0x9000);
  EXPECT_TRUE(write.macOk);
  Bytes content = *f.chip.fileContent(0xE001);
  EXPECT_EQ(Bytes(content.begin() + 900, content.begin() + 1800), data);
  EXPECT_EQ(content[899], 0);
  f.chip.reset();
  EXPECT_FALSE(f.chip.channelOpen());
  content = *f.chip.fileContent(0xE001);
  EXPECT_EQ(Bytes(content.begin() + 900, content.begin() + 1800), data);
}

// The cases run in order on one channel: the read without a file has to come before any file is
// selected, and the offset cases need DeviceInfo selected. Their answers make the file exactly
// 4096 bytes long, since 4095 lies inside it and 4096 is past its end. Every error comes back both
// in DO99 and as the outer status word, with a good MAC.
TEST(ChipChannel, StatusWordsOfFileCommandsComeWrappedAndKeepTheChannel) {
  Fixture f;
  struct Case {
    std::string name;
    std::function<ChipHost::Result(ChipHost&)> run;
    uint16_t inner;
  } cases[] = {
      {"read without a file", [](ChipHost& h) { return h.read(0, 16); }, 0x6986},
      {"unknown elementary file", [](ChipHost& h) { return h.select(0x02, 0xE0FF); }, 0x6A82},
      {"directory as elementary file", [](ChipHost& h) { return h.select(0x02, 0x2ADF); }, 0x6A82},
      {"file of another directory", [](ChipHost& h) { return h.select(0x02, 0x011C); }, 0x6A82},
      {"bad P1", [](ChipHost& h) { return h.transmit(0x0C, 0xA4, 0x07, 0x00, {0xE0, 0x02}, 0); }, 0x6A86},
      {"unknown instruction", [](ChipHost& h) { return h.transmit(0x0C, 0x5A, 0x00, 0x00, {}, 0); }, 0x6D00},
      {"select DeviceInfo", [](ChipHost& h) { return h.select(0x02, 0xE002); }, 0x9000},
      {"offset past the end", [](ChipHost& h) { return h.read(4096, 1); }, 0x6B00},
      {"read across the end", [](ChipHost& h) { return h.read(4000, 200); }, 0x6282},
      {"write across the end", [](ChipHost& h) { return h.transmit(0x0C, 0xD6, 0x0F, 0xFF, {1, 2}, 0); }, 0x6700},
  };
  for (const Case& c : cases) {
    ChipHost::Result result = c.run(f.host);
    EXPECT_EQ(result.inner, c.inner) << c.name;
    EXPECT_EQ(result.outer, c.inner) << c.name;
    EXPECT_TRUE(result.macOk) << c.name;
    EXPECT_TRUE(f.chip.channelOpen()) << c.name;
  }
}

// A new channel for each case. A plain SELECT still answers 9000, yet it ends the channel just as
// a plain READ BINARY, a bad MAC or a malformed protected command does.
TEST(ChipChannel, WhatEndsTheChannel) {
  struct Case {
    std::string name;
    std::function<Bytes(Fixture&)> run;
    std::string answer;
  } cases[] = {
      {"plain READ BINARY", [](Fixture& f) { return f.chip.process(hex("00B0000010")); }, "6982"},
      {"plain SELECT", [](Fixture& f) { return f.chip.process(hex("00A40400")); }, "9000"},
      {"wrong MAC",
       [](Fixture& f) { return f.chip.process(hex("0CA402000A" "8E080102030405060708" "00")); }, "6988"},
      {"malformed protected command", [](Fixture& f) { return f.chip.process(hex("0CB0000009970200")); }, "6988"},
      {"no MAC", [](Fixture& f) { return f.chip.process(hex("0CB00000049702001000")); }, "6988"},
      {"reset", [](Fixture& f) { f.chip.reset(); return Bytes{}; }, ""},
      {"power off", [](Fixture& f) { f.chip.powerOff(); return Bytes{}; }, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(toHex(c.run(f)), c.answer) << c.name;
    EXPECT_FALSE(f.chip.channelOpen()) << c.name;
    // Whatever comes next under the old keys gets the plain SM error.
    EXPECT_EQ(toHex(f.host.select(0x02, 0xE002).raw), "6988") << c.name;
  }
}

// The serial queries and a plain GET RESPONSE with nothing waiting (6985) go around secure
// messaging and leave the channel open.
TEST(ChipChannel, SerialQueriesAndGetResponseLeaveTheChannel) {
  Fixture f;
  EXPECT_EQ(toHex(f.chip.process(hex("FFFF00A100"))), toHex(f.config.chipSerial) + "9000");
  EXPECT_EQ(f.chip.process(hex("FFFF00A200")), answer(Bytes{'V', 'K', '7', '7', '0', '0', '1', '2', '3'}, 0x9000));
  EXPECT_EQ(toHex(f.chip.process(hex("00C0000010"))), "6985");
  EXPECT_TRUE(f.chip.channelOpen());
  EXPECT_EQ(f.host.select(0x02, 0xE002).inner, 0x9000);
}

// EF.CardAccess (011C) in the master file can be read plain before PACE, which the host needs to
// learn the PACE parameters; E002 lies only in the application directory.
TEST(ChipChannel, CardAccessIsReadablePlainBeforePace) {
  VirtualChip chip(chipConfig());
  EXPECT_EQ(toHex(chip.process(hex("00A4020C02011C"))), "9000");
  EXPECT_EQ(toHex(chip.process(hex("00B0000016"))), "3114301206" "0A04007F00070202040202020102020" "10D9000");
  EXPECT_EQ(toHex(chip.process(hex("00A4020C02E002"))), "6A82");  // not in the master file
}

// Without a channel, selecting works but reading and writing get 6982; an SM class byte gets 6988
// even when the command is cut short; an unknown class gets 6E00; and a plain command that is cut
// short gets 6700.
TEST(ChipChannel, PlainFileCommandsAreRefusedWithoutAChannel) {
  VirtualChip chip(chipConfig());
  EXPECT_EQ(toHex(chip.process(hex("00A4010C022ADF"))), "9000");
  EXPECT_EQ(toHex(chip.process(hex("00A4020C02E002"))), "9000");
  EXPECT_EQ(toHex(chip.process(hex("00B0000010"))), "6982");
  EXPECT_EQ(toHex(chip.process(hex("00D6000001FF"))), "6982");
  EXPECT_EQ(toHex(chip.process(hex("0CB0000000"))), "6988");
  EXPECT_EQ(toHex(chip.process(hex("7FB0000010"))), "6E00");
  EXPECT_EQ(toHex(chip.process(hex("0CB000"))), "6988");
  EXPECT_EQ(toHex(chip.process(hex("00B000"))), "6700");
  EXPECT_EQ(toHex(chip.process({})), "6700");  // an empty message from the reader
}

// A blank chip has no token serial, so the query answers 9000 with no data. With no applet, the
// applet SELECT finds nothing (6A82) and PACE's MSE is unknown (6D00).
TEST(ChipChannel, BlankChipAnswersOnlyItsSerial) {
  VirtualChip chip(chipConfig(ChipState::Blank));
  EXPECT_EQ(toHex(chip.process(hex("FFFF00A200"))), "9000");
  EXPECT_EQ(toHex(chip.process(hex("FFFF00A100"))), toHex(chipConfig().chipSerial) + "9000");
  EXPECT_EQ(toHex(chip.process(hex("00A4040007A0000000003F0000"))), "6A82");
  EXPECT_EQ(toHex(chip.process(hex("0022C1A412800A04007F0007020204020283010184010D"))), "6D00");
}

}  // namespace
}  // namespace velqor::chip::test
