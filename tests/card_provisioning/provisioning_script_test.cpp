// The provisioning script against a scripted blank chip: the whole run and its counts, a second
// run, the failure table, redaction of key material, the entry points and hasUnserializedDevice.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include "card/ProvisioningScript.h"
#include "card/Scp03Crypto.h"
#include "tests/card_provisioning/ScriptedBlankChip.h"

namespace provisioning_test {
namespace {

// Keeps the text of each recorded line whose kind is "header", in recorded order, so the step
// banners can be compared as one sequence without the apdu and info lines between them.
std::vector<std::string> headers(const ProvisioningBench& bench) {
  std::vector<std::string> out;
  for (const auto& [line, kind] : bench.lines) {
    if (kind == "header") out.push_back(line);
  }
  return out;
}

// Runs the script once against the default scripted chip, then checks the result fields, every
// banner in order, the first two steps line by line, the closing lines, the command counts, chosen
// commands byte for byte and the PC/SC transaction bookkeeping.
TEST(ProvisioningScript, BlankChipRunsAllThirteenSteps) {
  ProvisioningBench bench;
  P71ProvisionResult result = bench.provision();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.errorMessage, "");
  EXPECT_EQ(result.commandsExecuted, 72u);
  EXPECT_EQ(result.commandsFailed, 0u);
  EXPECT_EQ(result.serialNumber, "BS020304");
  EXPECT_EQ(result.chipSerialNumber, "MCX0007");

  const std::vector<std::string> expectedHeaders = {
      "========== P71 Provision Start ==========", "STEP 1: SCP03 Mutual Authentication", "STEP 2: PUT KEY",
      "STEP 3: GP Configuration", "STEP 4: Install & Select Applet", "STEP 5: Init File System",
      "STEP 6: PACE DG Setup", "STEP 7: PACE Key Personalization", "STEP 8: COMBO File", "STEP 9: ADF & PINs",
      "STEP 10: Storage Files", "STEP 11: UpdateDeviceInfo", "STEP 12: Finalize", "STEP 13: Read Serial Numbers",
      "========== P71 Provision Complete =========="};
  EXPECT_EQ(headers(bench), expectedHeaders);
  // The later checks read from both ends of the recorded lines; this stops the test early when the
  // run recorded almost nothing.
  ASSERT_GE(bench.lines.size(), 10u);
  // Step 1 in full, line by line.
  const std::vector<std::pair<std::string, std::string>> opening = {
      {"========== P71 Provision Start ==========", "header"},
      {"STEP 1: SCP03 Mutual Authentication", "header"},
      {"  APDU >> 00A4040000", "apdu"},
      {"  RESP << 9000  (SW: 9000)", "info"},
      {"Select Applet OK", "success"},
      {"  Trying FactoryMAC...", "info"},
      {"  Host Challenge: 0001020304050607", "info"},
      {"  APDU >> 80500000080001020304050607" "00", "apdu"},
      {"  RESP << 00000000000000000000FF0300" + std::string(kCardChallenge) + kCardCryptogram + "000001" +
           "9000  (SW: 9000)",
       "info"},
      {"  Card KVN: 0xFF", "info"},
      {"  Card Challenge: 1011121314151617", "info"},
      {"  APDU >> " + std::string(kExternalAuthenticate), "apdu"},
      {"  RESP << 9000  (SW: 9000)", "info"},
      {"  Authenticated with FactoryMAC", "success"},
      {"STEP 2: PUT KEY", "header"},
      {"  Auth keyset: FactoryMAC  new_kvn=0x01  old_kvn=0x00", "info"},
      {"  APDU >> 80D8008146 <71 bytes redacted>", "apdu"},
      {"  RESP << 9000  (SW: 9000)", "info"},
      {"PUT KEY OK", "success"},
  };
  // Asserted before the loop so that indexing bench.lines[i] cannot run past the end when the run
  // recorded fewer lines than the expected opening.
  ASSERT_GE(bench.lines.size(), opening.size());
  // Text and kind are compared as a pair, so a right text with the wrong kind also fails; the
  // streamed index names the first line that differs.
  for (size_t i = 0; i < opening.size(); ++i) EXPECT_EQ(bench.lines[i], opening[i]) << "line " << i;
  const size_t n = bench.lines.size();
  // Read from the end: the last line is the count summary and the third from last is the token
  // serial. The line between them is not checked here.
  EXPECT_EQ(bench.lines[n - 1], std::make_pair(std::string("Commands executed: 72, Failed: 0"), std::string("success")));
  EXPECT_EQ(bench.lines[n - 3], std::make_pair(std::string("  Serial: BS020304"), std::string("success")));
  // A clean run records no line of kind "error" anywhere, including the lines that are only
  // informational.
  for (const auto& [line, kind] : bench.lines) EXPECT_NE(kind, "error") << line;

  // Each command once: the security-domain select, the two SCP03 commands, 72 counted ones and
  // the two serial reads.
  size_t sent = 0;
  // Redacted commands are still recorded with kind "apdu", so this count includes PUT KEY and the
  // other commands whose data is hidden in the lines.
  for (const auto& [line, kind] : bench.lines) sent += kind == "apdu" ? 1 : 0;
  EXPECT_EQ(sent, 77u);
  // PUT KEY carries the product keys under the factory DEK.
  P71ProvisionConfig config = testConfig();
  Bytes k(config.keyMaterial, config.keyMaterial + 192);
  auto field = [&](size_t offset) { return Bytes(k.begin() + offset, k.begin() + offset + 16); };
  Bytes putKey = scp03::buildPutKey(0x01, 0x01, 0x00, field(32), field(48), field(64), field(16));
  // 76 bytes is the 5-byte header "80D8008146" plus the 71 bytes that the recorded line shows as
  // redacted.
  ASSERT_EQ(putKey.size(), 76u);
  // Exactly one received command matches the full rebuilt PUT KEY, so the chip got the real key
  // data even though the recorded line hides it.
  EXPECT_EQ(bench.receivedWith(toHex(putKey)), 1u);
  // The file creations of the storage step, with the names the table gives.
  for (const char* name : {"Create CertInfo E000 OK", "Create Cert F000 OK", "Create Cert F009 OK",
                           "Create KeyIdInfo E001 OK", "Create UserData E008 OK", "Create Device E003 OK",
                           "Create Device E007 OK", "Select E007 OK", "Create PubKey F00A OK",
                           "Create PubKey F013 OK", "Create DeviceInfo E002 OK", "Select E002 OK"}) {
    // Each of these success lines must appear with kind "success"; their order is not checked.
    EXPECT_TRUE(bench.saw(name, "success")) << name;
  }
  // A count of 1 for each of these creation commands shows that each of these files is created
  // exactly once in the run.
  EXPECT_EQ(bench.receivedWith("00E0000012621080021000820101830201 1E860300 0000"), 1u);  // 011E, 4096 bytes
  EXPECT_EQ(bench.receivedWith("00E000001262108002FCF0820101830 2E008860 3B1B1B1"), 1u);  // E008, 64752 bytes
  EXPECT_EQ(bench.receivedWith("00E000001262108002180082010183 02E007"), 1u);             // E007, 6144 bytes
  // The master-file select is expected twice in one full run; any other count fails.
  EXPECT_EQ(bench.receivedWith("00A4010002 3F00"), 2u);
  EXPECT_EQ(bench.receivedWith("00A40100022ADF"), 1u);
  EXPECT_EQ(bench.receivedWith("00A4020002E003"), 1u);
  // The write's extended length 0178 is 376, which is the size of the device-info image checked
  // elsewhere in this file, and the data begins with the image's first byte A7.
  EXPECT_EQ(bench.receivedWith("00D6000000 0178 A7 56656C716F724B6579"), 1u);
  // The whole script runs inside one transaction on the connection it opened, which it closes.
  EXPECT_EQ(bench.pcsc.transactionsBegun.size(), 1u);
  // Comparing the whole vectors checks that every begun transaction was ended, and in the same
  // order.
  EXPECT_EQ(bench.pcsc.transactionsEnded, bench.pcsc.transactionsBegun);
  EXPECT_EQ(bench.pcsc.events.front(), "apdu");  // the serial query of the blank-chip search
  // The last PC/SC event recorded is the end of the transaction; no command follows it.
  EXPECT_EQ(bench.pcsc.events.back(), "end");
}

// Checks every short-form command the chip received during a successful run.
TEST(ProvisioningScript, HexFormsOfTheEmbeddedCommandsMatchTheirLengths) {
  // Each spaced hex string decodes to a command whose Lc covers its data exactly.
  ProvisioningBench bench;
  ASSERT_TRUE(bench.provision().success);
  for (const Bytes& apdu : bench.chip.received) {
    // Commands of five bytes or fewer have no data. A zero at byte 4 marks extended length, where
    // Lc spans three bytes, so byte 4 is not the data length.
    if (apdu.size() <= 5 || apdu[4] == 0x00) continue;  // no data, or extended length
    size_t dataLength = apdu[4];
    // For example, INITIALIZE UPDATE has Lc 08 with an 8-byte challenge and a trailing Le: 5 + 8 +
    // 1 = 14 bytes.
    EXPECT_TRUE(apdu.size() == 5 + dataLength || apdu.size() == 6 + dataLength) << toHex(apdu);
  }
}

// The chip reports key version 01, so the factory set's cryptogram does not match and the product
// set is tried next. PUT KEY is skipped, so 71 commands are counted instead of 72.
TEST(ProvisioningScript, SecondRunAuthenticatesWithProductKeysAndSkipsPutKey) {
  ProvisioningBench bench;
  bench.chip.keyVersion = 0x01;
  // The chip now holds the product MAC key: the factory set's cryptogram cannot match.
  P71ProvisionResult result = bench.provision(testConfig("00112233445566778899AABBCCDDEEFF", kExampleMacKey));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.commandsExecuted, 71u);
  EXPECT_EQ(result.commandsFailed, 0u);
  EXPECT_TRUE(bench.saw("  Card cryptogram mismatch for FactoryMAC", "error"));
  EXPECT_TRUE(bench.saw("  Authenticated with VelqorMAC", "success"));
  EXPECT_TRUE(bench.saw("  Skipped \u2014 already authenticated with Velqor keys (KVN=0x01)", "success"));
  // Only one EXTERNAL AUTHENTICATE is sent, the one for the product keys; the factory attempt
  // stops at the cryptogram check before sending one.
  EXPECT_EQ(bench.receivedWith("8482"), 1u);
  EXPECT_EQ(bench.receivedWith("80D8"), 0u);
}

// Describes one failure scenario: the chip's answers for given command prefixes, the card
// cryptogram, the expected result and counts, lines that must appear, and prefixes that must never
// be sent, which show where the script stopped.
struct FailureCase {
  const char* name;
  // Keys are hex prefixes that may contain spaces for readability; the spaces are removed before
  // the answers are given to the chip.
  std::map<std::string, Bytes> answers;
  std::string cardCryptogram;
  bool success;
  const char* errorMessage;
  uint32_t executed;
  uint32_t failed;
  // Each listed line must appear with its kind; other lines may appear as well.
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<std::string> neverSent;
};

TEST(ProvisioningScript, FailureTable) {
  const Bytes sw6A82 = fromHex("6A82");
  // Commands refused during authentication count as neither executed nor failed (0, 0). A refused
  // counted command adds to the failed count but not to the executed count, as the PUT KEY row
  // shows with 0 and 1. The 18-byte answer is 10 + 3 + 5 bytes, under the parser's 29-byte
  // minimum. Two rows still end in success: a refused Delete Applet, and a failed serial read,
  // which only adds warnings.
  const std::vector<FailureCase> cases = {
      {"select of the security domain refused", {{"00A4040000", sw6A82}}, kCardCryptogram, false,
       "Select Applet failed", 0, 0,
       {{"  RESP << 6A82  (SW: 6A82)", "info"}, {"Select Applet FAILED (SW: 6A82)", "error"}}, {"8050"}},
      {"both key sets refused", {{"8050", fromHex("6A88")}}, kCardCryptogram, false,
       "SCP03 Mutual Authentication failed with all keys", 0, 0,
       {{"  INITIALIZE UPDATE FAILED for FactoryMAC", "error"},
        {"  INITIALIZE UPDATE FAILED for VelqorMAC", "error"},
        {"SCP03 Mutual Authentication failed with all keys", "error"}},
       {"8482", "80D8"}},
      {"wrong card cryptogram", {}, "A330F60B35761CBE", false, "SCP03 Mutual Authentication failed with all keys", 0,
       0, {{"  Card cryptogram mismatch for FactoryMAC", "error"}, {"  Card cryptogram mismatch for VelqorMAC", "error"}},
       {"8482", "80D8"}},
      {"INITIALIZE UPDATE answer of 18 data bytes",
       {{"8050", fromHex("00000000000000000000" "FF0300" "1011121314" "9000")}}, kCardCryptogram, false,
       "SCP03 Mutual Authentication failed with all keys", 0, 0,
       {{"  Response too short for INITIALIZE UPDATE", "error"}}, {"8482"}},
      {"EXTERNAL AUTHENTICATE refused", {{"8482", fromHex("6982")}}, kCardCryptogram, false,
       "SCP03 Mutual Authentication failed with all keys", 0, 0,
       {{"  EXTERNAL AUTHENTICATE FAILED for FactoryMAC", "error"}}, {"80D8"}},
      {"PUT KEY refused", {{"80D8", fromHex("6A80")}}, kCardCryptogram, false, "PUT KEY failed", 0, 1,
       {{"PUT KEY FAILED (SW: 6A80)", "error"}}, {"80E2"}},
      {"Create PACE CAN Key answered 6A 89", {{"80E0000008050F", fromHex("6A89")}}, kCardCryptogram, false,
       "Create PACE CAN Key", 10, 1, {{"Create PACE CAN Key FAILED (SW: 6A89)", "error"}}, {"80E0000008060C"}},
      {"Delete Applet answered 6A 88 goes on", {{"80E4", fromHex("6A88")}}, kCardCryptogram, true, "", 72, 0,
       {{"Delete Applet OK", "success"}}, {}},
      {"chip serial of 90 00 alone", {{"FFFF00A1", fromHex("9000")}}, kCardCryptogram, false,
       "PACE_Key_Update: cannot read mcxSerialNumber", 15, 1,
       {{"PACE_Key_Update: cannot read mcxSerialNumber", "error"}}, {"80D10104"}},
      {"UpdateDeviceInfo refused", {{"00D6000000", fromHex("6700")}}, kCardCryptogram, false,
       "UpdateDeviceInfo failed", 70, 1, {{"UpdateDeviceInfo FAILED (SW: 6700)", "error"}}, {"8044"}},
      {"Read Serial failing", {{"00CA0114", sw6A82}}, kCardCryptogram, true, "", 72, 0,
       {{"Read Serial FAILED (SW: 6A82)", "error"}, {"  WARNING: token serial could not be read", "error"}}, {}},
      {"an answer of one byte", {{"80E2880008DF2B05108B", fromHex("90")}}, kCardCryptogram, false,
       "Enable RSA keypair", 1, 1, {{"Enable RSA keypair response too short", "error"}}, {"80E4"}},
      {"a device-file select refused", {{"00A4020002E005", sw6A82}}, kCardCryptogram, false, "Select E005", 55, 1,
       {{"Select E005 FAILED (SW: 6A82)", "error"}}, {"00E0000012621080020400820101830 2F00A"}},
      {"a certificate file refused", {{"00E000001262108002100082010183 02F003", sw6A82}}, kCardCryptogram, false,
       "Create F003 failed", 37, 1, {{"Create Cert F003 FAILED (SW: 6A82)", "error"}}, {}},
  };
  // Each row gets a fresh bench, so answers and counts do not carry over from one row to the next.
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisioningBench bench;
    // Removes spaces from the table's prefix so it matches the compact hex the chip keys its
    // answers on.
    for (const auto& [prefix, reply] : c.answers) {
      std::string compact;
      for (char ch : prefix) {
        if (ch != ' ') compact += ch;
      }
      bench.chip.answers[compact] = reply;
    }
    // Set on every row; most rows pass the expected cryptogram and only the mismatch row differs.
    bench.chip.cardCryptogram = c.cardCryptogram;
    P71ProvisionResult result = bench.provision();
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.errorMessage, c.errorMessage);
    EXPECT_EQ(result.commandsExecuted, c.executed);
    EXPECT_EQ(result.commandsFailed, c.failed);
    for (const auto& [line, kind] : c.lines) EXPECT_TRUE(bench.saw(line, kind)) << line;
    // The same space removal as for the answers, so the never-sent check searches for compact hex.
    for (const std::string& prefix : c.neverSent) {
      std::string compact;
      for (char ch : prefix) {
        if (ch != ' ') compact += ch;
      }
      EXPECT_EQ(bench.receivedWith(compact), 0u) << prefix;
    }
    // A failed run reports no token serial and never reaches the completion banner.
    if (!c.success) {
      EXPECT_EQ(result.serialNumber, "");
      EXPECT_FALSE(bench.saw("========== P71 Provision Complete ==========", "header"));
    }
    // The connection is closed after a failure too.
    EXPECT_EQ(bench.pcsc.transactionsEnded.size(), 1u);
    EXPECT_GE(bench.pcsc.disconnects, 2);  // the serial query's and the script's
    // Every error line reached the log at the error level.
    for (const auto& [line, kind] : bench.lines) {
      if (kind == "error") {
        EXPECT_TRUE(bench.log.contains("P71Provision: " + line)) << line;
      }
    }
  }
}

// The chip answers the serial query with the four bytes 4D 43 58 1F, and the result reports them
// as uppercase hex rather than as the text form the default answer gives.
TEST(ProvisioningScript, ChipSerialTextOrHex) {
  ProvisioningBench bench;
  bench.chip.answers["FFFF00A1"] = fromHex("4D43581F9000");
  P71ProvisionResult result = bench.provision();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.chipSerialNumber, "4D43581F");
}

// Collects every secret the run handles, then checks that no 8-byte piece of any of them appears
// in the recorded lines or in the log.
TEST(ProvisioningScript, NoKeyMaterialInTheLinesOrTheLog) {
  ProvisioningBench bench;
  P71ProvisionConfig config = testConfig();
  ASSERT_TRUE(bench.provision(config).success);

  std::vector<std::string> secrets;
  // Eight 16-byte fields from the first 128 bytes of key material, at offsets 0, 16, and so on up
  // to 112; they become secrets[0] to secrets[7].
  for (size_t offset = 0; offset < 128; offset += 16) {
    secrets.push_back(toHex(Bytes(config.keyMaterial + offset, config.keyMaterial + offset + 16)));
  }
  // The derived PACE key and the PIN reference data.
  Bytes input(kChipSerial, kChipSerial + 7);
  input.insert(input.end(), config.keyMaterial + 80, config.keyMaterial + 96);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);
  secrets.push_back(toHex(Bytes(digest, digest + 16)));
  secrets.push_back(toHex(provisioning::initialPinReference()));
  // The encrypted key components of PUT KEY.
  for (size_t offset : {32, 48, 64}) {
    Bytes key(config.keyMaterial + offset, config.keyMaterial + offset + 16);
    Bytes dek(config.keyMaterial + 16, config.keyMaterial + 32);
    Bytes component = scp03::buildKeyComponent(key, dek);
    secrets.push_back(toHex(Bytes(component.begin() + 3, component.begin() + 19)));
  }
  // Half a key is a leak too: look for every 8-byte piece.
  std::vector<std::string> pieces;
  for (const std::string& secret : secrets) {
    // Every 16-hex-character window at an even offset, so a 32-character secret gives nine pieces
    // (at 0, 2, and so on up to 16), and any run of 8 whole bytes is caught.
    for (size_t at = 0; at + 16 <= secret.size(); at += 2) pieces.push_back(secret.substr(at, 16));
  }
  std::string logText = bench.log.text();
  // Makes sure the log was captured up to the last step; otherwise the absence checks below could
  // pass only because the log was cut short.
  ASSERT_NE(logText.find("P71Provision: STEP 13: Read Serial Numbers"), std::string::npos);
  for (const std::string& piece : pieces) {
    for (const auto& [line, kind] : bench.lines) EXPECT_EQ(line.find(piece), std::string::npos) << line;
    EXPECT_EQ(logText.find(piece), std::string::npos) << piece;
  }
  // The chip did receive them: the check above is not vacuous.
  EXPECT_EQ(bench.receivedWith("0024018110" + secrets[9]), 1u);
  EXPECT_EQ(bench.receivedWith("80D10104130F0010" + secrets[8]), 1u);
  EXPECT_TRUE(bench.saw("  APDU >> 0024018110 <16 bytes redacted>", "apdu"));
  EXPECT_TRUE(bench.saw("  APDU >> 80D1010413 <19 bytes redacted>", "apdu"));
  // Lc F0 is 240 bytes, the data of the 245-byte private-key command built by
  // buildPacePrivateKeyUpdate.
  EXPECT_TRUE(bench.saw("  APDU >> 80D10106F0 <240 bytes redacted>", "apdu"));
  EXPECT_TRUE(bench.saw("  derivePACEkey: <16 bytes redacted>", "success"));
}

// A default-constructed progress callback is given; the run still completes and still writes its
// lines to the log.
TEST(ProvisioningScript, EmptyCallbackStillLogs) {
  ProvisioningBench bench;
  P71ProvisionResult result = bench.card->provisionUnserialized(testConfig(), ProvisionProgress());
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.commandsExecuted, 72u);
  EXPECT_TRUE(bench.log.contains("P71Provision: Commands executed: 72, Failed: 0"));
}

TEST(ProvisioningCommands, InitialPinReferenceIsTheDefaultPasswordHash) {
  // Pins the exact reference bytes; the redaction test expects the script to send these same bytes
  // to the chip.
  EXPECT_EQ(toHex(provisioning::initialPinReference()), "4EB418DAA4236054DEA7711107855379");
}

// Rebuilds the expected data from OpenSSL's brainpoolP256r1 parameters: p, a and b each as 00 20
// plus 32 bytes, the generator as 00 41 plus 65 bytes, the order as 00 20 plus 32 bytes, then 00
// 01 00 20 and the 32-byte key. Total: 6 + 3×34 + 67 + 34 + 4 + 32 = 245.
TEST(ProvisioningCommands, PrivateKeyUpdateCarriesBrainpoolP256r1) {
  uint8_t privateKey[32];
  // Uses the distinct bytes C0 to DF so a misplaced or reordered key would show in the hex
  // comparison.
  for (int i = 0; i < 32; ++i) privateKey[i] = static_cast<uint8_t>(0xC0 + i);
  Bytes command = provisioning::buildPacePrivateKeyUpdate(privateKey);
  ASSERT_EQ(command.size(), 245u);
  // Byte 5 is F0 = 240 = 245 − 5, and 0C is the first data byte, which is why the header compared
  // here spans six bytes.
  EXPECT_EQ(toHex(Bytes(command.begin(), command.begin() + 6)), "80D10106F00C");

  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_brainpoolP256r1);
  ASSERT_NE(group, nullptr);
  BIGNUM* p = BN_new();
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  ASSERT_EQ(EC_GROUP_get_curve(group, p, a, b, nullptr), 1);
  // Left-pads each number to 32 bytes, so a parameter with leading zero bytes keeps its fixed
  // width.
  auto bytes32 = [](const BIGNUM* n) {
    Bytes out(32);
    BN_bn2binpad(n, out.data(), 32);
    return out;
  };
  Bytes generator(65);
  // The uncompressed form is 04 followed by x and y of 32 bytes each, which makes 65 bytes and
  // matches the 00 41 length before it.
  EC_POINT_point2oct(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_UNCOMPRESSED, generator.data(), 65,
                     nullptr);
  Bytes expected = {0x00, 0x20};
  for (const Bytes& part : {bytes32(p)}) expected.insert(expected.end(), part.begin(), part.end());
  expected.insert(expected.end(), {0x00, 0x20});
  Bytes av = bytes32(a);
  expected.insert(expected.end(), av.begin(), av.end());
  expected.insert(expected.end(), {0x00, 0x20});
  Bytes bv = bytes32(b);
  expected.insert(expected.end(), bv.begin(), bv.end());
  expected.insert(expected.end(), {0x00, 0x41});
  expected.insert(expected.end(), generator.begin(), generator.end());
  expected.insert(expected.end(), {0x00, 0x20});
  Bytes order = bytes32(EC_GROUP_get0_order(group));
  expected.insert(expected.end(), order.begin(), order.end());
  expected.insert(expected.end(), {0x00, 0x01, 0x00, 0x20});
  expected.insert(expected.end(), privateKey, privateKey + 32);
  EXPECT_EQ(toHex(Bytes(command.begin() + 6, command.end())), toHex(expected));
  BN_free(p);
  BN_free(a);
  BN_free(b);
  EC_GROUP_free(group);
}

TEST(ProvisioningCommands, DeviceInfoImage) {
  P71ProvisionConfig config = testConfig();
  // A 64-character name fills the name field completely, which checks that it does not spill into
  // the zero byte at offset 65.
  std::snprintf(config.tokenName, sizeof config.tokenName, "%s", std::string(64, 'N').c_str());
  Bytes image = provisioning::buildDeviceInfoImage(config);
  // Lays out the image: tag A7 at 0, the name at 1 to 64, zero at 65, the model at 66 to 75, the
  // version at 83 to 87, and fixed bytes at 118 and 120.
  ASSERT_EQ(image.size(), 376u);
  EXPECT_EQ(image[0], 0xA7);
  EXPECT_EQ(std::string(image.begin() + 1, image.begin() + 65), std::string(64, 'N'));
  EXPECT_EQ(image[65], 0x00);
  EXPECT_EQ(std::string(image.begin() + 66, image.begin() + 76), "TR57KM-DSC");
  EXPECT_EQ(std::string(image.begin() + 83, image.begin() + 88), "2.0.0");
  EXPECT_EQ(image[118], 0x08);
  EXPECT_EQ(image[120], 0x01);
  size_t nonZero = 0;
  // From offset 99 to the end, only the bytes at 118 and 120 may be non-zero; every other byte
  // there must be zero.
  for (size_t i = 99; i < 376; ++i) nonZero += image[i] != 0 ? 1 : 0;
  EXPECT_EQ(nonZero, 2u);
}

// ---- Entry points and the blank-chip search ----

struct SlotCase {
  const char* name;
  bool reader;
  // Also set for the "no reader" row, but it has no effect there because the reader list is
  // cleared.
  bool refuseConnect;  // an empty slot: the reader is there, no card
  // Hex of the chip's reply to the token-serial query, status word included.
  const char* serialAnswer;
  bool blank;
};

// A chip counts as blank only when the serial query succeeds with no data. For every other row,
// provisioning refuses before sending any command or recording any line.
TEST(ProvisioningEntryPoints, HasUnserializedDeviceTable) {
  const std::vector<SlotCase> cases = {
      {"blank chip", true, false, "9000", true},
      {"empty slot", true, true, "9000", false},
      {"serialized chip", true, false, "564B303030303432 9000", false},
      {"chip refusing the serial query", true, false, "6D00", false},
      {"no reader", false, false, "", false},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisioningBench bench;
    if (!c.reader) {
      // Removes every reader, so the search finds no slot at all.
      bench.pcsc.readers.clear();
    } else {
      bench.pcsc.readers[0].refuseConnect = c.refuseConnect;
      bench.chip.answers["FFFF00A2"] = fromHex(c.serialAnswer);
    }
    EXPECT_EQ(bench.card->hasUnserializedDevice(), c.blank);
    if (!c.blank) {
      P71ProvisionResult result = bench.provision();
      EXPECT_FALSE(result.success);
      EXPECT_EQ(result.errorMessage, "No unserialized devices found");
      EXPECT_EQ(bench.receivedWith("8050"), 0u);
      // Not even the security-domain select is sent, so the refusal happens before the script
      // starts.
      EXPECT_EQ(bench.receivedWith("00A4"), 0u);
      EXPECT_TRUE(bench.lines.empty());
    }
  }
}

TEST(ProvisioningEntryPoints, BlankChipBesideAnEmptySlot) {
  ProvisioningBench bench;
  // A reader that refuses connection is placed first; the search has to pass it and still find the
  // blank chip in the next reader.
  bench.pcsc.readers.insert(bench.pcsc.readers.begin(),
                            fakes::FakeReader{"VelqorKey Reader 01 00", fakes::answering(fromHex("9000")), true});
  EXPECT_TRUE(bench.card->hasUnserializedDevice());
  EXPECT_TRUE(bench.provision().success);
}

// Opens the token by the serial it lists. An unknown serial fails to open with no command counted,
// and the open error code is logged.
TEST(ProvisioningEntryPoints, ProvisionDeviceBySerial) {
  ProvisioningBench bench;
  bench.chip.answers["FFFF00A2"] = fromHex("564B303030303432 9000");  // "VK000042"
  ASSERT_EQ(bench.card->getConnectedDeviceList(), std::vector<std::string>{"VK000042"});
  P71ProvisionResult result = bench.card->provisionDevice("VK000042", testConfig(), bench.recorder());
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.commandsExecuted, 72u);
  EXPECT_EQ(bench.pcsc.transactionsBegun.size(), 1u);

  P71ProvisionResult missing = bench.card->provisionDevice("VK999999", testConfig(), bench.recorder());
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.errorMessage, "Failed to open device");
  EXPECT_EQ(missing.commandsExecuted, 0u);
  EXPECT_TRUE(bench.log.contains("CCID provisionDevice: openDevice failed: -106"));
}

// The transport keeps each reader's token serial once read. A run that gives the chip a new serial
// must not leave the old one listed (or a connection by the new one refused) until the reader goes.
TEST(ProvisioningEntryPoints, NewSerialIsListedAfterTheRun) {
  struct Case {
    const char* name;
    bool completes;
  };
  // In both runs the chip already answers with the new serial. After the run only the new serial
  // is listed, and the old one can no longer be opened, whether or not the script finished.
  for (const Case& c : {Case{"completed run", true}, Case{"run ended by the chip", false}}) {
    SCOPED_TRACE(c.name);
    ProvisioningBench bench;
    bench.chip.answers["FFFF00A2"] = fromHex("564B303030303432 9000");  // "VK000042"
    ASSERT_EQ(bench.card->getConnectedDeviceList(), std::vector<std::string>{"VK000042"});
    // The serial the run gives the chip ("BS" + hex of its identity bytes 01 02 03 04 after the first).
    bench.chip.answers["FFFF00A2"] = fromHex("4253303230333034 9000");
    // Ends the run at Create PACE CAN Key, before the steps that would report the token serial.
    if (!c.completes) bench.chip.answers["80E0000008050F"] = fromHex("6A89");  // Create PACE CAN Key
    P71ProvisionResult result = bench.card->provisionDevice("VK000042", testConfig(), bench.recorder());
    EXPECT_EQ(result.success, c.completes);
    // A run that fails reports no serial, even though the chip already answers with the new one.
    EXPECT_EQ(result.serialNumber, c.completes ? "BS020304" : "");
    EXPECT_EQ(bench.card->getConnectedDeviceList(), std::vector<std::string>{"BS020304"});
    EXPECT_EQ(bench.card->provisionDevice("VK000042", testConfig(), bench.recorder()).errorMessage,
              "Failed to open device");
  }
}

TEST(ProvisioningEntryPoints, UnopenableBlankReader) {
  ProvisioningBench bench;
  // The search's connection works, the script's does not.
  int connects = 0;
  // Counts the commands that reach the card. After the first one, the blank-chip search's serial
  // query, the reader refuses new connections, so the script's own open fails.
  bench.pcsc.readers[0].card = [&bench, &connects](const Bytes& apdu) {
    if (++connects == 1) bench.pcsc.readers[0].refuseConnect = true;
    return bench.chip.answer(apdu);
  };
  P71ProvisionResult result = bench.provision();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.errorMessage, "Failed to open unserialized device");
  EXPECT_TRUE(bench.log.contains("CCID provisionUnserialized: openDeviceByReader failed: -101"));
}

}  // namespace
}  // namespace provisioning_test
