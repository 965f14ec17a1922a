// Provisioning end to end through the test bed's pcscd and the library's exported functions: the
// emulator program serves a blank virtual chip in slot 0 (slot 1 stays empty), the handler finds
// it, provisions it, lists and describes the new token, opens it with the default password, is
// refused object operations until that password is replaced, then generates a key whose signature
// OpenSSL checks; another derivation setting cannot open it.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <chrono>
#include <thread>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "handler/PKSC11Handler.h"
#include "tests/support/CardOnlyHandler.h"
#include "handler/VelqorDSCLibrary.h"
#include "tests/card_provisioning/TestBedProvisionConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/testbed/EmulatorProcess.h"
#include "tests/testbed/TestbedReaders.h"

namespace provisioning_test {
namespace {

// The same 16 bytes as kDerivation, written as the comma-separated hex that a "hex:" setting
// takes. The two must stay equal, so that the PACE key the script writes is the one the card path
// derives from the setting.
const char* const kDerivationReg = "b1,b2,b3,b4,b5,b6,b7,b8,b9,ba,bb,bc,bd,be,bf,c0";
const std::vector<uint8_t> kDerivation = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8,
                                          0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0};

// Both values go in one string. A later call that changes only the derivation therefore repeats
// the log level rather than dropping it.
void writeSettings(tests::LogCapture& log, const std::string& derivation) {
  log.setMachineValues("\"logLevel\"=dword:00000003\n\"PaceKeyDerivationData\"=hex:" + derivation + "\n");
}

// Role number passed to velqor_validatePassword when checking the user password.
constexpr int kUserRole = 1;

// PKCS #1 v1.5 over SHA-256 with the card's public key: its bare modulus, e = 65537.
bool rsaSignatureVerifies(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& hash,
                          const std::vector<uint8_t>& signature) {
  // The key is built from an OSSL_PARAM list holding only n and e. BN_bin2bn reads the modulus as
  // a big-endian unsigned number, so a bare modulus with no leading sign byte is enough.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr),
                                                BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
  // The exponent is fixed because the listed key pair gives only its modulus to rebuild the public
  // key from.
  BN_set_word(e.get(), 65537);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> make(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The raw key is wrapped for freeing only after EVP_PKEY_fromdata succeeds; any earlier failure
  // returns false with nothing to free.
  EVP_PKEY* raw = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) != 1 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  // The hash goes in already digested. With SHA-256 set as the signature digest, EVP_PKEY_verify
  // checks the 32 bytes against the DigestInfo inside the PKCS #1 v1.5 padding. The chain stops at
  // the first call that does not return 1.
  return EVP_PKEY_verify_init(check.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(check.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(check.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(check.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
}

TEST(ProvisioningThroughPcscd, BlankChipProvisionedThroughTheExports) {
  tests::LogCapture log;
  writeSettings(log, kDerivationReg);
  // The chip's own derivation default differs from the setting: only the key the script writes
  // lets the card path in.
  testbed::EmulatorProcess program(VELQOR_EMULATOR_PROGRAM, {"--chip", testbed::portOption(testbed::kChipReader, 0) + ",serial=MCXPROV01,state=blank"});
  // If the emulator fails to start, its last output line, if any, is shown as the reason.
  ASSERT_TRUE(program.start()) << (program.output().empty() ? "" : program.output().back());
  std::string serial;
  {
    // The block scope destroys this handler before the setting changes, so the second handler
    // starts fresh and reads the other derivation.
    PKSC11Handler handler(tests::cardOnly());
    ASSERT_EQ(handler.init(0, nullptr, 2), 0);
    bool blank = false;
    // Up to 200 polls 50 ms apart give pcscd and the emulator about 10 seconds to report the blank
    // chip.
    for (int i = 0; i < 200 && !blank; ++i) {
      blank = velqor_hasUnserializedDevice(&handler);
      if (!blank) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(blank);
    std::vector<std::string> lines;
    P71ProvisionResult result = velqor_provisionUnserializedDevice(
        testBedProvisionConfig(kDerivation),
        [&](const std::string& line, const std::string& kind) { lines.push_back(kind + " " + line); }, &handler);
    ASSERT_TRUE(result.success) << result.errorMessage;
    // 72 is the exact command count of the provisioning script. Any change to the script's length
    // must change this count and the final progress line together.
    EXPECT_EQ(result.commandsExecuted, 72u);
    EXPECT_EQ(result.commandsFailed, 0u);
    EXPECT_EQ(result.chipSerialNumber, "MCXPROV01");
    // The new token serial starts with "BS" and is 10 characters long, unlike the chip's own
    // serial.
    ASSERT_EQ(result.serialNumber.rfind("BS", 0), 0u);
    EXPECT_EQ(result.serialNumber.size(), 10u);
    EXPECT_EQ(lines.back(), "success Commands executed: 72, Failed: 0");
    serial = result.serialNumber;

    // Once provisioned, the chip no longer counts as unserialized and is listed only under its new
    // serial.
    EXPECT_FALSE(velqor_hasUnserializedDevice(&handler));
    EXPECT_EQ(velqor_getConnectedDeviceList(false, &handler), std::vector<std::string>{serial});
    TokenInfo info = velqor_getTokenInfo(serial.c_str(), &handler);
    EXPECT_EQ(info.serialNumber, serial);
    EXPECT_EQ(info.label, "VelqorKey");
    EXPECT_EQ(info.model, "TR57KM-DSC");
    EXPECT_EQ(info.firmwareVersion, "2.0.0");
    EXPECT_EQ(info.cardInfoValue, 1u);

    // The default password opens the new token, but its objects stay shut until it is replaced.
    const char* const kDefaultPassword = "794013";
    const char* const kNewPassword = "first own secret";
    int attemptsLeft = -1;
    EXPECT_EQ(velqor_validatePassword(serial.c_str(), kDefaultPassword, kUserRole, &attemptsLeft, &handler), 0);
    VelqorKeyPair keyPair;
    std::snprintf(keyPair.label, sizeof keyPair.label, "%s", "After provisioning");
    keyPair.keyUsage = 3;
    keyPair.algorithm = 2;  // RSA-2048
    // -209 is returned while the default password is still in place; the log line shows that this
    // was the reason for the refusal.
    EXPECT_EQ(velqor_generateKeyPair(serial.c_str(), kDefaultPassword, &keyPair, &handler), -209);
    EXPECT_TRUE(log.contains("CCID generateKeyPair: user password must be changed before this operation"));
    ASSERT_TRUE(velqor_changeUserPassword(serial.c_str(), kDefaultPassword, kNewPassword, &attemptsLeft, false, false,
                                          &handler));
    ASSERT_EQ(velqor_generateKeyPair(serial.c_str(), kNewPassword, &keyPair, &handler), 0);
    const VelqorKeyPair* listed = nullptr;
    // The new key is found by its 16-byte credential id, because only the listed entry carries the
    // public modulus needed for the check.
    for (const VelqorKeyPair& candidate : velqor_getKeyPairList(serial.c_str(), &handler)) {
      if (std::equal(candidate.credentialId, candidate.credentialId + 16, keyPair.credentialId)) listed = &candidate;
    }
    ASSERT_NE(listed, nullptr);
    const std::vector<uint8_t> hash(32, 0x3C);
    unsigned char signature[PKSC11Handler::kMaxSignatureLength];
    // In and out: the buffer's size goes in, and the signature length written comes back.
    int signatureLength = sizeof signature;
    ASSERT_EQ(velqor_signHash(serial.c_str(), keyPair.credentialId, kNewPassword, hash.data(), 32, signature,
                              &signatureLength, false, &handler),
              0);
    EXPECT_TRUE(rsaSignatureVerifies(std::vector<uint8_t>(listed->publicKey, listed->publicKey + listed->publicKeyLength),
                                     hash, std::vector<uint8_t>(signature, signature + signatureLength)));
  }
  // Another derivation setting: the PACE key the chip holds is not the one derived, no channel.
  writeSettings(log, "00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f");
  {
    PKSC11Handler handler(tests::cardOnly());
    ASSERT_EQ(handler.init(0, nullptr, 2), 0);
    // With the wrong derivation the token is still listed by serial, but getTokenInfo returns an
    // empty serial because the secure channel cannot be opened.
    ASSERT_EQ(velqor_getConnectedDeviceList(false, &handler), std::vector<std::string>{serial});
    EXPECT_TRUE(velqor_getTokenInfo(serial.c_str(), &handler).serialNumber.empty());
    EXPECT_TRUE(log.contains("CCID getDeviceInfo: device initialization failed"));
  }
  // An exit status of 0 means the emulator shut down normally after both handlers were gone.
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace provisioning_test
