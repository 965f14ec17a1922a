// Who may talk to the token: issuers, request signatures, time, serial, command table.
#include <gtest/gtest.h>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "tests/emulator/test/MiniClientTest.h"

namespace velqor::emulator {
namespace {

// The third argument of makeProfile is 1 here. With that value the test expects a request sent
// without a signature to be refused with kBadSignature. A signature made with a key other than the
// one registered for that issuer name is refused the same way. An issuer name the token no longer
// knows gets kUnknownIssuer instead.
TEST(EmulatorRequestChecks, SignedTokenRefusesUnsignedAndForeignSignatures) {
  TokenEmulator token(makeProfile(33, "1.4.6", 1));
  MiniClient client(token, "client");
  SendOptions unsignedRequest;
  unsignedRequest.sign = false;
  EXPECT_EQ(client.send("getDeviceInfo", 1, {}, {}, unsignedRequest).code, codes::kBadSignature);

  MiniClient impostor(token, "impostor");
  token.registerIssuer("impostor", testing::spki(testing::newP256().get()));  // key differs from its signer
  EXPECT_EQ(impostor.send("getDeviceInfo", 1).code, codes::kBadSignature);
  // The token records the impostor's request as carrying a signature that did not verify against
  // the registered key. So the refusal comes from the signature check, not from a missing
  // signature.
  EXPECT_TRUE(token.lastExchange()->signaturePresent);
  EXPECT_FALSE(token.lastExchange()->signatureValid);

  // Removing "client" leaves the client's own key and signing unchanged. The different code,
  // kUnknownIssuer, shows that the issuer lookup is what fails.
  token.removeIssuer("client");
  EXPECT_EQ(client.send("getDeviceInfo", 1).code, codes::kUnknownIssuer);
}

// With 0 as the third argument of makeProfile, the client's default send is accepted with code 0,
// and the exchange is recorded with signedFlag 0.
TEST(EmulatorRequestChecks, UnsignedTokenAcceptsUnsignedRequests) {
  TokenEmulator token(makeProfile(49, "1.4.6", 0));
  MiniClient client(token, "client");
  EXPECT_EQ(client.send("getDeviceInfo", 1).code, 0);
  EXPECT_EQ(token.lastExchange()->signedFlag, 0);
}

TEST(EmulatorRequestChecks, ClockSkewGivesTimeMismatch) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  MiniClient client(token, "client");
  SendOptions late;
  late.clockOffset = 19800;  // the five and a half hours of a wrong epoch
  EXPECT_EQ(client.send("getDeviceInfo", 1, {}, {}, late).code, codes::kTimeMismatch);
  // An offset of 30 seconds still gives code 0, so this profile tolerates at least that much skew,
  // while the larger offset is refused.
  late.clockOffset = 30;
  EXPECT_EQ(client.send("getDeviceInfo", 1, {}, {}, late).code, 0);
}

TEST(EmulatorRequestChecks, WrongSerialAndUnknownCommand) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  MiniClient client(token, "client");
  // A known command name paired with 77 instead of 1 is refused with the same code as an unknown
  // name. So the name and the number are looked up together.
  EXPECT_EQ(client.send("getDeviceInfo", 77).code, codes::kUnknownCommand);
  EXPECT_EQ(client.send("noSuchThing", 1).code, codes::kUnknownCommand);

  // The message is built, decoded, edited and re-encoded by hand, then passed straight to
  // token.handle. This sends a request whose claim 3 no longer holds the client's own value.
  Bytes message = client.buildMessage(kHidClaims, "getDeviceInfo", 1, {}, {}, {});
  WireToken t;
  ASSERT_TRUE(decodeToken(message.data(), message.size(), t));
  // Every claim with tag 3 is replaced, so the re-encoded token carries only the foreign text
  // under that tag.
  for (Claim& c : t.claims)
    if (c.tag == 3) c = Claim::text(3, "SOMEONE-ELSE");
  EXPECT_EQ(client.readReply(token.handle(kHidClaims, encodeToken(t))).code, codes::kBadRequest);
}

// A client credential file as the host would be configured with: P-256 key and certificate.
Bytes makePfx(EVP_PKEY* key, const char* password) {
  // The certificate is self-signed: its issuer name is set to its own subject, and it is signed
  // with the same key it carries. Version value 2 means X.509 v3. It has serial 7 and is valid
  // from now for 3600 seconds.
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  // No CA chain is given, and the zeros let OpenSSL choose its default algorithms, iteration count
  // and MAC iterations.
  PKCS12* p12 = PKCS12_create(password, "client", key, cert, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  // With der set to null, i2d_PKCS12 allocates the buffer. It is copied into out before
  // OPENSSL_free, and the objects are freed in reverse order of creation.
  int len = i2d_PKCS12(p12, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  PKCS12_free(p12);
  X509_free(cert);
  return out;
}

TEST(EmulatorRequestChecks, IssuerRegisteredFromItsCredentialFile) {
  TokenEmulator token(makeProfile(33, "1.4.6", 1));
  MiniClient client(token, "client");
  // The issuer is removed first, so code 0 can return only through the credential file. The wrong
  // password must leave the issuer unregistered, and the right one must register the same key the
  // client signs with.
  token.removeIssuer("client");
  Bytes pfx = makePfx(client.identity(), "secret");
  EXPECT_FALSE(token.registerIssuerFromPfx("client", pfx, "wrong"));
  EXPECT_EQ(client.send("getDeviceInfo", 1).code, codes::kUnknownIssuer);
  ASSERT_TRUE(token.registerIssuerFromPfx("client", pfx, "secret"));
  EXPECT_EQ(client.send("getDeviceInfo", 1).code, 0);
  EXPECT_TRUE(token.lastExchange()->signatureValid);
}

}  // namespace
}  // namespace velqor::emulator
