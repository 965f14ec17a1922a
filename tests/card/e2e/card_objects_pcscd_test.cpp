// Key pairs and certificates of a card token end to end: the emulator program serves the virtual
// chip in the test bed's pcscd, and the library's exported functions generate keys, import a PFX,
// store and delete certificates; the token's signatures are checked by OpenSSL.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/Utils.h"
#include "handler/PKSC11Handler.h"
#include "tests/support/CardOnlyHandler.h"
#include "handler/VelqorDSCLibrary.h"
#include "tests/card/CardPublicKeys.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/CertificateFactory.h"
#include "tests/support/fixtures/PfxFactory.h"
#include "tests/testbed/EmulatorProcess.h"
#include "tests/testbed/TestbedReaders.h"

namespace card_test {
namespace {

// The settings get this value in registry form (kDerivationReg) and the emulator gets it in hex
// form (kDerivationHex); the two must name the same bytes, or the handler and the chip cannot set
// up their PACE channel.
const char* const kDerivationHex = "C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0";
const char* const kDerivationReg = "c1,c2,c3,c4,c5,c6,c7,c8,c9,ca,cb,cc,cd,ce,cf,d0";
// The token serial that the emulator reports and that every exported call below addresses.
const char* const kToken = "VKOBJECTS1";
const char* const kPassword = "794013";
const char* const kPfxPassword = "pfx secret";

using Bytes = std::vector<uint8_t>;

// Compares the first 16 bytes at id with each listed credentialId and returns the first match, or
// nullptr when none matches; id must point at 16 readable bytes.
const VelqorKeyPair* findKey(const std::vector<VelqorKeyPair>& keys, const uint8_t* id) {
  for (const VelqorKeyPair& key : keys) {
    if (std::equal(id, id + 16, key.credentialId)) return &key;
  }
  return nullptr;
}

// Has the token sign a fixed 32-byte hash (every byte 0xA5) with kPassword, then checks the
// signature with OpenSSL against the given key; false on a non-zero library code or a failed
// check.
bool tokenSignatureVerifies(PKSC11Handler& handler, const uint8_t* id, EVP_PKEY* publicKey) {
  const Bytes hash(32, 0xA5);
  unsigned char signature[PKSC11Handler::kMaxSignatureLength];
  // In and out: the buffer's capacity goes in, the signature's real length comes back.
  int length = sizeof signature;
  if (velqor_signHash(kToken, id, kPassword, hash.data(), 32, signature, &length, false, &handler) != 0) return false;
  return verifies(publicKey, hash, Bytes(signature, signature + length));
}

// Builds a PFX protected by kPfxPassword, writes it to a temporary folder, lets the library parse
// it, and turns the hex RSA fields it returns into the byte fields that velqor_importPfx takes.
ImportPFXDetails pfxDetails(PKSC11Handler& handler, const tests::Certificate& certificate) {
  tests::TempFolder folder;
  tests::PfxOptions options;
  options.password = tests::PfxPassword::given(kPfxPassword);
  const Bytes pfx = tests::makePfx(certificate, {}, options);
  const std::string path = folder.path() + "/key.pfx";
  // The unnamed stream is destroyed at the end of this statement, which closes and flushes the
  // file before velqor_parsePfxFile reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pfx.data()),
                                              static_cast<std::streamsize>(pfx.size()));
  KeyDetails parsed = velqor_parsePfxFile(path, kPfxPassword, &handler);
  ImportPFXDetails details;
  Utils utils;
  details.modulus = utils.hexToBytes(parsed.rsa.modulus);
  details.publicExponent = utils.hexToBytes(parsed.rsa.publicExponent);
  details.privateExponent = utils.hexToBytes(parsed.rsa.privateExponent);
  details.prime1 = utils.hexToBytes(parsed.rsa.prime1);
  details.prime2 = utils.hexToBytes(parsed.rsa.prime2);
  // The same key usage that the generated keys get.
  details.keyUsage = 3;
  details.label = "Imported from PFX";
  details.certificate = parsed.certificate;
  return details;
}

TEST(CardObjectsThroughPcscd, GenerateImportAndCertificatesThroughTheExports) {
  tests::LogCapture log;
  log.setMachineValues(std::string("\"logLevel\"=dword:00000003\n\"PaceKeyDerivationData\"=hex:") + kDerivationReg +
                       "\n");
  testbed::EmulatorProcess program(
      VELQOR_EMULATOR_PROGRAM,
      {"--chip", testbed::portOption(testbed::kChipReader, 0) + ",serial=MCXOBJ01,token=" + kToken + ",derivation=" + kDerivationHex});
  // On failure, the emulator's last output line is shown.
  ASSERT_TRUE(program.start()) << (program.output().empty() ? "" : program.output().back());
  {
    PKSC11Handler handler(tests::cardOnly());
    ASSERT_EQ(handler.init(0, nullptr, 2), 0);
    // Waits until pcscd lists the emulated card; the list must hold exactly this one token.
    const std::vector<std::string> serials = tests::waitForCardSerials(handler);
        ASSERT_EQ(serials, std::vector<std::string>{kToken});
    ASSERT_EQ(velqor_initDevice(kToken, true, &handler), 0);
    EXPECT_TRUE(velqor_getKeyPairList(kToken, &handler).empty());

    // Generated: RSA-2048 and P-256, each signing a hash that OpenSSL checks.
    struct Generated {
      uint32_t algorithm;
      const char* name;
    };
    std::vector<Bytes> generatedIds;
    // Algorithm codes 2 and 5 go with RS256 and ES256; the listed key must report the same code
    // back.
    for (const Generated& g : {Generated{2, "RS256"}, Generated{5, "ES256"}}) {
      SCOPED_TRACE(g.name);
      VelqorKeyPair keyPair;
      // snprintf cuts the name to the label field's size and always terminates it.
      std::snprintf(keyPair.label, sizeof keyPair.label, "%s", g.name);
      keyPair.keyUsage = 3;
      keyPair.algorithm = g.algorithm;
      // On success, generation writes the new key's credentialId into keyPair, and the lookup
      // below uses that id.
      ASSERT_EQ(velqor_generateKeyPair(kToken, kPassword, &keyPair, &handler), 0);
      const VelqorKeyPair* listed = findKey(velqor_getKeyPairList(kToken, &handler), keyPair.credentialId);
      ASSERT_NE(listed, nullptr);
      EXPECT_STREQ(listed->label, g.name);
      EXPECT_EQ(listed->algorithm, g.algorithm);
      PublicKey publicKey =
          cardPublicKey(Bytes(listed->publicKey, listed->publicKey + listed->publicKeyLength), g.name);
      ASSERT_TRUE(publicKey);
      EXPECT_TRUE(tokenSignatureVerifies(handler, keyPair.credentialId, publicKey.get()));
      // Saved in loop order, so generatedIds[1] is the ES256 key.
      generatedIds.emplace_back(keyPair.credentialId, keyPair.credentialId + 16);
    }

    // A PFX: its RSA key and its certificate reach the token; the key signs for the certificate.
    tests::Certificate owner = tests::makeCertificate(tests::KeyKind::Rsa2048, "PFX owner");
    ImportPFXDetails details = pfxDetails(handler, owner);
    // 256 bytes of modulus is 2048 bits, so the parse gave back the whole RSA key.
    ASSERT_EQ(details.modulus.size(), 256u);
    ASSERT_EQ(velqor_importPfx(kToken, kPassword, &details, &handler), 0);
    // The import writes the credential id it created back into details.
    ASSERT_EQ(details.credentialId.size(), 16u);
    EXPECT_TRUE(tokenSignatureVerifies(handler, details.credentialId.data(), owner.key().pkey()));
    std::vector<VelqorCertificate> certificates = velqor_getCertificateList(kToken, &handler);
    // Exactly one: the PFX's certificate; generating keys stored none.
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(Bytes(certificates[0].certificate, certificates[0].certificate + certificates[0].certificateLength),
              owner.der());
    EXPECT_STREQ(certificates[0].label, "Imported from PFX");

    // Another certificate, then its deletion; then a generated key's deletion.
    tests::Certificate other = tests::makeCertificate(tests::KeyKind::EcP256, "Another");
    VelqorCertificate record;
    const Bytes der = other.der();
    std::copy(der.begin(), der.end(), record.certificate);
    record.certificateLength = static_cast<uint32_t>(der.size());
    std::snprintf(record.label, sizeof record.label, "%s", "Another");
    // The import fills record.certificateId, which the deletions below use.
    ASSERT_EQ(velqor_importCertificate(kToken, kPassword, &record, &handler), 0);
    ASSERT_EQ(velqor_getCertificateList(kToken, &handler).size(), 2u);
    // The wrong password is refused with -202, and the next call's success shows the certificate
    // was still there.
    EXPECT_EQ(velqor_deleteCertificate(kToken, record.certificateId, "wrong", &handler), -202);
    ASSERT_EQ(velqor_deleteCertificate(kToken, record.certificateId, kPassword, &handler), 0);
    ASSERT_EQ(velqor_getCertificateList(kToken, &handler).size(), 1u);
    // Deletes the ES256 key: three key pairs become two, the generated RS256 one and the one from
    // the PFX.
    ASSERT_EQ(velqor_deleteKeyPair(kToken, generatedIds[1].data(), kPassword, false, &handler), 0);
    EXPECT_EQ(velqor_getKeyPairList(kToken, &handler).size(), 2u);
  }
  {
    // A fresh handler reads the same objects back from the card.
    PKSC11Handler handler(tests::cardOnly());
    ASSERT_EQ(handler.init(0, nullptr, 2), 0);
    // Listed without polling: the emulator still serves the card and pcscd has already seen it.
    ASSERT_EQ(velqor_getConnectedDeviceList(false, &handler), std::vector<std::string>{kToken});
    ASSERT_EQ(velqor_initDevice(kToken, true, &handler), 0);
    // The counts match those left at the end of the block above, so they come from the chip and
    // not from the first handler's memory.
    EXPECT_EQ(velqor_getKeyPairList(kToken, &handler).size(), 2u);
    EXPECT_EQ(velqor_getCertificateList(kToken, &handler).size(), 1u);
  }
  // The emulator program's exit status.
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace card_test
