// A blank chip taken through the provisioning script's commands (after SCP03): install, file
// system, PACE set-up, PINs, storage files, DeviceInfo, finalize. Then it is a working token.
#include <gtest/gtest.h>

#include "tests/emulator/chip/ChipFileSystem.h"
#include "tests/emulator/chip/test/ChipHost.h"

namespace velqor::chip::test {
namespace {

const Bytes kDerivation = hex("0F0E0D0C0B0A09080706050403020100");
// 32 hex digits, so hex() gives the 16 data bytes that each PIN change command carries after its
// Lc byte 0x10.
const std::string kInitialPin = "5E0C93A7D1F84B26C07E9A3516BD48F2";

// Builds a case-3 command: CLA 00, INS A4, the given P1, P2 00, Lc 02, then the file id high byte
// first. For example, id 0x3F00 yields the last two bytes 3F 00.
Bytes selectFile(uint8_t p1, uint16_t id) {
  return {0x00, 0xA4, p1, 0x00, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

// Lc 0x12 (18) covers the 62 10 template: 80 02 size (4 bytes), 82 01 01 (3), 83 02 id (4) and 86
// 03 plus access (5), 16 bytes in all. `access` must therefore be exactly 3 bytes, or the length
// bytes no longer match the data.
Bytes createFile(uint16_t id, uint16_t size, Bytes access) {
  Bytes apdu = {0x00, 0xE0, 0x00, 0x00, 0x12, 0x62, 0x10, 0x80, 0x02, static_cast<uint8_t>(size >> 8),
                static_cast<uint8_t>(size), 0x82, 0x01, 0x01, 0x83, 0x02, static_cast<uint8_t>(id >> 8),
                static_cast<uint8_t>(id), 0x86, 0x03};
  apdu.insert(apdu.end(), access.begin(), access.end());
  return apdu;
}

// The commands from "Install Applet" to "Finalize File System", in the script's order.
std::vector<Bytes> creationScript(const Bytes& chipSerial, const Bytes& deviceInfo) {
  std::vector<Bytes> script = {
      hex("80E60C002F0FA00000039654530000000105000000" "10A0000003965453000000010500000000" "07A0000000003F00010402C9000000"),
      hex("00A4040007A0000000003F0000"),
      hex("80E1000030" "3B0814000" "10F0000000" "03F0000" "00FF" "000000000000000000000000000000" "2ADF3F007E81" "000000000000000000000000"),
      selectFile(0x01, 0x3F00),
      hex("00E000001262108002001682010183020" "11C860300FFFF"),
      hex("80E0000008040F0080FFFFFF00"),
      hex("80E0000008050F0080FFFFFF00"),
      hex("80E0000008060C010000FFFF00"),
      selectFile(0x01, 0x3F00),
      hex("00A4020C02011C00"),
      hex("00D600001631143012060A04007F0007020204020202010202010D"),
  };
  Bytes input = chipSerial;
  input.insert(input.end(), kDerivation.begin(), kDerivation.end());
  Bytes paceKey = crypto::sha256(input);
  paceKey.resize(16);
  // Lc 0x13 is 19: the three bytes 0F 00 10 plus the 16 truncated key bytes appended next.
  Bytes keyUpdate = hex("80D1010413" "0F0010");
  keyUpdate.insert(keyUpdate.end(), paceKey.begin(), paceKey.end());
  script.push_back(keyUpdate);
  Bytes privateKey = hex("80D10106F0");
  // The header gives Lc 0xF0, so the data is padded with 0x11 up to 5 + 240 bytes.
  privateKey.resize(5 + 240, 0x11);
  script.push_back(privateKey);
  script.push_back(hex("80D10B0004800221" "4D"));
  // Lc is fixed at 0x41 (65), so the generator encoding appended next has to be 65 bytes for the
  // command to stay well formed.
  Bytes publicKey = hex("80D1040041");
  Bytes g = crypto::brainpool::generator();
  publicKey.insert(publicKey.end(), g.begin(), g.end());
  script.push_back(publicKey);
  script.push_back(createFile(0x011E, 4096, {0, 0, 0}));
  script.push_back(hex("00E00000156213800200108201018302C01186060" "0FFFF00FFFF"));
  script.push_back(selectFile(0x02, 0xC011));
  script.push_back(hex("00D6000010000E000C000000000000000000000000"));
  script.push_back(hex("80D1070002C011"));
  script.push_back(selectFile(0x01, 0x2ADF));
  // Each of the three passes creates PIN 1, 2 or 3 and then changes it to kInitialPin. Pin 1 uses
  // its own template; the other two share one.
  for (int pin = 1; pin <= 3; ++pin) {
    Bytes create = pin == 1 ? hex("80E002000B410000601011111011118F") : hex("80E002000B420000201" "0B0B010B0B08F");
    // Byte 5 of the create command is forced to 0x40 + pin (41, 42, 43), so pins 2 and 3 differ
    // only there.
    create[5] = static_cast<uint8_t>(0x40 + pin);
    script.push_back(create);
    Bytes change = {0x00, 0x24, 0x01, static_cast<uint8_t>(0x80 + pin), 0x10};
    Bytes initial = hex(kInitialPin);
    change.insert(change.end(), initial.begin(), initial.end());
    script.push_back(change);
  }
  script.push_back(hex("808A0000020600"));
  // Each storage file is one create command, plus a select of the new file when `select` is set.
  // This is why the step count grows by one or two per call.
  auto storage = [&](uint16_t id, uint16_t size, Bytes access, bool select) {
    script.push_back(createFile(id, size, access));
    if (select) script.push_back(selectFile(0x02, id));
  };
  storage(0xE000, 4096, {0x10, 0x10, 0x10}, true);
  for (uint16_t id = 0xF000; id <= 0xF009; ++id) storage(id, 4096, {0x10, 0x10, 0x10}, false);
  storage(0xE001, 5120, {0x10, 0x10, 0x10}, true);
  storage(0xE008, 64752, {0xB1, 0xB1, 0xB1}, true);
  // Only E007 gets 6144 bytes; E003 to E006 get 4096. These five are created first and only
  // selected afterwards, by the loop on the next line.
  for (uint16_t id = 0xE003; id <= 0xE007; ++id) storage(id, id == 0xE007 ? 6144 : 4096, {0x10, 0x10, 0x10}, false);
  for (uint16_t id = 0xE003; id <= 0xE007; ++id) script.push_back(selectFile(0x02, id));
  for (uint16_t id = 0xF00A; id <= 0xF013; ++id) storage(id, 1024, {0x10, 0x10, 0x10}, false);
  storage(0xE002, 4096, {0, 0, 0}, true);
  // 00 then 01 78 is an extended Lc of 376. This matches the 376-byte deviceInfo the test builds,
  // so a different size would break the length.
  Bytes update = hex("00D60000000178");
  update.insert(update.end(), deviceInfo.begin(), deviceInfo.end());
  script.push_back(update);
  script.push_back(hex("8044000300"));
  return script;
}

// 68 commands in all: the 11 listed, 10 up to selecting 2ADF, 6 for the PINs, 1 more, 38 from the
// storage calls and the 5 selects, then the update and the last command.
TEST(ChipProvisioning, BlankChipBecomesAWorkingToken) {
  ChipConfig config;
  config.state = ChipState::Blank;
  config.chipSerial = {'N', 'X', 'P', '0', '1'};
  VirtualChip chip(config);
  Bytes deviceInfo(376, 0);
  deviceInfo[0] = 0xA7;
  std::string name = "Fresh token";
  std::copy(name.begin(), name.end(), deviceInfo.begin() + 1);
  deviceInfo[118] = 8;
  deviceInfo[120] = 1;

  // Card management needs the SCP03 session first.
  EXPECT_EQ(toHex(chip.process(creationScript(config.chipSerial, deviceInfo)[0])), "6982");
  // A constant 0x10 filler makes the card challenge known, so the host side can be computed here
  // without the chip's keys being read out.
  chip.setRandomSource([](uint8_t* out, size_t length) { std::fill_n(out, length, 0x10); });
  chip.process(hex("00A4040000"));
  Bytes update = chip.process(hex("8050000008000102030405060700"));
  Bytes context = hex("0001020304050607");
  // Bytes 13 to 20 of the INITIALIZE UPDATE answer are the card challenge. The context is the
  // 8-byte host challenge sent above followed by it.
  context.insert(context.end(), update.begin() + 13, update.begin() + 21);
  // Session MAC key derivation input: 11 zero bytes, constant 06, a zero byte, output length
  // 0x0080 (128 bits), counter 01, then the 16-byte context.
  Bytes sessionMac = crypto::aesCmac(ChipConfig::defaultScpKey(), [&] {
    Bytes input(11, 0);
    input.insert(input.end(), {0x06, 0x00, 0x00, 0x80, 0x01});
    input.insert(input.end(), context.begin(), context.end());
    return input;
  }());
  // Same layout as the session key input, but with constant 01 and length 0x0040 (64 bits), so
  // only 8 cryptogram bytes are kept.
  Bytes cryptogramInput(11, 0);
  cryptogramInput.insert(cryptogramInput.end(), {0x01, 0x00, 0x00, 0x40, 0x01});
  cryptogramInput.insert(cryptogramInput.end(), context.begin(), context.end());
  Bytes hostCryptogram = crypto::aesCmac(sessionMac, cryptogramInput);
  hostCryptogram.resize(8);
  // The C-MAC chains from 16 zero bytes. It covers the header with Lc 0x10 (which already counts
  // the 8 MAC bytes) and the host cryptogram.
  Bytes macInput(16, 0);
  macInput.insert(macInput.end(), {0x84, 0x82, 0x00, 0x00, 0x10});
  macInput.insert(macInput.end(), hostCryptogram.begin(), hostCryptogram.end());
  Bytes mac = crypto::aesCmac(sessionMac, macInput);
  Bytes external = {0x84, 0x82, 0x00, 0x00, 0x10};
  external.insert(external.end(), hostCryptogram.begin(), hostCryptogram.end());
  external.insert(external.end(), mac.begin(), mac.begin() + 8);
  ASSERT_EQ(toHex(chip.process(external)), "9000");
  // The fixed filler is dropped before the script runs, so later randomness (PACE included) no
  // longer comes from it.
  chip.setRandomSource(nullptr);

  int step = 0;
  // The script is rebuilt from the same inputs, so its first command is the one refused without a
  // session at the start of the test.
  for (const Bytes& command : creationScript(config.chipSerial, deviceInfo)) {
    ASSERT_EQ(toHex(chip.process(command)), "9000") << "step " << step << ": " << toHex(command);
    ++step;
  }
  EXPECT_EQ(step, 68);
  EXPECT_EQ(chip.state(), ChipState::Provisioned);
  // The 7-byte answer has one leading byte, 4 serial bytes and the status word. The A2 query must
  // answer "BS" plus the hex of those 4 middle bytes.
  Bytes serial = chip.process(hex("00CA011400"));
  ASSERT_EQ(serial.size(), 7u);
  Bytes a2 = chip.process(hex("FFFF00A200"));
  EXPECT_EQ(std::string(a2.begin(), a2.end() - 2), "BS" + toHex(Bytes(serial.begin() + 1, serial.end() - 2)));

  // Creation commands are over.
  EXPECT_EQ(toHex(chip.process(hex("80E1000000"))), "6D00");
  // A create command built like the script's own is refused with 6D00, the same as the other
  // creation command above.
  EXPECT_EQ(toHex(chip.process(createFile(0xE00A, 16, {0, 0, 0}))), "6D00");

  // PACE succeeds only if the key installed at script step 12 equals this independent
  // recomputation.
  ChipHost host(chip);
  Bytes input = config.chipSerial;
  input.insert(input.end(), kDerivation.begin(), kDerivation.end());
  Bytes paceKey = crypto::sha256(input);
  paceKey.resize(16);
  std::string failure;
  ASSERT_TRUE(host.pace(paceKey, &failure)) << failure;
  ASSERT_EQ(host.select(0x02, 0xE002).inner, 0x9000);
  ChipHost::Result read = host.read(0, 376);
  ASSERT_EQ(read.inner, 0x9000);
  EXPECT_EQ(read.data, deviceInfo);
  // CLA 0C sends the command through secure messaging: P2 02 with kInitialPin, which every PIN
  // change in the script set.
  EXPECT_EQ(host.transmit(0x0C, 0x20, 0x00, 0x02, hex(kInitialPin), 0).inner, 0x9000);
  EXPECT_EQ(chip.fileContent(0xE008)->size(), 64752u);
}

}  // namespace
}  // namespace velqor::chip::test
