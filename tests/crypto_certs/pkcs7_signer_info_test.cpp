// SignerInfos built with a software token, assembled into a detached SignedData and verified by
// OpenSSL's CMS code; and the builder's failure paths.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "common/Constants.h"
#include "crypto/Pkcs7Der.h"
#include "crypto/Pkcs7SignerInfo.h"
#include "tests/crypto_certs/SoftwareCore.h"
#include "tests/support/CmsVerify.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using tests::Bytes;

// Builds SignerInfo fields with buildSignerInfo over a SoftwareCore, wraps them with the
// certificate chain through assembleContentInfo, and checks through cmsVerify that OpenSSL accepts
// the detached signature over kContent and rejects changed content. The parameterised test covers
// RSA-2048, P-256 and P-384 with four hash lengths, plus one P-256 case with the SoftwareCore flag
// set. Other tests pin the RSA byte layout, check that each failure leaves the output empty with
// no hash state left open, and check that two builds differ only in signing time and signature.
const unsigned char kCredentialId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::string kContent = "The quick brown fox signs a detached message.";

const tests::CertificateChain& chainFor(tests::KeyKind kind) {
  // Chains are cached per key kind so each one is generated once. The returned reference stays
  // valid because std::map never moves its nodes on insertion.
  static std::map<tests::KeyKind, tests::CertificateChain> chains;
  auto found = chains.find(kind);
  // The second argument is EcP256 for every chain, whatever the leaf key kind.
  if (found == chains.end()) found = chains.emplace(kind, tests::makeChain(kind, tests::KeyKind::EcP256)).first;
  return found->second;
}

Bytes digestOf(const std::string& content, size_t length) {
  // The hash length picks the digest, and any length other than 20, 32 or 48 falls through to
  // SHA-512.
  const EVP_MD* md = length == 20 ? EVP_sha1() : length == 32 ? EVP_sha256() : length == 48 ? EVP_sha384() : EVP_sha512();
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int written = 0;
  EVP_Digest(content.data(), content.size(), digest.data(), &written, md, nullptr);
  // The buffer is sized for the largest digest, then cut to the bytes actually written.
  digest.resize(written);
  return digest;
}

// 1 when OpenSSL verifies the detached SignedData over `content` with `trusted` as the only anchor.
using tests::cmsVerify;

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

Bytes buildWith(tests::SoftwareCore& core, const tests::Certificate& signer, const Bytes& hash,
                const std::string& password = "1234") {
  Bytes der = signer.der();
  Bytes output;
  buildSignerInfo(core.calls(), der.data(), static_cast<uint32_t>(der.size()), hash, "VK0001", kCredentialId, password,
                  output);
  return output;
}

// The tuple holds the leaf key kind, the hash length and a flag passed straight to the
// SoftwareCore constructor.
class SignedDataVerifies : public ::testing::TestWithParam<std::tuple<tests::KeyKind, size_t, bool>> {};

TEST_P(SignedDataVerifies, WithOpenSslCms) {
  auto [kind, hashLength, ecDer] = GetParam();
  const tests::CertificateChain& chain = chainFor(kind);
  tests::SoftwareCore core(chain.leaf.key(), ecDer);
  Bytes hash = digestOf(kContent, hashLength);
  Bytes fields = buildWith(core, chain.leaf, hash);
  ASSERT_FALSE(fields.empty());
  // Zero live states means every hash state the builder opened was released again.
  EXPECT_EQ(0, core.liveStates);
  EXPECT_EQ("1234", core.lastPassword);
  // The token must be handed the caller's hash unchanged, so its length must match.
  EXPECT_EQ(hashLength, core.lastSignedHash.size());

  // issuerAndSerialNumber: the issuer Name and the serial INTEGER with its 00 sign byte.
  Bytes issuerAndSerial = chain.leaf.issuerDer();
  Bytes serial = tests::fromHex("0204009A1234");
  issuerAndSerial.insert(issuerAndSerial.end(), serial.begin(), serial.end());
  EXPECT_TRUE(contains(fields, issuerAndSerial));

  // The certificates are passed leaf first, then intermediate and root. The hash length selects
  // the digest algorithm written into the SignedData.
  Bytes contentInfo = assembleContentInfo(fields, {chain.leaf.der(), chain.intermediate.der(), chain.root.der()}, hashLength);
  std::string errors;
  EXPECT_EQ(1, cmsVerify(contentInfo, kContent, chain.root.x509(), errors)) << errors;
  // One extra character must fail verification, which shows the messageDigest attribute binds the
  // detached content.
  EXPECT_EQ(0, cmsVerify(contentInfo, kContent + ".", chain.root.x509(), errors));
}

// This gives three key kinds times four hash lengths, so 12 combinations, all with the flag off.
INSTANTIATE_TEST_SUITE_P(
    KeysAndHashes, SignedDataVerifies,
    ::testing::Combine(::testing::Values(tests::KeyKind::Rsa2048, tests::KeyKind::EcP256, tests::KeyKind::EcP384),
                       ::testing::Values(size_t{20}, size_t{32}, size_t{48}, size_t{64}), ::testing::Values(false)));
INSTANTIATE_TEST_SUITE_P(EcTokenAnsweringDer, SignedDataVerifies,
                         ::testing::Values(std::make_tuple(tests::KeyKind::EcP256, size_t{32}, true)));

TEST(SignerInfoTest, SelfSignedRsaSignerWithTheDefaultLayout) {
  tests::CertificateTemplate wanted;
  wanted.subject = {{"CN", "Self"}};
  wanted.serial = {0x05};
  tests::Certificate cert = tests::makeSelfSigned(wanted, tests::makeKey(tests::KeyKind::Rsa2048));
  tests::SoftwareCore core(cert.key());
  Bytes hash = digestOf(kContent, 32);
  Bytes fields = buildWith(core, cert, hash);
  ASSERT_FALSE(fields.empty());
  // The signer must be called with mechanism value 3 for this RSA key.
  EXPECT_EQ(3, core.lastMechanism);

  // version, issuerAndSerialNumber, SHA-256, [0] attributes ... rsaEncryption, OCTET STRING.
  Bytes expectedHead = {0x02, 0x01, 0x01};
  Bytes issuerAndSerial = cert.issuerDer();
  issuerAndSerial.insert(issuerAndSerial.end(), {0x02, 0x01, 0x05});
  derAppendSequence(expectedHead, issuerAndSerial);
  Bytes digestAlgorithm = buildDigestAlgorithm();
  expectedHead.insert(expectedHead.end(), digestAlgorithm.begin(), digestAlgorithm.end());
  expectedHead.push_back(0xA0);
  ASSERT_GT(fields.size(), expectedHead.size());
  EXPECT_EQ(expectedHead, Bytes(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(expectedHead.size())));
  Bytes tail = buildSignatureAlgorithm();
  // An RSA-2048 signature is 256 bytes, so the OCTET STRING header is 04 82 01 00.
  tail.insert(tail.end(), {0x04, 0x82, 0x01, 0x00});
  EXPECT_TRUE(contains(fields, tail));
  // This holds when exactly 256 bytes follow the header, meaning nothing comes after the
  // signature.
  EXPECT_EQ(0u, fields.size() - (std::search(fields.begin(), fields.end(), tail.begin(), tail.end()) - fields.begin()) -
                    tail.size() - 256);

  std::string errors;
  EXPECT_EQ(1, cmsVerify(assembleContentInfo(fields, {cert.der()}, 32), kContent, cert.x509(), errors)) << errors;
}

TEST(SignerInfoTest, FailuresLeaveTheOutputEmptyAndReleaseTheHashState) {
  tests::CertificateChain chain = chainFor(tests::KeyKind::EcP256);
  Bytes hash = digestOf(kContent, 32);
  const struct {
    const char* name;
    void (*arrange)(tests::SoftwareCore&);
    // Only the signing failure reaches the token. Every earlier failure must stop before signCalls
    // is incremented.
    bool tokenAsked;
  } cases[] = {
      {"issuer unreadable", [](tests::SoftwareCore& c) { c.emptyIssuer = true; }, false},
      {"init hash fails", [](tests::SoftwareCore& c) { c.initResult = 27; }, false},
      {"update hash fails", [](tests::SoftwareCore& c) { c.updateResult = 27; }, false},
      {"final hash fails", [](tests::SoftwareCore& c) { c.finalResult = 27; }, false},
      {"token refuses", [](tests::SoftwareCore& c) { c.signResult = -202; }, true},
  };
  for (const auto& c : cases) {
    tests::SoftwareCore core(chain.leaf.key());
    c.arrange(core);
    Bytes fields = buildWith(core, chain.leaf, hash);
    EXPECT_TRUE(fields.empty()) << c.name;
    EXPECT_EQ(0, core.liveStates) << c.name;
    EXPECT_EQ(c.tokenAsked ? 1 : 0, core.signCalls) << c.name;
  }
}

TEST(SignerInfoTest, RefusesWhatCannotBeSignedCorrectly) {
  tests::CertificateChain chain = chainFor(tests::KeyKind::EcP256);
  tests::SoftwareCore core(chain.leaf.key());
  // None of these lengths maps to a digest algorithm, so each is refused before the token is
  // asked.
  for (size_t length : {0, 16, 28, 33, 65}) {
    EXPECT_TRUE(buildWith(core, chain.leaf, Bytes(length, 0x42)).empty()) << length;
  }
  Bytes output;
  Bytes junk = {1, 2, 3, 4, 5, 6};
  Pkcs7CoreCalls calls = core.calls();
  // The issuer callback is overridden to return an empty SEQUENCE, so the issuer lookup produces
  // bytes and the refusal has to come from a later step.
  calls.getCertificateIssuer = [](const unsigned char*, int) { return Bytes{0x30, 0x00}; };
  buildSignerInfo(calls, junk.data(), static_cast<uint32_t>(junk.size()), Bytes(32, 1), "VK", kCredentialId, "", output);
  EXPECT_TRUE(output.empty());
  // A default-constructed Pkcs7CoreCalls must also give an empty output.
  buildSignerInfo(Pkcs7CoreCalls(), junk.data(), static_cast<uint32_t>(junk.size()), Bytes(32, 1), "VK", kCredentialId, "",
                  output);
  EXPECT_TRUE(output.empty());
  // Across every refusal above, the token was never asked to sign.
  EXPECT_EQ(0, core.signCalls);
}

TEST(SignerInfoTest, TwoBuildsDifferOnlyInSigningTimeAndSignature) {
  tests::CertificateTemplate wanted;
  tests::Certificate cert = tests::makeSelfSigned(wanted, tests::makeKey(tests::KeyKind::Rsa2048));
  tests::SoftwareCore core(cert.key());
  Bytes hash = digestOf(kContent, 32);
  Bytes first = buildWith(core, cert, hash);
  Bytes second = buildWith(core, cert, hash);
  ASSERT_EQ(first.size(), second.size());
  Bytes timeTag = {0x17, 0x0D};
  // This finds the UTCTime tag 17 0D. The 13 time bytes at at+2 to at+14 are skipped, since the
  // second build may run in a later second.
  size_t at = static_cast<size_t>(std::search(first.begin(), first.end(), timeTag.begin(), timeTag.end()) - first.begin());
  // For RSA-2048 the signature is the last 256 bytes, so only bytes before it are compared.
  size_t signatureStart = first.size() - 256;
  for (size_t i = 0; i < signatureStart; ++i) {
    if (i >= at + 2 && i < at + 15) continue;
    EXPECT_EQ(first[i], second[i]) << i;
  }
}

}  // namespace
