// The handler over the real request engine against emulated tokens: signing with RSA and P-256
// keys (bare hash and DigestInfo, OpenSSL as judge), the resend after a renewed session,
// decryption in both families, passwords with retry counts, rename, single sign-on, initialise,
// zeroize and a certificate stored in two objects.
#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <cstring>
#include <string>

#include "tests/emulator/ResponseCodes.h"
#include "tests/handler/EmulatedHandler.h"
#include "transport/ImportKeyComponents.h"

namespace handler_e2e {
namespace {

const char* const kUserPassword = "12345678";  // the emulator's fresh-token passwords
// These are the defaults of a fresh emulated token, so each test relies on starting from a new
// bed. The second is the administrator (SO) password: it is checked with role 2 and needed by
// initializeToken and zeroizeKey.
const char* const kSoPassword = "87654321";

// Signs input as given, which may be a bare hash or a DigestInfo, with the default user password.
// Returns the signature, or an empty vector when signHash returns non-zero. Callers that must tell
// a failure apart pass result to get the raw code.
Bytes signOn(PKSC11Handler& handler, const char* serial, const Bytes& credentialId, const Bytes& input,
             int* result = nullptr) {
  // signHash is given no capacity for this buffer, so it must hold the largest signature the
  // handler can produce.
  unsigned char signature[PKSC11Handler::kMaxSignatureLength];
  int length = 0;
  int code = handler.signHash(serial, credentialId.data(), kUserPassword, input.data(), static_cast<int>(input.size()),
                              signature, &length, false);
  if (result != nullptr) *result = code;
  return code == 0 ? Bytes(signature, signature + length) : Bytes();
}

// Prepends the fixed DER prefix of md's algorithm to hash. For SHA-256 the 19-byte prefix and the
// 32-byte hash give 51 bytes. A digest missing from the table yields an empty vector rather than a
// bare hash.
Bytes digestInfoOf(const EVP_MD* md, const Bytes& hash) {
  // The DER prefixes of PKCS #1 v1.5 (RFC 8017, section 9.2, note 1).
  struct Prefix {
    int nid;
    Bytes bytes;
  };
  // The table is static, so it is built on the first call and shared afterwards; entries are
  // matched by NID, not by EVP_MD pointer.
  static const std::vector<Prefix> kPrefixes = {
      {NID_md5, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
      {NID_sha1, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
      {NID_sha256, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
      {NID_sha384, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
      {NID_sha512, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
  };
  for (const Prefix& prefix : kPrefixes) {
    if (prefix.nid != EVP_MD_get_type(md)) continue;
    Bytes out = prefix.bytes;
    out.insert(out.end(), hash.begin(), hash.end());
    return out;
  }
  return {};
}

// Each TEST_P below runs once per profile in the instantiation further down, so every case must
// pass on both olderToken() and newerToken().
class OnEachToken : public ::testing::TestWithParam<emu::TokenProfile> {};

TEST_P(OnEachToken, SignsBareHashesWithRsaAndEcKeys) {
  EmulatedHandler bed({GetParam()});
  Bytes rsa = bed.token().createRsaKey(2048);
  Bytes ec = bed.token().createEcKey("P-256");
  // init must come before initDevice, which reads the token's keys into the handler's list. A
  // count of 2 confirms that both keys created above were read.
  ASSERT_EQ(bed.handler().init(0, nullptr, 2), 0);
  ASSERT_EQ(bed.handler().initDevice(bed.serial(), true), 0);
  ASSERT_EQ(bed.handler().getKeyPairList(bed.serial()).size(), 2u);
  Bytes hash = digest(EVP_sha256(), "a document");
  // One hash is signed by both keys. verifies checks each signature against the public key the
  // emulator reports for that credential, so both the RSA and the EC signature are judged by
  // OpenSSL.
  for (const Bytes& key : {rsa, ec}) {
    int result = 0;
    Bytes signature = signOn(bed.handler(), bed.serial(), key, hash, &result);
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(verifies(bed.token().credentialPublicKeyDer(key), hash, signature, EVP_sha256()));
  }
}

TEST_P(OnEachToken, SignsTheHashInsideADigestInfoOfEachHash) {
  EmulatedHandler bed({GetParam()});
  Bytes rsa = bed.token().createRsaKey(2048);
  // There is no initDevice here: signing needs only init and the credential id. The result of init
  // is not checked.
  bed.handler().init(0, nullptr, 2);
  for (const EVP_MD* md : {EVP_md5(), EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
    SCOPED_TRACE(EVP_MD_get0_name(md));
    Bytes hash = digest(md, "signed through a DigestInfo");
    // The handler receives a full DigestInfo, but verification takes only the bare hash and md. So
    // the test passes only if the token's signature is a valid PKCS #1 v1.5 signature for that
    // hash under that digest.
    Bytes signature = signOn(bed.handler(), bed.serial(), rsa, digestInfoOf(md, hash));
    // This shows only that the last exchange carried payload claims; their content is not checked
    // here.
    EXPECT_EQ(bed.token().lastExchange()->payloadClaims.size() > 0, true);
    EXPECT_TRUE(verifies(bed.token().credentialPublicKeyDer(rsa), hash, signature, md));
  }
}

TEST_P(OnEachToken, ResendsTheSameHashAfterTheSessionWasRenewed) {
  EmulatedHandler bed({GetParam()});
  Bytes rsa = bed.token().createRsaKey(2048);
  bed.handler().init(0, nullptr, 2);
  Bytes hash = digest(EVP_sha256(), "first attempt fails");
  ASSERT_FALSE(signOn(bed.handler(), bed.serial(), rsa, hash).empty());  // a session exists now
  // Queues a fault that answers command 82 with 69, the renewed-session code. Clearing the
  // exchanges afterwards means only the requests made by the next signOn are counted below.
  bed.token().faults().add(emu::Fault::responseCode(69, 82));
  bed.token().clearExchanges();
  int result = -1;
  // This time the DigestInfo is passed in. The claim check below expects the bare hash in the
  // request that reached the token.
  Bytes signature = signOn(bed.handler(), bed.serial(), rsa, digestInfoOf(EVP_sha256(), hash), &result);
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(verifies(bed.token().credentialPublicKeyDer(rsa), hash, signature, EVP_sha256()));
  // The refused request never ran on the token; the request that did carries the reduced hash.
  int signRequests = 0;
  Bytes lastSigned;
  // Exactly two sign exchanges are expected: the refused one and a single resend. Tag 123 is
  // overwritten on each pass, so lastSigned ends as the claim of the last sign exchange.
  for (const emu::ExchangeRecord& exchange : bed.token().exchanges()) {
    if (exchange.commandName != "sign") continue;
    ++signRequests;
    for (const auto& claim : exchange.payloadClaims) {
      if (claim.tag == 123) lastSigned = claim.bytes;
    }
  }
  EXPECT_EQ(signRequests, 2);
  EXPECT_EQ(lastSigned, hash);
}

TEST_P(OnEachToken, PasswordsRetryCountsRenameAndSingleSignOn) {
  EmulatedHandler bed({GetParam()});
  PKSC11Handler& handler = bed.handler();
  handler.init(0, nullptr, 2);
  const char* serial = bed.serial();
  int attempts = -1;
  // On success validatePassword leaves attempts untouched, so it keeps the -1 set just before.
  EXPECT_EQ(handler.validatePassword(serial, kUserPassword, 1, &attempts), 0);
  EXPECT_EQ(attempts, -1);
  EXPECT_NE(handler.validatePassword(serial, "wrong", 1, &attempts), 0);
  // After a wrong user password, the handler's count must equal the emulator's remaining retries.
  // getTokenInfo must report the same number.
  EXPECT_EQ(attempts, bed.token().userRetriesLeft());
  EXPECT_LT(attempts, 10);
  EXPECT_EQ(handler.getTokenInfo(serial).userPasswordRetries, static_cast<uint32_t>(attempts));

  attempts = -1;
  EXPECT_NE(handler.validatePassword(serial, "wrong", 2, &attempts), 0);
  EXPECT_EQ(attempts, 0) << "the USB path reports no SO attempts";
  EXPECT_EQ(handler.validatePassword(serial, kSoPassword, 2, nullptr), 0);

  // Changing the user password takes effect on the token at once: the new one validates straight
  // away. After a wrong old password, attempts again comes from the token's remaining retries.
  EXPECT_TRUE(handler.changeUserPassword(serial, kUserPassword, "new-user-pw", &attempts, false, false));
  EXPECT_EQ(handler.validatePassword(serial, "new-user-pw", 1, nullptr), 0);
  EXPECT_FALSE(handler.changeUserPassword(serial, "not-it", "x1234567", &attempts, false, false));
  EXPECT_EQ(attempts, bed.token().userRetriesLeft());
  EXPECT_TRUE(handler.changeSOPassword(serial, kSoPassword, "new-so-pw"));
  EXPECT_EQ(handler.validatePassword(serial, "new-so-pw", 2, nullptr), 0);

  // The rename and the single sign-on value are checked both on the emulated token and through
  // getTokenInfo. The handler's token information must reflect them without another initDevice.
  EXPECT_EQ(handler.setTokenName(serial, "Renamed"), 0);
  EXPECT_EQ(bed.token().tokenName(), "Renamed");
  EXPECT_EQ(handler.getTokenInfo(serial).label, "Renamed");
  EXPECT_EQ(handler.setSingleSignOn(serial, 1), 0);
  EXPECT_EQ(bed.token().singleSignOnValue(), 1u);
  EXPECT_EQ(handler.getTokenInfo(serial).singleSignOnEnabled, 1u);
}

TEST_P(OnEachToken, InitializeWipesTheTokenAndTheLists) {
  EmulatedHandler bed({GetParam()});
  bed.token().createRsaKey(2048);
  bed.handler().init(0, nullptr, 2);
  bed.handler().initDevice(bed.serial(), true);
  ASSERT_EQ(bed.handler().getKeyPairList(bed.serial()).size(), 1u);
  // A wrong SO password must fail and leave the cached list at one key. Only a successful
  // initialise empties both the handler's list and the token's credentials.
  EXPECT_NE(bed.handler().initializeToken(bed.serial(), "wrong"), 0);
  EXPECT_EQ(bed.handler().getKeyPairList(bed.serial()).size(), 1u);
  ASSERT_EQ(bed.handler().initializeToken(bed.serial(), kSoPassword), 0);
  EXPECT_TRUE(bed.handler().getKeyPairList(bed.serial()).empty());
  EXPECT_TRUE(bed.token().credentialIds(false).empty());
  // After initialise, the fresh-token user password is accepted again.
  EXPECT_EQ(bed.handler().validatePassword(bed.serial(), kUserPassword, 1, nullptr), 0);
}

// profileName gives each instance the name of its profile, so a failure shows which token it ran
// on.
INSTANTIATE_TEST_SUITE_P(Profiles, OnEachToken, ::testing::Values(olderToken(), newerToken()),
                         protocol_test::profileName);

// Imports an RSA-2048 key into the token's own-credential family; returns its id and public key.
Bytes importOwnCredential(EmulatedHandler& bed, Bytes& publicKeyDer) {
  // A new RSA-2048 key each call. Its modulus and private exponent are written big-endian,
  // left-padded to 256 bytes, which is the full length for 2048 bits. The SubjectPublicKeyInfo DER
  // goes back through publicKeyDer for encryption or verification.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIGNUM* n = nullptr;
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
  ImportKeyComponents components{};
  BN_bn2binpad(n, components.modulus, 256);
  components.modulusLength = 256;
  BN_bn2binpad(d, components.privateExponent, 256);
  components.privateExponentLength = 256;
  unsigned char* spki = nullptr;
  int spkiLength = i2d_PUBKEY(key, &spki);
  publicKeyDer.assign(spki, spki + spkiLength);
  OPENSSL_free(spki);
  BN_free(n);
  BN_free(d);
  EVP_PKEY_free(key);
  // The object id is sixteen 0x0B bytes. The returned credential id is released with delete[] once
  // it has been copied.
  Bytes objectId(16, 0x0B);
  unsigned char* id = nullptr;
  int idLength = 0;
  int code = bed.usb().importExternalKeyVelqor(bed.serial(), &components, "own", 3, "RS256", kUserPassword,
                                               objectId.data(), 16, &id, &idLength);
  // A non-zero code or a null id gives an empty vector; callers detect this by checking for size
  // 16.
  Bytes out = code == 0 && id != nullptr ? Bytes(id, id + idLength) : Bytes();
  delete[] id;
  return out;
}

TEST(EmulatedFamilies, DecryptsInBothFamiliesAndZeroizeRemovesBoth) {
  EmulatedHandler bed({olderToken()});
  Bytes standard = bed.token().createRsaKey(2048);
  bed.handler().init(0, nullptr, 2);
  Bytes ownPublic;
  Bytes own = importOwnCredential(bed, ownPublic);
  ASSERT_EQ(own.size(), 16u);
  // initDevice runs after the import so that the own-family credential enters the list. The
  // standard key comes first and the imported one second, with id 2.
  ASSERT_EQ(bed.handler().initDevice(bed.serial(), true), 0);
  const std::vector<VelqorKeyPair> list = bed.handler().getKeyPairList(bed.serial());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].ownCredential);
  EXPECT_TRUE(list[1].ownCredential);
  EXPECT_EQ(list[1].id, 2u);

  Bytes message = {'s', 'e', 'c', 'r', 'e', 't'};
  struct Case {
    Bytes id;
    Bytes publicKey;
    bool own;
  };
  // Each key is tried with the decrypt flag set to its family. The 256-byte ciphertext matches the
  // modulus size of a 2048-bit key. The returned plaintext is owned by the caller and freed with
  // delete[].
  for (const Case& c : {Case{standard, bed.token().credentialPublicKeyDer(standard), false}, Case{own, ownPublic, true}}) {
    Bytes cipher = encryptFor(c.publicKey, message);
    ASSERT_EQ(cipher.size(), 256u);
    unsigned char* plain = nullptr;
    int plainLength = 0;
    ASSERT_EQ(bed.handler().decrypt(bed.serial(), c.id.data(), kUserPassword, cipher.data(), 256, &plain,
                                    &plainLength, c.own),
              0)
        << "own family: " << c.own;
    EXPECT_EQ(Bytes(plain, plain + plainLength), message);
    delete[] plain;
  }

  // Zeroize with the SO password must remove the credentials of both families on the token and
  // empty the handler's list.
  ASSERT_EQ(bed.handler().zeroizeKey(bed.serial(), kSoPassword), 0);
  EXPECT_TRUE(bed.token().credentialIds(false).empty());
  EXPECT_TRUE(bed.token().credentialIds(true).empty());
  EXPECT_TRUE(bed.handler().getKeyPairList(bed.serial()).empty());
}

// Each read of a list and of a new object of each kind, over the real engine: a renewed session
// (69: the engine agrees a new key and answers 256) is resent, and any other failure fails
// initDevice with the token's code and leaves both caches as they were.
TEST(EmulatedListReads, ARenewedReadIsResentAndAFailedOneFailsInitDeviceKeepingTheCaches) {
  namespace codes = velqor::emulator::codes;
  // read labels the trace; command is the request number the fault answers; code is the answer
  // given. expected is what initDevice must return: 0 after a renewed session, otherwise the
  // token's code.
  const struct {
    const char* read;
    int32_t command;
    int32_t code;
    int expected;
    bool ownKey;  // an own-family key is new as well
  } cases[] = {
      {"key list", 78, codes::kDecryptFailed, 0, false},
      {"key details", 81, codes::kDecryptFailed, 0, false},
      {"certificate list", 97, codes::kDecryptFailed, 0, false},
      {"certificate", 84, codes::kDecryptFailed, 0, false},
      {"key details", 81, codes::kOperationFailed, codes::kOperationFailed, false},
      {"certificate", 84, codes::kOperationFailed, codes::kOperationFailed, false},
      {"own key list", 18, codes::kDecryptFailed, 0, true},
      {"own key", 26, codes::kDecryptFailed, 0, true},
      {"own key", 17, codes::kOperationFailed, codes::kOperationFailed, true},
  };
  EmulatedHandler bed({olderToken()});
  bed.token().createEcKey();
  bed.token().addCertificateObject(Bytes(300, 0x30), "kept");
  bed.handler().init(0, nullptr, 2);
  // The bed is shared by all cases, so objects added in a failed case stay on the token. The
  // initDevice at the start of the next case reads them, and keysBefore and certificatesBefore
  // already count them.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.read) + " answering " + std::to_string(c.code));
    // Each case first brings the handler's lists up to date. Then it adds one EC key and one
    // certificate, plus an own-family key when ownKey is set, before arming the fault.
    ASSERT_EQ(bed.handler().initDevice(bed.serial(), true), 0);
    const size_t keysBefore = bed.handler().getKeyPairList(bed.serial()).size();
    const size_t certificatesBefore = bed.handler().getCertificateList(bed.serial()).size();
    bed.token().createEcKey();
    bed.token().addCertificateObject(Bytes(400, 0x31), "new");
    Bytes ownPublic;
    if (c.ownKey) {
      ASSERT_EQ(importOwnCredential(bed, ownPublic).size(), 16u);
    }
    bed.token().faults().add(emu::Fault::responseCode(c.code, c.command));

    EXPECT_EQ(bed.handler().initDevice(bed.serial(), true), c.expected);
    EXPECT_EQ(bed.token().faults().pending(), 0u) << "the fault was met";
    // For example, "own key" answering kDecryptFailed expects 0 and two new keys: the EC key and
    // the imported one. A case answering kOperationFailed expects nothing new in either list,
    // which shows the earlier lists were kept.
    const size_t keysNew = c.expected == 0 ? (c.ownKey ? 2 : 1) : 0;
    EXPECT_EQ(bed.handler().getKeyPairList(bed.serial()).size(), keysBefore + keysNew);
    EXPECT_EQ(bed.handler().getCertificateList(bed.serial()).size(), certificatesBefore + (c.expected == 0 ? 1 : 0));
  }
}

TEST(EmulatedCertificates, CertificateInTwoObjectsIsListedOnceJoined) {
  EmulatedHandler bed({emu::makeProfile(49, "1.4.6", 1)});  // keeps at most 2048 bytes per object
  bed.handler().init(0, nullptr, 2);
  // A real certificate of between 2048 and 3072 bytes: long subject (and issuer) names.
  tests::CertificateTemplate wanted;
  // Twelve OU attributes of 60 characters each lengthen the self-signed subject and issuer. The
  // asserts then pin the DER between 2048 and 3072 bytes, so it must be stored as exactly two
  // objects.
  for (int i = 0; i < 12; ++i) wanted.subject.push_back({"OU", std::string(60, static_cast<char>('a' + i))});
  Bytes der = tests::makeSelfSigned(wanted, tests::makeRsaKey(2048)).der();
  ASSERT_GT(der.size(), 2048u);
  ASSERT_LE(der.size(), 3072u);
  const uint32_t size = static_cast<uint32_t>(der.size());
  Bytes objectId(16, 0x0C);
  unsigned char* id = nullptr;
  int idLength = 0;
  ASSERT_EQ(bed.usb().setCertificate(bed.serial(), kUserPassword, der.data(), static_cast<int>(size), "long", objectId.data(), 16, &id,
                                     &idLength),
            0);
  delete[] id;
  ASSERT_EQ(bed.token().certificateIds().size(), 2u) << "stored as two objects";
  // initDevice runs twice, so re-reading the two objects still lists one joined certificate rather
  // than a duplicate or a part.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(bed.handler().initDevice(bed.serial(), true), 0);
    const std::vector<VelqorCertificate> list = bed.handler().getCertificateList(bed.serial());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].certificateLength, size);
    // The second object's 16-byte id is kept with the joined entry.
    EXPECT_EQ(list[0].secondPartIdLength, 16u);
    EXPECT_EQ(Bytes(list[0].certificate, list[0].certificate + size), der);
  }
}

TEST(EmulatedSelection, TwoTokensAreListedAndDescribed) {
  EmulatedHandler bed({olderToken(), newerToken()});
  bed.handler().init(0, nullptr, 2);
  std::vector<std::string> list = bed.handler().getConnectedDeviceList();
  EXPECT_EQ(list.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    TokenInfo info = bed.handler().getTokenInfo(bed.serial(i));
    EXPECT_EQ(info.serialNumber, bed.serial(i));
    EXPECT_EQ(info.firmwareVersion, bed.token(i).profile().firmware);
    EXPECT_EQ(info.manufacturer, "Brelvane Scanworks");
  }
  // Once both tokens are detached, the device list is empty. getTokenInfo for a serial that was
  // known returns an empty serial, so no stale information is served.
  bed.transport().detach(bed.serial(0));
  bed.transport().detach(bed.serial(1));
  EXPECT_TRUE(bed.handler().getConnectedDeviceList().empty());
  EXPECT_TRUE(bed.handler().getTokenInfo(bed.serial(0)).serialNumber.empty());
}

}  // namespace
}  // namespace handler_e2e
