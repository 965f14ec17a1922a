// Certificate contexts, in-memory stores, key properties, the ASN.1 codec and the PFX importer.
#include <gtest/gtest.h>

#include "platform/cng/EcKeyOperations.h"
#include "platform/crypt32/Asn1Objects.h"
#include "platform/crypt32/CertificateStore.h"
#include "platform/crypt32/PfxImport.h"
#include "platform/crypt32/Utf16.h"
#include "tests/support/fixtures/PfxFactory.h"

using namespace platform::crypt32;

// Addition does no duplicate check and stores certificates in call order, so after b, a, b the
// store holds three entries with b first.
TEST(CertificateStore, KeepsInsertionOrderAndRefusesNonCertificates) {
  auto a = tests::makeCertificate(tests::KeyKind::EcP256, "A").der();
  auto b = tests::makeCertificate(tests::KeyKind::EcP256, "B").der();
  StoreHandle store = openMemoryStore();
  ASSERT_TRUE(store->addEncodedCertificate(b.data(), b.size()));
  ASSERT_TRUE(store->addEncodedCertificate(a.data(), a.size()));
  ASSERT_TRUE(store->addEncodedCertificate(b.data(), b.size())) << "no duplicate check";
  std::vector<uint8_t> junk{0x30, 0x03, 0x02, 0x01, 0x01};
  // The five bytes are not a certificate, so the call returns nullptr and nothing is added, which
  // is why the count below is three.
  EXPECT_EQ(store->addEncodedCertificate(junk.data(), junk.size()), nullptr);
  ASSERT_EQ(store->certificates().size(), 3u);
  EXPECT_EQ(store->certificates()[0]->encoded(), b);
  EXPECT_EQ(store->certificates()[1]->encoded(), a);
}

// Acquisition depends on the key context property: before setKeyContext nothing can be acquired,
// and afterwards only the flag that allows an NCrypt key succeeds.
TEST(CertificateStore, KeyPropertiesAndAcquisition) {
  auto der = tests::makeCertificate(tests::KeyKind::EcP256).der();
  auto certificate = createCertificateContext(der.data(), der.size());
  ASSERT_TRUE(certificate);
  AcquiredKey acquired;
  EXPECT_FALSE(acquireCertificatePrivateKey(*certificate, kCryptAcquireOnlyNcryptKeyFlag, acquired));
  EXPECT_FALSE(certificate->hasProperty(kCertKeyContextPropId));

  auto key = platform::cng::generateEcP256KeyPair(platform::cng::KeyUsage::Ecdsa);
  certificate->setKeyContext(key);
  EXPECT_TRUE(certificate->hasProperty(kCertKeyContextPropId));
  EXPECT_FALSE(certificate->hasProperty(kCertKeyProvInfoPropId));
  EXPECT_FALSE(acquireCertificatePrivateKey(*certificate, kCryptAcquireSilentFlag, acquired))
      << "no legacy CryptoAPI handles here";
  // The acquired key is the very object set on the certificate, reported with the NCrypt key spec
  // rather than a legacy spec.
  ASSERT_TRUE(acquireCertificatePrivateKey(*certificate, kCryptAcquirePreferNcryptKeyFlag, acquired));
  EXPECT_EQ(acquired.key, key);
  EXPECT_EQ(acquired.keySpec, kCertNcryptKeySpec);
  // A count of three shows that neither setKeyContext nor acquisition made a separate key object;
  // all three handles point at one.
  EXPECT_EQ(key.use_count(), 3) << "caller, certificate and the acquired copy share one key";
}

TEST(Asn1Objects, PemFirstBlockAndDamagedBodies) {
  auto cert = tests::makeCertificate(tests::KeyKind::EcP256);
  std::string twoBlocks = cert.pem() + tests::makeCertificate(tests::KeyKind::EcP256, "other").pem();
  // Two PEM certificates back to back: only the first block is decoded, so the DER equals the
  // first certificate's.
  auto decoded = decodePemFirstBlock(twoBlocks.data(), twoBlocks.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, cert.der());
  std::string damaged = cert.pem();
  // A character outside the base64 alphabet inside the body makes decoding fail rather than being
  // skipped.
  damaged[40] = '*';
  EXPECT_FALSE(decodePemFirstBlock(damaged.data(), damaged.size()));
  // Cutting at 100 characters drops the END line, and a block without its footer is refused too.
  std::string noFooter = cert.pem().substr(0, 100);
  EXPECT_FALSE(decodePemFirstBlock(noFooter.data(), noFooter.size()));
}

TEST(Asn1Objects, SpkiAndObjectIdentifiers) {
  EXPECT_EQ(tests::toHex(encodeObjectIdentifier("1.2.840.10045.3.1.7")), "06082A8648CE3D030107");
  EXPECT_EQ(tests::toHex(encodeObjectIdentifier("1.3.132.0.34")), "06052B81040022");
  // An empty arc or an empty string gives an empty result rather than a partial encoding.
  EXPECT_TRUE(encodeObjectIdentifier("1..2").empty());
  EXPECT_TRUE(encodeObjectIdentifier("").empty());
  auto key = tests::makeKey(tests::KeyKind::EcP256);
  auto spki = key.publicKeyDer();
  auto decoded = decodeSubjectPublicKeyInfo(spki.data(), spki.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->publicKey.size(), 65u);
  // Re-encoding the decoded parameters and point under the id-ecPublicKey OID reproduces the input
  // byte for byte.
  EXPECT_EQ(encodeSubjectPublicKeyInfo("1.2.840.10045.2.1", decoded->parameters, decoded->publicKey), spki);
  // Every proper prefix of the SPKI, from zero bytes up to one byte short of the whole, must be
  // refused.
  for (size_t cut = 0; cut < spki.size(); ++cut) EXPECT_FALSE(decodeSubjectPublicKeyInfo(spki.data(), cut)) << cut;
}

TEST(Utf16, RoundTripsAndReplacesIllFormedInput) {
  // One letter, a two-byte sequence, two letters, a space and a four-byte sequence that needs a
  // surrogate pair give 1+1+2+1+2 = 7 UTF-16 units.
  std::string text = "p\xC3\xA4ss \xF0\x9F\x94\x91";
  std::u16string wide = utf8ToUtf16(text);
  EXPECT_EQ(wide.size(), 7u);
  EXPECT_EQ(utf16ToUtf8(wide), text);
  // A lone lead byte with no continuation becomes the single replacement character U+FFFD.
  EXPECT_EQ(utf8ToUtf16("\xC3"), u"\xFFFD");
}

TEST(PfxImport, LeafWithKeyFirstThenOthers) {
  auto chain = tests::makeChain(tests::KeyKind::EcP256);
  tests::PfxOptions options;
  auto pfx = tests::makePfx(chain.leaf, {chain.intermediate, chain.root}, options);
  std::u16string password = utf8ToUtf16(options.password.text);
  // A wrong password gives nullptr rather than an empty store.
  EXPECT_EQ(pfxImportCertStore(pfx.data(), pfx.size(), u"wrong", kCryptExportable), nullptr);
  StoreHandle store = pfxImportCertStore(pfx.data(), pfx.size(), password.c_str(), kCryptExportable);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->certificates().size(), 3u);
  EXPECT_EQ(store->certificates()[0]->encoded(), chain.leaf.der());
  // Only the leaf carries key provider info; the intermediate and root follow it without a key.
  EXPECT_TRUE(store->certificates()[0]->hasProperty(kCertKeyProvInfoPropId));
  EXPECT_FALSE(store->certificates()[1]->hasProperty(kCertKeyProvInfoPropId));
  // Half of the PFX bytes fail the import even with the correct password.
  EXPECT_EQ(pfxImportCertStore(pfx.data(), pfx.size() / 2, password.c_str(), 0), nullptr);
}
