// PKCS #7 signing from cached token objects. The hashing and issuer calls go through a real
// handler's exported functions; the token signature comes from a software key (the seam), so the
// SignedData can be checked with OpenSSL's CMS_verify and the chain's root as the only anchor.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "handler/PKSC11Handler.h"
#include "handler/Pkcs7SignedData.h"
#include "handler/VelqorDSCLibrary.h"
#include "tests/support/CmsVerify.h"
#include "tests/handler_host/HostTestLog.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using tests::Bytes;

// The content every test hashes and signs. A verify against it with one character appended must
// fail, which shows the signature covers exactly these bytes.
const std::string kContent = "content signed on the token";
// The credential id the fake token accepts. The signHash seam returns -202 for any other 16 bytes,
// and cached key pairs carry this id so the builder can find the signer's key.
const unsigned char kCredentialId[16] = {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xCF};

// Sizes the buffer to EVP_MAX_MD_SIZE, lets EVP_Digest report the real length, then trims. A SHA-1
// call yields 20 bytes and a SHA-512 call 64.
Bytes digestOf(const std::string& data, const EVP_MD* md) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr);
  digest.resize(length);
  return digest;
}

// Fills a certificate cache record the way a token read would: the DER is copied into the record's
// fixed array and its length is set.
VelqorCertificate cached(const tests::Certificate& certificate) {
  VelqorCertificate record;
  const Bytes der = certificate.der();
  std::copy(der.begin(), der.end(), record.certificate);
  record.certificateLength = static_cast<uint32_t>(der.size());
  return record;
}

// RSA keys are cached as the bare modulus and other keys as their public-key DER. The algorithm
// field is 2 for RSA and 5 otherwise. Exactly 16 bytes are copied from credentialId, so it must
// point at 16 readable bytes.
VelqorKeyPair cachedKeyPair(const tests::KeyPair& key, const unsigned char* credentialId) {
  VelqorKeyPair record;
  std::memcpy(record.credentialId, credentialId, 16);
  const Bytes publicKey = key.isRsa() ? key.rsaModulus() : key.publicKeyDer();
  std::copy(publicKey.begin(), publicKey.end(), record.publicKey);
  record.publicKeyLength = static_cast<uint32_t>(publicKey.size());
  record.algorithm = key.isRsa() ? 2 : 5;
  return record;
}

// The token: a PKCS #1 v1.5 signature (RSA) or r||s (EC) over the hash it is given.
int softwareSign(const tests::KeyPair& key, const unsigned char* hash, int hashLength, unsigned char* signature,
                 int* signatureLength) {
  // The context signs with the key's private half. It is freed on both the success and the failure
  // path before the result is checked.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey(), nullptr);
  // 1024 bytes holds every signature these tests make; an RSA-3072 signature is 384 bytes.
  // EVP_PKEY_sign writes the real size back into length.
  Bytes out(1024);
  size_t length = out.size();
  bool ok = EVP_PKEY_sign_init(ctx) == 1;
  if (ok && key.isRsa()) {
    // For RSA the digest is chosen from the hash length alone: 20 gives SHA-1, 48 SHA-384, 64
    // SHA-512, and anything else, such as 32, gives SHA-256. PKCS #1 v1.5 needs it because OpenSSL
    // wraps the hash in that digest's DigestInfo before padding.
    const EVP_MD* md = hashLength == 20 ? EVP_sha1() : hashLength == 48 ? EVP_sha384()
                                                     : hashLength == 64 ? EVP_sha512() : EVP_sha256();
    // EC keys skip this block, since ECDSA signs the raw hash with no padding or digest setting.
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
  }
  // ok short-circuits, so a failed init or padding setup never reaches EVP_PKEY_sign. Every
  // failure ends as -701.
  ok = ok && EVP_PKEY_sign(ctx, out.data(), &length, hash, static_cast<size_t>(hashLength)) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return -701;
  out.resize(length);
  // OpenSSL returns ECDSA signatures as DER SEQUENCE{r, s}, but the token form is r||s with each
  // half padded to the curve size. For P-256 each half is (256+7)/8 = 32 bytes, 64 in all; for
  // P-384 each is 48, 96 in all. The padding keeps a short r or s at its fixed offset.
  if (key.isEc()) {
    const unsigned char* cursor = out.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(out.size()));
    const int half = (key.bits() + 7) / 8;
    Bytes raw(static_cast<size_t>(half) * 2);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), half);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + half, half);
    ECDSA_SIG_free(sig);
    out = raw;
  }
  // The seam takes no capacity argument, so the caller's buffer must have room for the whole
  // signature.
  std::copy(out.begin(), out.end(), signature);
  *signatureLength = static_cast<int>(out.size());
  return 0;
}

using tests::cmsVerify;

// The DER of the certificates field, in the order the SignedData carries them.
std::vector<Bytes> carriedCertificates(const Bytes& contentInfo) {
  // d2i advances the cursor, not contentInfo. Input that doesn't parse gives an empty list, which
  // no test's expected chain equals.
  const unsigned char* cursor = contentInfo.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(contentInfo.size()));
  std::vector<Bytes> ders;
  if (!cms) return ders;
  // CMS_get1_certs returns a new stack holding its own references, hence the sk_X509_pop_free with
  // X509_free below. The list keeps the SignedData's certificate order, which the tests compare
  // exactly.
  STACK_OF(X509)* certificates = CMS_get1_certs(cms);
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself; OPENSSL_free releases it
    // after the copy.
    int length = i2d_X509(sk_X509_value(certificates, i), &der);
    ders.emplace_back(der, der + length);
    OPENSSL_free(der);
  }
  sk_X509_pop_free(certificates, X509_free);
  CMS_ContentInfo_free(cms);
  return ders;
}

// Each test gets a fresh handler with empty caches and a sign counter at zero. HostLogTest
// supplies logged(), which checks what the handler wrote to its log.
class Pkcs7SigningTest : public tests::HostLogTest {
 protected:
  // Hashing and the issuer through the handler's own wiring; the signature from `key`.
  Pkcs7CoreCalls coreWith(const tests::KeyPair& key) {
    // Starts from the handler's own call table, so hashing and issuer lookup stay real. Only
    // signHash is replaced, by the software key.
    Pkcs7CoreCalls core = pkcs7CoreCallsOn(&handler_);
    // key is captured by value so the lambda stays valid after coreWith returns; this is captured
    // to count calls.
    core.signHash = [this, key](const char*, const unsigned char* credentialId, const char* password,
                                const unsigned char* hash, int hashLength, unsigned char* signature,
                                int* signatureLength) {
      // The count rises before the checks, so a refused call counts too. Tests use this to show
      // whether a failure came before the token was asked.
      ++signCalls_;
      // The fake token's rule: the id must equal kCredentialId and the password must be "1234".
      // Otherwise it returns -202 and the key is never used.
      if (std::memcmp(credentialId, kCredentialId, 16) != 0 || std::string(password) != "1234") return -202;
      return softwareSign(key, hash, hashLength, signature, signatureLength);
    };
    return core;
  }

  // Fixes device "S1", kCredentialId and password "1234", so only keys, certificates and hash vary
  // between tests. The builder's return code is passed through, and contentInfo receives the DER
  // ContentInfo.
  int sign(const tests::KeyPair& key, const std::vector<VelqorKeyPair>& keyPairs,
           const std::vector<VelqorCertificate>& certificates, const Bytes& hash, Bytes& contentInfo) {
    Pkcs7SigningInput input;
    input.deviceId = "S1";
    input.credentialId = kCredentialId;
    input.password = "1234";
    input.messageHash = hash;
    return buildPkcs7SignedData(coreWith(key), keyPairs, certificates, input, contentInfo);
  }

  PKSC11Handler handler_;
  int signCalls_ = 0;
};

// One parameter row: the leaf's key kind and the digest used to hash kContent.
struct ChainCase {
  tests::KeyKind leaf;
  const EVP_MD* (*digest)();
};

class Pkcs7ChainTest : public Pkcs7SigningTest, public ::testing::WithParamInterface<ChainCase> {};

// The cache holds the chain out of order, with an unrelated EC certificate among it, and the
// signer's key pair sits behind another id's. A pass shows the key is picked by credential id, the
// certificate by that key, and the issuers are walked regardless of cache order.
TEST_P(Pkcs7ChainTest, ThreeCertificatesCachedOutOfOrderVerifyAgainstTheRoot) {
  const tests::CertificateChain chain = tests::makeChain(GetParam().leaf, tests::KeyKind::Rsa2048);
  const tests::Certificate unrelated = tests::makeCertificate(tests::KeyKind::EcP256, "Unrelated");
  const std::vector<VelqorCertificate> certificates = {cached(chain.root), cached(unrelated), cached(chain.leaf),
                                                       cached(chain.intermediate)};
  // Only the first byte is set, to 0x0F; the rest are zero. This makes it differ from
  // kCredentialId.
  unsigned char otherId[16] = {0x0F};
  const std::vector<VelqorKeyPair> keys = {cachedKeyPair(unrelated.key(), otherId),
                                           cachedKeyPair(chain.leaf.key(), kCredentialId)};

  Bytes contentInfo;
  ASSERT_EQ(0, sign(chain.leaf.key(), keys, certificates, digestOf(kContent, GetParam().digest()), contentInfo));
  std::string errors;
  // With the root as the only anchor, verification can succeed only if the SignedData itself
  // carries the intermediate.
  EXPECT_EQ(1, cmsVerify(contentInfo, kContent, chain.root.x509(), errors)) << errors;
  // One appended character must break the signature, so the pass above is not vacuous.
  EXPECT_EQ(0, cmsVerify(contentInfo, kContent + "?", chain.root.x509(), errors));
  // The order is signer, then each issuer upward, not the cache order (root, unrelated, leaf,
  // intermediate). The unrelated certificate is left out.
  const std::vector<Bytes> expected = {chain.leaf.der(), chain.intermediate.der(), chain.root.der()};
  EXPECT_EQ(expected, carriedCertificates(contentInfo));
  EXPECT_FALSE(logged("Chain incomplete"));
  // The builder logs the final DER size. Matching it against contentInfo.size() ties the log line
  // to this output.
  EXPECT_TRUE(logged("PKCS7 Length: " + std::to_string(contentInfo.size())));
}

// The RSA rows use hash lengths 32, 20 and 64, reaching the default, SHA-1 and SHA-512 branches of
// softwareSign's digest choice. The EC rows sign the raw hash with P-256 and P-384 keys.
INSTANTIATE_TEST_SUITE_P(KeysAndDigests, Pkcs7ChainTest,
                         ::testing::Values(ChainCase{tests::KeyKind::Rsa2048, EVP_sha256},
                                           ChainCase{tests::KeyKind::Rsa2048, EVP_sha1},
                                           ChainCase{tests::KeyKind::Rsa3072, EVP_sha512},
                                           ChainCase{tests::KeyKind::EcP256, EVP_sha256},
                                           ChainCase{tests::KeyKind::EcP384, EVP_sha384}));

// Only root and leaf are cached, so the walk stops at the leaf because its issuer, the
// intermediate, is absent. The root is never reached, yet signing still succeeds and the shortfall
// is logged.
TEST_F(Pkcs7SigningTest, AMissingIssuerGivesThePartialChain) {
  const tests::CertificateChain chain = tests::makeChain(tests::KeyKind::Rsa2048, tests::KeyKind::EcP256);
  Bytes contentInfo;
  ASSERT_EQ(0, sign(chain.leaf.key(), {cachedKeyPair(chain.leaf.key(), kCredentialId)},
                    {cached(chain.root), cached(chain.leaf)}, digestOf(kContent, EVP_sha256()), contentInfo));
  EXPECT_EQ(std::vector<Bytes>{chain.leaf.der()}, carriedCertificates(contentInfo));
  EXPECT_TRUE(logged("Chain incomplete (missing intermediate/root)"));
}

// A self-signed signer is its own issuer, and the walk doesn't add it twice. The other certificate
// is not attached, and the signer itself serves as the verify anchor.
TEST_F(Pkcs7SigningTest, ASelfSignedSignerTravelsAlone) {
  const tests::Certificate self = tests::makeCertificate(tests::KeyKind::Rsa2048, "Self");
  const tests::Certificate other = tests::makeCertificate(tests::KeyKind::EcP256, "Other");
  Bytes contentInfo;
  ASSERT_EQ(0, sign(self.key(), {cachedKeyPair(self.key(), kCredentialId)}, {cached(other), cached(self)},
                    digestOf(kContent, EVP_sha256()), contentInfo));
  EXPECT_EQ(std::vector<Bytes>{self.der()}, carriedCertificates(contentInfo));
  std::string errors;
  EXPECT_EQ(1, cmsVerify(contentInfo, kContent, self.x509(), errors)) << errors;
  EXPECT_FALSE(logged("Chain incomplete"));
}

// The cache order is intermediate, leaf, intermediate, root, so one copy sits ahead of the leaf.
// The chain still comes out in issuer order.
TEST_F(Pkcs7SigningTest, TwoCasWithTheSameSubjectTakeTheEarlierInCacheOrder) {
  const tests::CertificateChain chain = tests::makeChain(tests::KeyKind::Rsa2048, tests::KeyKind::EcP256);
  // The intermediate is cached twice: the earlier entry joins the chain, the later one stays out.
  Bytes contentInfo;
  ASSERT_EQ(0, sign(chain.leaf.key(), {cachedKeyPair(chain.leaf.key(), kCredentialId)},
                    {cached(chain.intermediate), cached(chain.leaf), cached(chain.intermediate), cached(chain.root)},
                    digestOf(kContent, EVP_sha256()), contentInfo));
  const std::vector<Bytes> expected = {chain.leaf.der(), chain.intermediate.der(), chain.root.der()};
  EXPECT_EQ(expected, carriedCertificates(contentInfo));
}

// All four cases fail during lookup, so signCalls_ must still be 0 at the end. contentInfo starts
// with one byte, so the final empty check shows that a failing build clears the output.
TEST_F(Pkcs7SigningTest, LookupFailuresNeverAskTheToken) {
  const tests::CertificateChain chain = tests::makeChain(tests::KeyKind::EcP256, tests::KeyKind::EcP256);
  const Bytes hash = digestOf(kContent, EVP_sha256());
  unsigned char otherId[16] = {9};
  Bytes contentInfo = {1};
  // An empty key list is refused even when a certificate is cached.
  EXPECT_EQ(-1, sign(chain.leaf.key(), {}, {cached(chain.leaf)}, hash, contentInfo));
  EXPECT_TRUE(logged("No keys or certificates found"));
  // A key pair cached under another id doesn't match kCredentialId.
  EXPECT_EQ(-1, sign(chain.leaf.key(), {cachedKeyPair(chain.leaf.key(), otherId)}, {cached(chain.leaf)}, hash,
                     contentInfo));
  EXPECT_TRUE(logged("No key found for credentialId"));
  // The key matches, but neither cached certificate belongs to it, because neither is the leaf.
  EXPECT_EQ(-1, sign(chain.leaf.key(), {cachedKeyPair(chain.leaf.key(), kCredentialId)},
                     {cached(chain.root), cached(chain.intermediate)}, hash, contentInfo));
  EXPECT_TRUE(logged("No matching certificate found for private key"));
  // A default-constructed record is rejected when the builder reads its certificate details.
  VelqorCertificate empty;
  EXPECT_EQ(-1, sign(chain.leaf.key(), {cachedKeyPair(chain.leaf.key(), kCredentialId)}, {empty}, hash,
                     contentInfo));
  EXPECT_TRUE(logged("getCertificateDetails: Invalid certificate data"));
  EXPECT_TRUE(contentInfo.empty());
  EXPECT_EQ(0, signCalls_);
}

// The seam receives the wrong password and refuses with -202. The builder returns -1, leaves
// contentInfo empty and logs the token's code. A signCalls_ value of 1 shows that lookup passed
// and the token was asked exactly once.
TEST_F(Pkcs7SigningTest, ARefusedSignatureGivesNoSignedData) {
  const tests::CertificateChain chain = tests::makeChain(tests::KeyKind::Rsa2048, tests::KeyKind::EcP256);
  Pkcs7SigningInput input;
  input.deviceId = "S1";
  input.credentialId = kCredentialId;
  input.password = "wrong";
  input.messageHash = digestOf(kContent, EVP_sha256());
  Bytes contentInfo;
  EXPECT_EQ(-1, buildPkcs7SignedData(coreWith(chain.leaf.key()), {cachedKeyPair(chain.leaf.key(), kCredentialId)},
                                     {cached(chain.leaf)}, input, contentInfo));
  EXPECT_TRUE(contentInfo.empty());
  EXPECT_EQ(1, signCalls_);
  EXPECT_TRUE(logged("init sign hash failed : -202"));
}

TEST_F(Pkcs7SigningTest, ChainWalkUsesEachCertificateOnce) {
  // Two CAs that name each other as issuer must not loop.
  const tests::Certificate caA = tests::makeCertificate(tests::KeyKind::EcP256, "A");
  // caB is issued by caA, and caAbyB reuses A's subject and key but is issued by caB. So A names B
  // as its issuer and B names A.
  tests::CertificateTemplate specB;
  specB.subject = {{"CN", "B"}};
  specB.ca = true;
  const tests::Certificate caB = tests::makeIssued(specB, tests::makeKey(tests::KeyKind::EcP256), caA);
  tests::CertificateTemplate specA;
  specA.subject = {{"CN", "A"}};
  specA.ca = true;
  const tests::Certificate caAbyB = tests::makeIssued(specA, caA.key(), caB);
  tests::CertificateTemplate leafTemplate;
  leafTemplate.subject = {{"CN", "Leaf"}};
  const tests::Certificate leaf = tests::makeIssued(leafTemplate, tests::makeKey(tests::KeyKind::EcP256), caAbyB);
  // The second argument is 1, the leaf's position in the list. The walk goes leaf, caAbyB, caB;
  // caB's issuer A is caAbyB, already used, so the walk stops at three entries instead of cycling.
  const auto chain = buildSignerChain({cached(caB), cached(leaf), cached(caAbyB)}, 1);
  EXPECT_EQ(3u, chain.size());
}

// A positive entry length is the caller's capacity: 299 and 1 are refused with the length and the
// buffer untouched, while 300 and 4096 fit. 0 and -1 are accepted, so a non-positive length is not
// treated as a capacity. On success the length becomes 300, and buffer[300] keeps 0xEE, showing
// nothing past the data is written.
TEST_F(Pkcs7SigningTest, APositiveLengthIsTheCapacityAndATooSmallBufferIsLeftAlone) {
  const Bytes contentInfo(300, 0x5A);
  const struct {
    int lengthOnEntry;
    bool accepted;
  } cases[] = {{299, false}, {1, false}, {300, true}, {4096, true}, {0, true}, {-1, true}};
  for (const auto& c : cases) {
    Bytes buffer(4096, 0xEE);
    int length = c.lengthOnEntry;
    EXPECT_EQ(c.accepted, copySignedDataOut(contentInfo, buffer.data(), &length)) << c.lengthOnEntry;
    if (c.accepted) {
      EXPECT_EQ(300, length);
      EXPECT_EQ(contentInfo, Bytes(buffer.begin(), buffer.begin() + 300));
      EXPECT_EQ(0xEE, buffer[300]);
    } else {
      EXPECT_EQ(c.lengthOnEntry, length);
      EXPECT_EQ(Bytes(4096, 0xEE), buffer);
    }
  }
  // Only the two refusals log, and the log line names the 300 bytes needed.
  EXPECT_TRUE(logged("signHash_pkcs7: output buffer too small: 300 bytes needed"));
}

// ---- Through the handler ----

TEST_F(Pkcs7SigningTest, TheTokenIsAskedThroughTheHandlerTheOperationRunsOn) {
  // This handler has no device interface: its signHash refuses, whatever the default handler has.
  const tests::CertificateChain chain = tests::makeChain(tests::KeyKind::Rsa2048, tests::KeyKind::EcP256);
  Pkcs7SigningInput input;
  input.deviceId = "S1";
  input.credentialId = kCredentialId;
  input.password = "1234";
  input.messageHash = digestOf(kContent, EVP_sha256());
  Bytes contentInfo;
  // Lookup succeeds from the lists passed in, so the -1 comes from the token call. The log line
  // relays it, and no SignedData is produced.
  EXPECT_EQ(-1, buildPkcs7SignedData(pkcs7CoreCallsOn(&handler_), {cachedKeyPair(chain.leaf.key(), kCredentialId)},
                                     {cached(chain.leaf)}, input, contentInfo));
  EXPECT_TRUE(contentInfo.empty());
  EXPECT_TRUE(logged("init sign hash failed : -1"));
}

// The handler's caches were never filled, so the exported call refuses at key lookup and leaves
// the length and all 8192 output bytes untouched. The three calls after it, with a hash length of
// 0, a null credential id and a null length pointer, each return -1 as well.
TEST_F(Pkcs7SigningTest, TheHandlerRefusesBeforeItsCachesAreFilled) {
  const Bytes hash = digestOf(kContent, EVP_sha256());
  Bytes output(8192, 0xEE);
  int length = static_cast<int>(output.size());
  EXPECT_EQ(-1, velqor_signHash_pkcs7("S1", kCredentialId, "1234", hash.data(), 32, output.data(), &length, false,
                                      &handler_));
  EXPECT_TRUE(logged("No keys or certificates found"));
  EXPECT_EQ(8192, length);
  EXPECT_EQ(Bytes(8192, 0xEE), output);
  EXPECT_EQ(-1, velqor_signHash_pkcs7("S1", kCredentialId, "1234", hash.data(), 0, output.data(), &length, false,
                                      &handler_));
  EXPECT_EQ(-1, velqor_signHash_pkcs7("S1", nullptr, "1234", hash.data(), 32, output.data(), &length, false,
                                      &handler_));
  EXPECT_EQ(-1, velqor_signHash_pkcs7("S1", kCredentialId, "1234", hash.data(), 32, output.data(), nullptr, false,
                                      &handler_));
}

}  // namespace
