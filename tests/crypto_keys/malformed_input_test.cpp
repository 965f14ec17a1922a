// Every parser of outside bytes in the key layer, fed truncations and random mutations of valid
// inputs: a refusal is fine, a crash or an out-of-bounds read (caught by the sanitizers) is not.
#include <gtest/gtest.h>

#include <random>

#include "crypto/CryptoECCKeys.h"
#include "crypto/PfxParser.h"
#include "platform/cng/EcKeyOperations.h"
#include "platform/cng/KeyBlobs.h"
#include "platform/crypt32/Asn1Objects.h"
#include "tests/support/fixtures/CertificateFactory.h"

using tests::Bytes;

namespace {

// Passes the same bytes to every parser and ignores every result; only a crash or a sanitizer
// report fails the test.
void feedEverything(const Bytes& input) {
  using namespace platform;
  crypt32::decodeSubjectPublicKeyInfo(input.data(), input.size());
  crypt32::decodePrivateKeyInfo(input.data(), input.size());
  crypt32::decodeEccPrivateKey(input.data(), input.size());
  // The same bytes are read again as text for the PEM decoder.
  crypt32::decodePemFirstBlock(reinterpret_cast<const char*>(input.data()), input.size());
  for (const char16_t* type : {cng::kEccPublicBlobType, cng::kEccPrivateBlobType, cng::kRsaPublicBlobType,
                               cng::kRsaPrivateBlobType, cng::kRsaFullPrivateBlobType})
    cng::importKeyBlob(type, input.data(), input.size());
  rsaComponentsFromCngBlob(input);
  rsaComponentsFromCspBlob(input);
  importEcPublicKey(input, cng::kEcdsaP256PublicMagic);
  importEcPrivateKey(input, cng::kEcdsaP256PrivateMagic);
  // The input serves as both key and signature over a single data byte.
  unsigned char data[1] = {0};
  ecckeys::eccVerifySign(input.data(), static_cast<int32_t>(input.size()), data, 1, input.data(),
                         static_cast<int32_t>(input.size()));
}

}  // namespace

TEST(MalformedInput, TruncationsAndMutationsAreRefusedSafely) {
  Bytes spki(91), sec1(121);
  uint32_t a = 0, b = 0;
  // A zero return means the key pair was created and written into both buffers.
  ASSERT_EQ(ecckeys::createNewKeyPair(spki.data(), &a, sec1.data(), &b), 0);
  auto ecKey = platform::cng::generateEcP256KeyPair(platform::cng::KeyUsage::Ecdh);
  // The RSA handle wraps a duplicate of the key so that a full private blob can be exported as a
  // seed.
  auto rsa = platform::cng::makeKeyHandle(EVP_PKEY_dup(tests::makeKey(tests::KeyKind::Rsa1024).pkey()),
                                          platform::cng::KeyUsage::Rsa);
  std::vector<Bytes> seeds = {spki, sec1, tests::makeKey(tests::KeyKind::EcP256).privateKeyDer(),
                              platform::cng::exportEccPrivateBlob(*ecKey),
                              platform::cng::exportRsaFullPrivateBlob(*rsa),
                              tests::makeCertificate(tests::KeyKind::EcP256).der()};
  // A fixed seed repeats the same mutations on every run.
  std::mt19937 random(1234);
  for (const Bytes& seed : seeds) {
    // Prefixes every 7 bytes from empty up to at most the full seed.
    for (size_t cut = 0; cut <= seed.size(); cut += 7) feedEverything(Bytes(seed.begin(), seed.begin() + cut));
    for (int round = 0; round < 60; ++round) {
      Bytes mutated = seed;
      // Each of the 60 rounds overwrites three random positions of a fresh copy of the seed.
      for (int k = 0; k < 3; ++k) mutated[random() % mutated.size()] = static_cast<unsigned char>(random());
      feedEverything(mutated);
    }
  }
}
