// The module's EC key objects over the real core on the card path: the emulator program serves the
// virtual chip, populated with an RSA and a P-256 key, in a reader of the test bed's pcscd. The core
// gives the chip's EC public key as the bare point; the public key object must still read as a whole
// EC public key, and the token's ECDSA signature must verify against it.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "handler/PKSC11Handler.h"
#include "tests/support/CardOnlyHandler.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/KeyEncoding.h"
#include "pkcs11/TokenObjects.h"
#include "tests/support/LogCapture.h"
#include "tests/testbed/EmulatorProcess.h"
#include "tests/testbed/TestbedReaders.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char* const kToken = "VKP11EC01";
const char* const kPassword = "794013";  // the user password of a freshly provisioned chip
const char* const kDerivationHex = "D1D2D3D4D5D6D7D8D9DADBDCDDDEDFE0";
const char* const kDerivationReg = "d1,d2,d3,d4,d5,d6,d7,d8,d9,da,db,dc,dd,de,df,e0";
constexpr uint32_t kP256 = 5;

Bytes attribute(const VelqorKeyPair& keyPair, p11::ObjectKind kind, CK_ATTRIBUTE_TYPE type, void* instance) {
  const p11::TokenObject object{kind, 0, keyPair, {}};
  return p11::attributeOf(object, type, instance).bytes;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

TEST(ChipObjects, PopulatedEcKeyReadsAsAnEcPublicKeyAndVerifiesItsSignature) {
  tests::LogCapture log;
  log.setMachineValues(std::string("\"logLevel\"=dword:00000003\n\"PaceKeyDerivationData\"=hex:") + kDerivationReg +
                       "\n");
  testbed::EmulatorProcess program(VELQOR_EMULATOR_PROGRAM,
                                   {"--chip", testbed::portOption(testbed::kChipReader, 0) + ",serial=MCXP11EC01,token=" + kToken +
                                                  ",state=populated,derivation=" + kDerivationHex});
  ASSERT_TRUE(program.start()) << (program.output().empty() ? "" : program.output().back());
  // The chip's own statement of its EC key: the shorter of its two SubjectPublicKeyInfos.
  Bytes chipKey;
  for (const auto& credential : program.credentialsOf(kToken))
    if (chipKey.empty() || credential.publicKeyDer.size() < chipKey.size()) chipKey = credential.publicKeyDer;
  ASSERT_FALSE(chipKey.empty());

  PKSC11Handler handler(tests::cardOnly());
  ASSERT_EQ(handler.init(0, nullptr, 2), 0);
  const std::vector<std::string> serials = tests::waitForCardSerials(handler);
    ASSERT_EQ(serials, std::vector<std::string>{kToken});
  ASSERT_EQ(velqor_initDevice(kToken, true, &handler), 0);
  std::optional<VelqorKeyPair> ecKey;
  for (const VelqorKeyPair& keyPair : velqor_getKeyPairList(kToken, &handler))
    if (keyPair.algorithm == kP256) ecKey = keyPair;
  ASSERT_TRUE(ecKey);
  // The card path's form: the bare uncompressed point.
  ASSERT_EQ(ecKey->publicKeyLength, 65u);
  const Bytes point(ecKey->publicKey, ecKey->publicKey + 65);
  ASSERT_EQ(Bytes(chipKey.end() - 65, chipKey.end()), point);

  // The public key object: a SubjectPublicKeyInfo that OpenSSL reads as the chip's P-256 key.
  const Bytes value = attribute(*ecKey, p11::ObjectKind::PublicKey, CKA_VALUE, &handler);
  EXPECT_EQ(value, chipKey);
  const unsigned char* cursor = value.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(value.size())));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
  // Built in one piece: GCC 12 at -O3 misreads an insert after a two-byte start as overflowing it.
  Bytes ecPoint(2 + point.size());
  ecPoint[0] = 0x04;
  ecPoint[1] = static_cast<unsigned char>(point.size());
  std::copy(point.begin(), point.end(), ecPoint.begin() + 2);
  for (p11::ObjectKind kind : {p11::ObjectKind::PublicKey, p11::ObjectKind::PrivateKey}) {
    EXPECT_EQ(attribute(*ecKey, kind, CKA_EC_POINT, &handler), ecPoint);
    EXPECT_EQ(attribute(*ecKey, kind, CKA_EC_PARAMS, &handler),
              (Bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}));
    EXPECT_TRUE(attribute(*ecKey, kind, CKA_MODULUS, &handler).empty());
  }

  // The chip's ECDSA signature verifies against that key, on the module's verification path and
  // with OpenSSL.
  const Bytes hash(32, 0x6B);
  unsigned char signature[PKSC11Handler::kMaxSignatureLength];
  int length = sizeof signature;
  ASSERT_EQ(velqor_signHash(kToken, ecKey->credentialId, kPassword, hash.data(), 32, signature, &length, false,
                            &handler),
            0);
  const Bytes raw = p11::rawEcdsaSignature(Bytes(signature, signature + length), 32);
  ASSERT_EQ(raw.size(), 64u);
  EXPECT_TRUE(p11::verifyEcdsa(p11::publicKeyInfoOf(*ecKey), hash, raw));
  Bytes tampered = raw;
  tampered[10] ^= 1;
  EXPECT_FALSE(p11::verifyEcdsa(p11::publicKeyInfoOf(*ecKey), hash, tampered));
}

}  // namespace
