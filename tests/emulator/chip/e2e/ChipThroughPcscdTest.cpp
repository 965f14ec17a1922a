// The virtual chip in a vpcd slot of the test bed's pcscd, reached as a host reaches it: through
// PC/SC. The emulator program serves it in one test; the others host the chip in process behind
// their own card, to steer it while it runs.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <thread>

#include "platform/pcsc.h"
#include "tests/emulator/chip/test/ChipHost.h"
#include "tests/emulator/program/ChipServer.h"
#include "tests/testbed/EmulatorProcess.h"
#include "tests/testbed/ReaderState.h"

namespace velqor::chip::test {
namespace {

using namespace platform::pcsc;

const uint16_t kSlot0Port = testbed::slotPort(testbed::kChipReader, 0);
const uint16_t kSlot1Port = testbed::slotPort(testbed::kChipReader, 1);
const std::string kSlot0Reader = testbed::slotName(testbed::kChipReader, 0);
const std::string kSlot1Reader = testbed::slotName(testbed::kChipReader, 1);
const std::string kSlot0Door = "port=" + std::to_string(kSlot0Port) + ",";
const std::string kSlot1Door = "port=" + std::to_string(kSlot1Port) + ",";
const Bytes kDerivation = hex("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0");

Bytes paceKeyOf(const std::string& serial) {
  Bytes input(serial.begin(), serial.end());
  input.insert(input.end(), kDerivation.begin(), kDerivation.end());
  Bytes key = crypto::sha256(input);
  key.resize(16);
  return key;
}

// One PC/SC connection to a reader, waiting for pcscd to see the card.
class Reader {
 public:
  explicit Reader(const std::string& name) : name_(name) { establishContext(); }
  ~Reader() {
    if (handle_) systemApi().disconnect(handle_);
    if (context_) systemApi().releaseContext(context_);
  }

  bool connect(int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (systemApi().connect(context_, name_, &handle_, &protocol_) != kSuccess) {
      handle_ = 0;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  void disconnect() {
    if (handle_) systemApi().disconnect(handle_);
    handle_ = 0;
  }

  // pcscd notices a removal and a new card on its next polls: until then a connection may still
  // reach the card that left (a chip of an earlier test in the same reader). Connected once the
  // card answers its serial query; a card that never comes fails the test within the bound.
  bool connectToWorkingCard() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      disconnect();
      if (connect(1000) && statusOf(transmit(hex("FFFF00A100"))) == 0x9000) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  int32_t reconnect() { return systemApi().reconnect(handle_, &protocol_); }

  // The answer, or empty with `result` set when the exchange failed.
  Bytes transmit(const Bytes& command, int32_t* result = nullptr) {
    Bytes answer(4096);
    size_t length = answer.size();
    int32_t code = systemApi().transmit(handle_, protocol_, command.data(), command.size(), answer.data(), &length);
    if (result) *result = code;
    if (code != kSuccess) return {};
    answer.resize(length);
    return answer;
  }

  ChipHost host() {
    return ChipHost([this](const Bytes& apdu) { return transmit(apdu); }, 900);
  }

 private:
  void establishContext() { ASSERT_EQ(systemApi().establishContext(&context_), kSuccess); }

  std::string name_;
  CardContext context_ = 0;
  CardHandle handle_ = 0;
  uint32_t protocol_ = 0;
};

std::string programPath() { return VELQOR_EMULATOR_PROGRAM; }

TEST(ChipThroughPcscd, ProgramServesTheChipWithItsSerialsPaceAndFaults) {
  const std::string derivation = toHex(kDerivation);
  testbed::EmulatorProcess program(
      programPath(), {"--chip", kSlot0Door + "serial=MCXE2E0001,token=VKE2E0001,state=provisioned,name=Chip e2e,"
                                            "derivation=" + derivation + ",fault=wrongmac@0xB0",
                    "--chip", kSlot1Door + "state=blank,serial-hex=0411223344"});
  ASSERT_TRUE(program.start()) << (program.output().empty() ? "" : program.output().back());
  ASSERT_EQ(program.chips().size(), 2u);
  EXPECT_EQ(program.chips()[0].serial, "MCXE2E0001");
  EXPECT_EQ(program.chips()[0].port, kSlot0Port);
  EXPECT_EQ(program.chips()[1].serial, "0411223344");
  EXPECT_EQ(program.chips()[1].port, kSlot1Port);

  Reader blank(kSlot1Reader);
  ASSERT_TRUE(blank.connectToWorkingCard());
  EXPECT_EQ(toHex(blank.transmit(hex("FFFF00A200"))), "9000") << "a blank chip has no token serial";
  EXPECT_EQ(toHex(blank.transmit(hex("FFFF00A100"))), "04112233449000");
  blank.disconnect();

  Reader reader(kSlot0Reader);
  ASSERT_TRUE(reader.connectToWorkingCard());
  EXPECT_EQ(reader.transmit(hex("FFFF00A200")), answer(Bytes{'V', 'K', 'E', '2', 'E', '0', '0', '0', '1'}, 0x9000));
  EXPECT_EQ(reader.transmit(hex("FFFF00A100")), answer(Bytes{'M', 'C', 'X', 'E', '2', 'E', '0', '0', '0', '1'}, 0x9000));
  EXPECT_EQ(toHex(reader.transmit(hex("00A4040000"))), "9000");

  ChipHost host = reader.host();
  std::string failure;
  ASSERT_TRUE(host.pace(paceKeyOf("MCXE2E0001"), &failure)) << failure;
  ASSERT_EQ(host.select(0x01, 0x3F00).inner, 0x9000);
  ASSERT_EQ(host.select(0x01, 0x2ADF).inner, 0x9000);
  ASSERT_EQ(host.select(0x02, 0xE002).inner, 0x9000);
  ChipHost::Result first = host.read(0, 376);
  EXPECT_FALSE(first.macOk) << "the fault spoils the first READ BINARY's MAC";
  ChipHost::Result second = host.read(0, 376);
  EXPECT_TRUE(second.macOk);
  ASSERT_EQ(second.data.size(), 376u);
  EXPECT_EQ(second.data[0], 0xA7);
  EXPECT_EQ(std::string(second.data.begin() + 1, second.data.begin() + 9), "Chip e2e");
  EXPECT_EQ(second.data[116], 0) << "provisioned: the user password is not changed yet";
  reader.disconnect();
  EXPECT_EQ(program.stop(), 0);
}

TEST(ChipThroughPcscd, PopulatedChipSignsThroughTheReader) {
  testbed::EmulatorProcess program(programPath(), {"--chip", "serial=MCXE2E0003,token=VKE2E0003,state=populated,"
                                                             "user=4711,derivation=" + toHex(kDerivation)});
  ASSERT_TRUE(program.start());
  ASSERT_EQ(program.credentialsOf("VKE2E0003").size(), 2u);
  const testbed::EmulatorProcess::Credential rsa = program.credentialsOf("VKE2E0003")[0];
  EXPECT_EQ(rsa.id[0], 0x25);

  Reader reader(kSlot0Reader);
  ASSERT_TRUE(reader.connectToWorkingCard());
  ChipHost host = reader.host();
  std::string failure;
  ASSERT_TRUE(host.pace(paceKeyOf("MCXE2E0003"), &failure)) << failure;
  Bytes pin = crypto::sha256({'4', '7', '1', '1'});
  pin.resize(16);
  ASSERT_EQ(host.transmit(0x0C, 0x20, 0x00, 0x02, pin, 0).inner, 0x9000);
  ASSERT_EQ(host.transmit(0x0C, 0x22, 0x81, 0xB6, {0x91, 0x02, 0x28, 0xA5}, 0).inner, 0x9000);
  Bytes hash(32, 0x3C);
  ChipHost::Result signature = host.transmit(0x0C, 0x2A, 0x9E, 0x9A, hash, 256);
  ASSERT_EQ(signature.inner, 0x9000);
  ASSERT_EQ(signature.data.size(), 256u);
  // The signature opens with the credential's public key to the PKCS #1 v1.5 block of the hash.
  const unsigned char* in = rsa.publicKeyDer.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &in, static_cast<long>(rsa.publicKeyDer.size()));
  ASSERT_TRUE(key);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  EXPECT_EQ(EVP_PKEY_verify(ctx, signature.data.data(), signature.data.size(), hash.data(), hash.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  reader.disconnect();
  EXPECT_EQ(program.stop(), 0);
}

// A chip of the program library in slot 1, in this process.
class InProcessChip : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    std::optional<emulator::program::ChipOptions> options = emulator::program::parseChipOptions(
        kSlot1Door + "serial=MCXE2E0002,token=VKE2E0002,derivation=" + toHex(kDerivation), error);
    ASSERT_TRUE(options) << error;
    served_ = std::make_unique<emulator::program::ServedChip>(*options);
    ASSERT_TRUE(served_->open(error)) << error;
    ASSERT_TRUE(testbed::waitForCardState(kSlot1Reader, testbed::CardState::Present, 20000, &error)) << error;
    ASSERT_TRUE(reconnectToWorkingCard());
  }

  // The next test puts its chip into the same slot: pcscd has to see this one gone first.
  void TearDown() override {
    reader_.disconnect();
    if (!served_) return;
    served_->close();
    std::string error;
    EXPECT_TRUE(testbed::waitForCardState(kSlot1Reader, testbed::CardState::Empty, 20000, &error)) << error;
  }

  bool reconnectToWorkingCard() { return reader_.connectToWorkingCard(); }

  void pace(ChipHost& host) {
    std::string failure;

    ASSERT_TRUE(host.pace(paceKeyOf("MCXE2E0002"), &failure)) << failure;
    ASSERT_EQ(host.select(0x02, 0xE002).inner, 0x9000);
  }

  std::unique_ptr<emulator::program::ServedChip> served_;
  Reader reader_{kSlot1Reader};
};

TEST_F(InProcessChip, RemovalMidCommandFailsTheExchangeAndTheReinsertedCardWorks) {
  ChipHost host = reader_.host();
  pace(host);
  std::optional<uint16_t> events = testbed::cardEventCount(kSlot1Reader);
  ASSERT_TRUE(events);
  served_->chip().addFault({ChipFaultKind::Removal, uint8_t{0xB0}, 1, 0});  // out until put back
  int32_t result = kSuccess;
  Bytes answer = reader_.transmit(hex("00B0000010"), &result);
  EXPECT_TRUE(result != kSuccess || answer.size() < 2) << toHex(answer);
  EXPECT_EQ(served_->chip().faultsFired(ChipFaultKind::Removal), 1);
  // pcscd counts the card gone, however late this test looks; only then does it go back in.
  std::string error;
  ASSERT_TRUE(testbed::waitForCardEvents(kSlot1Reader, *events, 1, testbed::CardState::Empty, 20000, &error)) << error;
  ASSERT_TRUE(served_->reinsert());
  ASSERT_TRUE(testbed::waitForCardEvents(kSlot1Reader, *events, 2, testbed::CardState::Present, 20000, &error))
      << error;
  ASSERT_TRUE(reconnectToWorkingCard());
  ChipHost again = reader_.host();
  pace(again);
  EXPECT_EQ(again.read(0, 16).inner, 0x9000);
}

TEST_F(InProcessChip, AResetThroughTheReaderCostsTheChannel) {
  ChipHost host = reader_.host();
  pace(host);
  EXPECT_TRUE(served_->chip().channelOpen());
  EXPECT_EQ(reader_.reconnect(), kSuccess);
  EXPECT_FALSE(served_->chip().channelOpen());
  EXPECT_EQ(toHex(host.read(0, 16).raw), "6988");
  ChipHost again = reader_.host();
  pace(again);
  EXPECT_EQ(served_->chip().paceRuns(), 2);
}

}  // namespace
}  // namespace velqor::chip::test
