// The certificate chain of a container: the issuer walk over the token's certificates (names
// compared by their DER bytes, loops ended) and the certificates-only message, read back by
// OpenSSL's own PKCS #7 parser.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/crypt32/CertificateChain.h"
#include "provider/CspCertificateChain.h"
#include "tests/provider/harness/OpenSslJudge.h"
#include "tests/provider/CspFixture.h"

namespace tests {
namespace {

using Bytes = std::vector<uint8_t>;

// Reorders the arguments into the harness's order: subject key, subject, issuer, signing key.
Bytes certificate(const std::string& subject, const std::string& issuer, EVP_PKEY* key, EVP_PKEY* signer) {
  return harness::issuedCertificate(key, subject, issuer, signer);
}

// The DER is copied into the record's fixed array, so it must fit there; the length field is what
// readers trust.
VelqorCertificate record(const Bytes& der) {
  VelqorCertificate out;
  std::memcpy(out.certificate, der.data(), der.size());
  out.certificateLength = static_cast<uint32_t>(der.size());
  return out;
}

Bytes derOf(const VelqorCertificate& certificate) {
  return Bytes(certificate.certificate, certificate.certificate + certificate.certificateLength);
}

class Chains : public ::testing::Test {
 protected:
  // One P-256 key is the subject key and the signer of all three certificates, so only the subject
  // and issuer names can link them into a chain.
  Chains() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
    root = certificate("Root", "Root", key_.get(), key_.get());
    intermediate = certificate("Intermediate", "Root", key_.get(), key_.get());
    leaf = certificate("Leaf", "Intermediate", key_.get(), key_.get());
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;

 public:
  Bytes root, intermediate, leaf;
  EVP_PKEY* key() { return key_.get(); }
};

TEST_F(Chains, WalksIssuersAmongTheTokensCertificates) {
  // The list order is root, leaf, intermediate, so the walk must search the whole list for each
  // issuer rather than follow list order; it starts at the leaf.
  std::vector<VelqorCertificate> list{record(root), record(leaf), record(intermediate)};
  std::vector<VelqorCertificate> chain = provider::collectIssuerChain(list[1], list);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(derOf(chain[0]), leaf);
  EXPECT_EQ(derOf(chain[1]), intermediate);
  EXPECT_EQ(derOf(chain[2]), root);

  // Without its issuer on the token the leaf stands alone.
  std::vector<VelqorCertificate> alone{record(leaf), record(root)};
  // The root is present but the leaf's issuer is Intermediate, which is absent, so the chain is
  // the leaf alone.
  EXPECT_EQ(provider::collectIssuerChain(alone[0], alone).size(), 1u);
}

TEST_F(Chains, AnIssuerLoopEnds) {
  Bytes a = certificate("A", "B", key(), key());
  Bytes b = certificate("B", "A", key(), key());
  Bytes leafOfA = certificate("Leaf", "A", key(), key());
  std::vector<VelqorCertificate> list{record(a), record(b), record(leafOfA)};
  // The walk goes leaf, A, B; B's issuer is A, already in the chain, so it stops there with three
  // entries.
  std::vector<VelqorCertificate> chain = provider::collectIssuerChain(list[2], list);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(derOf(chain[1]), a);
  EXPECT_EQ(derOf(chain[2]), b);

  // Crypt32's own builder, started at A over a store holding A and B, also ends the loop, giving
  // the two certificates A and B.
  platform::crypt32::StoreHandle store = platform::crypt32::openMemoryStore();
  for (const Bytes& der : {a, b}) store->addEncodedCertificate(der.data(), der.size());
  auto start = platform::crypt32::createCertificateContext(a.data(), a.size());
  EXPECT_EQ(platform::crypt32::buildCertificateChain(start, *store).size(), 2u);
}

TEST_F(Chains, TheMessageHoldsTheChainRootFirstAndNoSigners) {
  std::vector<VelqorCertificate> chain{record(leaf), record(intermediate), record(root)};
  DWORD length = 0;
  // A null buffer makes this a size query that only fills in length.
  ASSERT_TRUE(provider::buildCertificateChain(chain, nullptr, &length));
  Bytes message(length);
  // One byte short fails with ERROR_MORE_DATA and writes back the full length needed.
  DWORD shortLength = length - 1;
  EXPECT_FAILS_WITH(provider::buildCertificateChain(chain, message.data(), &shortLength), ERROR_MORE_DATA);
  EXPECT_EQ(shortLength, length);
  DWORD read = length;
  ASSERT_TRUE(provider::buildCertificateChain(chain, message.data(), &read));
  EXPECT_EQ(read, length) << "the size query answers the message's length";

  const unsigned char* cursor = message.data();
  // d2i_PKCS7 advances cursor past what it parsed; checking that it reaches the end shows the
  // message has no trailing bytes.
  PKCS7* parsed = d2i_PKCS7(nullptr, &cursor, static_cast<long>(message.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(cursor, message.data() + message.size());
  ASSERT_TRUE(PKCS7_type_is_signed(parsed));
  STACK_OF(X509)* certificates = parsed->d.sign->cert;
  ASSERT_EQ(sk_X509_num(certificates), 3);
  // The message lists the root first, the reverse of the leaf-first chain it was built from.
  const Bytes expected[] = {root, intermediate, leaf};
  for (int i = 0; i < 3; ++i) {
    unsigned char* der = nullptr;
    int size = i2d_X509(sk_X509_value(certificates, i), &der);
    EXPECT_EQ(Bytes(der, der + size), expected[i]) << i;
    OPENSSL_free(der);
  }
  // No signer infos: the message carries certificates only.
  EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(parsed)), 0);
  PKCS7_free(parsed);
}

TEST_F(Chains, RefusalsOfTheMessage) {
  DWORD length = 99;
  // An empty chain is NTE_NO_KEY.
  EXPECT_FAILS_WITH(provider::buildCertificateChain({}, nullptr, &length), NTE_NO_KEY);
  VelqorCertificate unreadable;
  unreadable.certificateLength = 3;
  // A record claiming three bytes cannot hold a parsable certificate, and that is refused as
  // NTE_BAD_KEY rather than NTE_NO_KEY.
  EXPECT_FAILS_WITH(provider::buildCertificateChain({unreadable}, nullptr, &length), NTE_BAD_KEY);
}

// Against the fake core: a container with no certificate answers NTE_NO_KEY and length 0.
TEST_F(CspFixture, ChainOfAContainerWithoutCertificate) {
  // length starts at 50 so that resetting it to 0 on failure is visible.
  DWORD length = 50;
  EXPECT_FAILS_WITH(provider::CPGetProvParam(context, PP_CERTCHAIN, nullptr, &length, 0), NTE_NO_KEY);
  EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace tests
