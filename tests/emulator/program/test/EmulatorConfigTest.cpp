// The emulator program's command line and configuration file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/emulator/program/EmulatorConfig.h"

namespace velqor::emulator::program {
namespace {

// Optionally hands back the error text, so the refusal test can check that every refusal gives a
// reason.
std::optional<EmulatorConfig> parse(std::vector<std::string> arguments, std::string* why = nullptr) {
  std::string error;
  auto config = parseArguments(arguments, error);
  if (why) *why = error;
  return config;
}

// One HID and one vpcd token plus the three issuer forms: --issuer name file, --issuer-pfx name
// file password, and --make-issuer name file password.
TEST(EmulatorConfig, TokensOnBothDoors) {
  auto config = parse({"--bus", "/tmp/bus", "--token",
                       "door=hid,serial=HID1,product=49,firmware=1.5.0,order=0,vendor=0xF055,keys=ec-p256+rsa-2048",
                       "--token", "door=vpcd,port=35980,serial=DSC1,product=33", "--issuer", "lib", "/k.der",
                       "--issuer-pfx", "mgr", "/m.pfx", "secret", "--make-issuer", "dflt", "/d.pfx", "pw"});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->busFolder, "/tmp/bus");
  ASSERT_EQ(config->tokens.size(), 2u);
  const TokenConfig& hid = config->tokens[0];
  EXPECT_EQ(hid.door, Door::Hid);
  // busName is not given here and comes out equal to the serial.
  EXPECT_EQ(hid.busName, "HID1");
  EXPECT_EQ(hid.profile.serial, "HID1");
  EXPECT_EQ(hid.profile.productId, 49u);
  EXPECT_EQ(hid.profile.firmware, "1.5.0");
  EXPECT_EQ(hid.profile.byteOrder, 0);
  EXPECT_EQ(hid.vendorId, 0xF055);
  // The test expects hidInterface 0 for this HID token and 1 for the vpcd token below.
  EXPECT_EQ(hid.hidInterface(), 0);
  // keys= is split on '+' and keeps its order.
  EXPECT_EQ(hid.keyKinds, (std::vector<std::string>{"ec-p256", "rsa-2048"}));
  const TokenConfig& card = config->tokens[1];
  EXPECT_EQ(card.door, Door::Vpcd);
  EXPECT_EQ(card.port, 35980);
  EXPECT_EQ(card.hidInterface(), 1);
  ASSERT_EQ(config->issuers.size(), 3u);
  EXPECT_EQ(config->issuers[0].kind, IssuerConfig::Kind::KeyFile);
  EXPECT_EQ(config->issuers[1].kind, IssuerConfig::Kind::Pfx);
  EXPECT_EQ(config->issuers[1].password, "secret");
  EXPECT_EQ(config->issuers[2].kind, IssuerConfig::Kind::Make);
}

// Fault switches take a kind, an optional :value, an optional @command and an optional *count or
// *always.
TEST(EmulatorConfig, FaultSwitches) {
  auto config = parse({"--bus", "/b", "--token",
                       "door=hid,hidfault=keepalives:3,hidfault=error:6@0xD7*2,hidfault=silence*always,"
                       "hidfault=oversized:5000@0x86",
                       "--token", "door=vpcd,port=1,sw=6A82@0xD5,sw=6982*always"});
  ASSERT_TRUE(config);
  const auto& faults = config->tokens[0].hidFaults;
  ASSERT_EQ(faults.size(), 4u);
  EXPECT_EQ(faults[0].kind, HidFaultKind::KeepAlives);
  EXPECT_EQ(faults[0].value, 3);
  // Without a *count a fault applies once, remaining 1, and without @ it has no command.
  EXPECT_EQ(faults[0].remaining, 1);
  EXPECT_FALSE(faults[0].command);
  EXPECT_EQ(faults[1].kind, HidFaultKind::ErrorReport);
  EXPECT_EQ(faults[1].value, 6);
  EXPECT_EQ(faults[1].command, uint8_t{0xD7});
  EXPECT_EQ(faults[1].remaining, 2);
  EXPECT_EQ(faults[2].remaining, -1);
  EXPECT_EQ(faults[3].command, uint8_t{0x86});
  const auto& words = config->tokens[1].statusWords;
  ASSERT_EQ(words.size(), 2u);
  // sw= values are hex without a 0x prefix: "6A82" becomes 0x6A82, and @D5 becomes command 0xD5.
  EXPECT_EQ(words[0].statusWord, 0x6A82);
  EXPECT_EQ(words[0].command, uint8_t{0xD5});
  EXPECT_EQ(words[1].statusWord, 0x6982);
  EXPECT_EQ(words[1].remaining, -1);
}

// File lines are options without their leading dashes; # starts a comment, even after a value on
// the same line.
TEST(EmulatorConfig, ConfigurationFile) {
  std::string path = ::testing::TempDir() + "/emulator.conf";
  std::ofstream(path) << "# two tokens\nbus /tmp/b2\ntoken door=hid,serial=A  # the HID one\n"
                         "token door=vpcd,port=35984,serial=B\nissuer-pfx lib /l.pfx pw\n";
  auto config = parse({"--config", path, "--token", "door=hid,serial=C"});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->busFolder, "/tmp/b2");
  ASSERT_EQ(config->tokens.size(), 3u);
  // The command-line token comes third, after the two tokens read from the file.
  EXPECT_EQ(config->tokens[2].profile.serial, "C");
  ASSERT_EQ(config->issuers.size(), 1u);
  // The temporary file is removed only if no ASSERT above ended the test first.
  std::remove(path.c_str());
}

// Each line must fail with a non-empty reason: nothing at all, no token, no door, an unknown door,
// key or switch, vpcd without a port or above 65535, a non-numeric product, an unknown fault kind,
// command 0x1FF, a count of 0, a bad status word, an incomplete --issuer, or an unreadable config
// file.
TEST(EmulatorConfig, RefusedCommandLines) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--bus", "/b"},
      {"--bus", "/b", "--token", "serial=X"},
      {"--bus", "/b", "--token", "door=usb"},
      {"--bus", "/b", "--token", "door=vpcd"},
      {"--bus", "/b", "--token", "door=vpcd,port=70000"},
      {"--bus", "/b", "--token", "door=hid,product=abc"},
      {"--bus", "/b", "--token", "door=hid,colour=blue"},
      {"--bus", "/b", "--token", "door=hid,hidfault=explode"},
      {"--bus", "/b", "--token", "door=hid,hidfault=error:6@0x1FF"},
      {"--bus", "/b", "--token", "door=hid,hidfault=error*0"},
      {"--bus", "/b", "--token", "door=vpcd,port=1,sw=XYZ"},
      {"--bus", "/b", "--token", "door=hid", "--issuer", "only-a-name"},
      {"--bus", "/b", "--token", "door=hid", "--frobnicate"},
      {"--config", "/no/such/file"},
  };
  for (const auto& arguments : refused) {
    std::string why;
    EXPECT_FALSE(parse(arguments, &why)) << ::testing::PrintToString(arguments);
    EXPECT_FALSE(why.empty());
  }
}

// Without --bus, HID tokens take their folder from VELQOR_HIDBUS_DIR and fail when it is unset,
// while vpcd tokens need no folder. The variable is cleared before and after, so neither the
// outcome nor later tests depend on the environment.
TEST(EmulatorConfig, HidTokensNeedABusFolder) {
  ::unsetenv("VELQOR_HIDBUS_DIR");
  EXPECT_FALSE(parse({"--token", "door=hid"}));
  EXPECT_TRUE(parse({"--token", "door=vpcd,port=35980"}));
  ::setenv("VELQOR_HIDBUS_DIR", "/tmp/from-env", 1);
  auto config = parse({"--token", "door=hid"});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->busFolder, "/tmp/from-env");
  ::unsetenv("VELQOR_HIDBUS_DIR");
}

}  // namespace
}  // namespace velqor::emulator::program

namespace velqor::emulator::program {
namespace {

// Token faults use fault= with code:value, noanswer or badtag, where @ and : numbers are decimal
// here (@82 gives commandId 82) and *3 sets three uses; an unknown kind or a non-numeric value is
// refused.
TEST(EmulatorConfig, TokenFaults) {
  std::string error;
  auto token = parseTokenOptions("door=hid,fault=code:66@82,fault=noanswer*always,fault=badtag@1*3", error);
  ASSERT_TRUE(token) << error;
  ASSERT_EQ(token->tokenFaults.size(), 3u);
  EXPECT_EQ(token->tokenFaults[0].kind, FaultKind::ResponseCode);
  EXPECT_EQ(token->tokenFaults[0].value, 66);
  EXPECT_EQ(token->tokenFaults[0].commandId, 82);
  EXPECT_EQ(token->tokenFaults[1].kind, FaultKind::NoAnswer);
  EXPECT_FALSE(token->tokenFaults[1].commandId);
  EXPECT_EQ(token->tokenFaults[1].remaining, -1);
  EXPECT_EQ(token->tokenFaults[2].remaining, 3);
  EXPECT_FALSE(parseTokenOptions("door=hid,fault=melt", error));
  EXPECT_FALSE(parseTokenOptions("door=hid,fault=code:x", error));
}

}  // namespace
}  // namespace velqor::emulator::program
