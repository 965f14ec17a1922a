// Key pairs through the token's commands: generation per algorithm, lists and details
// in their claim place, sign and decrypt checked by OpenSSL, import per product, the
// own-credential family, renaming and deletion.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "tests/emulator/test/CommandClient.h"
#include "tests/emulator/test/SignatureCheck.h"

namespace velqor::emulator {
namespace {

using testing::Bytes;
using testing::CommandClient;
using testing::Reply;
using testing::SendOptions;
using testing::rsaEncrypt;

// Builds the claims for a password-checked command. The credential id goes in claim 71, which
// credentialIdOf also reads, with claim 140 set to zero. testing::withPassword then adds the given
// password, so the same call with "wrong" and "12345678" differs only in that password.
ClaimList withPasswordClaims(const Bytes& credentialId, const std::string& password) {
  return testing::withPassword({Claim::blob(71, credentialId), Claim::int32(140, 0)}, password);
}

// Returns an OpenSSL key parameter as big-endian bytes. BN_bn2bin writes exactly BN_num_bytes, so
// leading zero bytes are dropped and a private exponent can come out shorter than the modulus. The
// BIGNUM is freed here before returning.
Bytes bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// Gives empty bytes when payload claim 71 is absent, so a refused command yields an id that fails
// the 16-byte size check instead of a null dereference.
Bytes credentialIdOf(const Reply& r) {
  const Claim* id = r.inPayload(71);
  return id ? id->bytes : Bytes();
}

// One row of the parameterised generation test. The name is sent as the algorithm text and must
// come back unchanged in details claim 183.
struct AlgorithmCase {
  const char* name;
  bool rsa;
  size_t publicKeySize;  // modulus bytes, or the DER SubjectPublicKeyInfo length for EC
};

class GenerateKeyPair : public ::testing::TestWithParam<AlgorithmCase> {};

// Checks the whole life of a generated key. It generates the key, then checks the list, where
// claim 116 counts one key and claim 115 holds its id. It checks the details against the label,
// object id and claim-36 value that were sent, then verifies a signature over a SHA-256 hash
// against the DER public key the emulator holds.
TEST_P(GenerateKeyPair, MakesListsDescribesAndSigns) {
  const AlgorithmCase& c = GetParam();
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  CommandClient client(token);
  // The challenge opens the session that the payload commands below rely on; without it a payload
  // answer cannot be sent, as the no-session test shows.
  ASSERT_EQ(client.challenge(), 0);
  Bytes objectId(32, 0x81);
  Reply made = client.generateKeyPair(c.name, "my key", 3, objectId, "12345678");
  ASSERT_EQ(made.code, 0);
  Bytes id = credentialIdOf(made);
  ASSERT_EQ(id.size(), 16u);

  Reply list = client.listCredentials();
  ASSERT_EQ(list.code, 0);
  EXPECT_EQ(client.placed(list, 116)->number, 1u);
  EXPECT_EQ(client.placed(list, 115)->bytes, id);

  Reply details = client.keyDetails(id);
  ASSERT_EQ(details.code, 0);
  EXPECT_EQ(client.placed(details, 220)->bytes, objectId);
  EXPECT_EQ(client.placed(details, 207)->asText(), "my key");
  EXPECT_EQ(client.placed(details, 36)->number, 3u);
  EXPECT_EQ(client.placed(details, 183)->asText(), c.name);
  Bytes spki = token.credentialPublicKeyDer(id);
  const Bytes& publicKey = client.placed(details, 45)->bytes;
  EXPECT_EQ(publicKey.size(), c.publicKeySize);
  // For RSA, claim 45 holds only the modulus bytes (e.g. 256 for RS256), so only EC keys can be
  // compared with the full SubjectPublicKeyInfo.
  if (!c.rsa) {
    EXPECT_EQ(publicKey, spki);
  }

  Bytes hash = testing::digestOf(EVP_sha256(), "document");
  Reply signature = client.mini().sign(id, hash, "12345678");
  ASSERT_EQ(signature.code, 0);
  const Bytes& sig = signature.inPayload(182)->bytes;
  // Chooses the checker by key family: verifyRsaHash for the RSA rows, verifyEcRaw for the EC
  // rows.
  EXPECT_TRUE(c.rsa ? testing::verifyRsaHash(spki, hash, sig) : testing::verifyEcRaw(spki, hash, sig));
}

// The last lambda names each instance after its algorithm, so a failure reads as e.g.
// Algorithms/GenerateKeyPair.MakesListsDescribesAndSigns/ES384.
INSTANTIATE_TEST_SUITE_P(Algorithms, GenerateKeyPair,
                         ::testing::Values(AlgorithmCase{"RS128", true, 128}, AlgorithmCase{"RS256", true, 256},
                                           AlgorithmCase{"RS384", true, 384}, AlgorithmCase{"RS512", true, 512},
                                           AlgorithmCase{"ES256", false, 91},
                                           AlgorithmCase{"ES384", false, 120}, AlgorithmCase{"ES521", false, 158}),
                         [](const auto& info) { return std::string(info.param.name); });

// Algorithm names match case-sensitively: "rs256" is refused just like the unknown "RS999". A
// makeCredential carrying only claim 140 is a bad request. None of the refused calls may leave a
// credential in the store.
TEST(EmulatorCredentials, UnknownAlgorithmAndMissingClaimsAreRefused) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  EXPECT_EQ(client.generateKeyPair("RS999", "x", 1, {}).code, codes::kWrongKeyType);
  EXPECT_EQ(client.generateKeyPair("rs256", "x", 1, {}).code, codes::kWrongKeyType);
  EXPECT_EQ(client.payloadCommand("makeCredential", 79, {Claim::int32(140, 0)}).code, codes::kBadRequest);
  EXPECT_TRUE(token.credentialIds().empty());
}

// createRsaKey(2048) gives a 256-byte modulus, so the sealed result must be 256 bytes and
// decryption must return the 48 random bytes. The empty password is accepted by decrypt here.
TEST(EmulatorCredentials, DecryptAndEncryptArePkcs1V15) {
  TokenEmulator token(makeProfile(33, "1.4.6", 1));
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  Bytes id = token.createRsaKey(2048);
  Bytes secret = testing::random(48);
  Reply opened = client.decrypt(id, rsaEncrypt(token.credentialPublicKeyDer(id), secret), "12345678");
  ASSERT_EQ(opened.code, 0);
  EXPECT_EQ(opened.inPayload(54)->bytes, secret);

  Reply sealed = client.payloadCommand("encrypt", 91, {Claim::blob(71, id), Claim::blob(51, secret), Claim::int32(140, 0)});
  ASSERT_EQ(sealed.code, 0);
  ASSERT_EQ(sealed.inPayload(53)->bytes.size(), 256u);
  EXPECT_EQ(client.decrypt(id, sealed.inPayload(53)->bytes, "").inPayload(54)->bytes, secret);

  // Garbage of the right size fails the padding; the wrong size and an EC key are refused.
  EXPECT_EQ(client.decrypt(id, Bytes(256, 0x11), "").code, codes::kOperationFailed);
  // Only the modulus length is accepted: 100 bytes is refused before any key operation, while 256
  // bytes of 0x11 gets through to unpadding and fails there.
  EXPECT_EQ(client.decrypt(id, Bytes(100, 0x11), "").code, codes::kBadRequest);
  EXPECT_EQ(client.decrypt(token.createEcKey(), Bytes(256, 1), "").code, codes::kWrongKeyType);
  // Sixteen bytes of 7 were never issued as an id, so the lookup fails before the key type
  // matters.
  EXPECT_EQ(client.decrypt(Bytes(16, 7), Bytes(256, 1), "").code, codes::kUnknownCredential);
}

// The retry count reads 9 after one wrong password. Then, with the empty password, the call gets
// past the password check: kOperationFailed comes from 128 bytes of 0x01, which are the modulus
// size of the 1024-bit key but not valid padding.
TEST(EmulatorCredentials, WrongPasswordOnDecryptUsesARetry) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  Bytes id = token.createRsaKey(1024);
  EXPECT_EQ(client.decrypt(id, Bytes(128, 1), "wrong").code, codes::kWrongPassword);
  EXPECT_EQ(token.userRetriesLeft(), 9);
  // The hash of the empty password stands for "no password": no retry is used.
  EXPECT_EQ(client.decrypt(id, Bytes(128, 1), "").code, codes::kOperationFailed);
  EXPECT_EQ(token.userRetriesLeft(), 9);
}

TEST(EmulatorCredentials, ListClaimsTravelInTheProfilesPlace) {
  // Three product and firmware pairs, so both outcomes of testing::headerPlace are exercised.
  for (auto [product, firmware] : {std::pair<uint32_t, const char*>{49, "1.4.6"}, {33, "1.5.0"}, {33, "1.4.6"}}) {
    TokenEmulator token(makeProfile(product, firmware, 1));
    CommandClient client(token);
    ASSERT_EQ(client.challenge(), 0);
    Bytes a = token.createRsaKey(1024), b = token.createEcKey();
    Reply list = client.listCredentials();
    ASSERT_EQ(list.code, 0) << product << firmware;
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    // Ids are concatenated without separators in creation order, RSA key first, then the EC key.
    EXPECT_EQ(client.placed(list, 115)->bytes, both);
    bool header = testing::headerPlace(token.profile());
    // When the profile's place is not the header, the list travels encrypted in the payload.
    EXPECT_EQ(token.lastExchange()->encrypted, !header);
    // The same claims in the other place are not read.
    SendOptions opt;
    opt.hid = kHidClaimsInterface;
    // send takes two claim lists; claim 71 is put into whichever one is not the profile's place,
    // and the token must not fall back to reading it there.
    Reply misplaced = header ? client.mini().send("getCredentialList", 81, {}, {Claim::blob(71, a)}, opt)
                             : client.mini().send("getCredentialList", 81, {Claim::blob(71, a)}, {}, opt);
    EXPECT_EQ(misplaced.code, codes::kBadRequest);
  }
}

TEST(EmulatorCredentials, PayloadAnswerWithoutSessionAsksForTheChallenge) {
  TokenEmulator token(makeProfile(33, "1.4.6", 1));
  CommandClient client(token);
  // No challenge yet: the list request itself travels in the clear, but its answer cannot.
  SendOptions opt;
  opt.hid = kHidClaimsInterface;
  EXPECT_EQ(client.mini().send("getCredentialList", 78, {}, {}, opt).code, codes::kDecryptFailed);
  ASSERT_EQ(client.challenge(), 0);
  EXPECT_EQ(client.listCredentials().code, 0);
}

struct ImportCase {
  uint32_t product;
  const char* firmware;
};

class ImportKey : public ::testing::TestWithParam<ImportCase> {};

// Product 49 and up sends modulus || private exponent, older products modulus || first prime.
TEST_P(ImportKey, RebuildsTheKeyFromWhatTheProductSends) {
  // Builds the RSA import for each product, so both split rules are tried.
  TokenEmulator token(makeProfile(GetParam().product, GetParam().firmware, 1));
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  testing::Key rsa(EVP_RSA_gen(2048));
  // The modulus and the second component are joined with no length marker; the token has to split
  // them itself.
  Bytes data = bnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_N);
  Bytes second = bnParam(rsa.get(), GetParam().product >= 49 ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_RSA_FACTOR1);
  data.insert(data.end(), second.begin(), second.end());
  Reply r = client.payloadCommand("importCredential", 93,
                                  {Claim::int32(140, 0), Claim::text(183, "RS256"), Claim::text(207, "imported"),
                                   Claim::uint32(36, 1), Claim::blob(37, data), Claim::blob(220, Bytes(32, 0x81))});
  ASSERT_EQ(r.code, 0);
  Bytes id = credentialIdOf(r);
  // The token must rebuild the full private key from this data. The test checks that its public
  // DER equals OpenSSL's for the same key and that a signature made on the token verifies with it.
  EXPECT_EQ(token.credentialPublicKeyDer(id), testing::spki(rsa.get()));
  Bytes hash = testing::digestOf(EVP_sha256(), "x");
  EXPECT_TRUE(testing::verifyRsaHash(testing::spki(rsa.get()), hash, client.mini().sign(id, hash).inPayload(182)->bytes));
  EXPECT_EQ(token.credentialLabel(id), "imported");

  // A key that does not match its name, or a broken component, is refused.
  Bytes broken = data;
  // Changing the last byte of the second component leaves data that is no longer one consistent
  // key with the modulus.
  broken.back() ^= 1;
  EXPECT_EQ(client.payloadCommand("importCredential", 93, {Claim::text(183, "RS256"), Claim::blob(37, broken)}).code,
            codes::kBadRequest);
  // The 2048-bit key data is intact here, but it is sent under RS128.
  EXPECT_EQ(client.payloadCommand("importCredential", 93, {Claim::text(183, "RS128"), Claim::blob(37, data)}).code,
            codes::kBadRequest);
}

INSTANTIATE_TEST_SUITE_P(Products, ImportKey,
                         ::testing::Values(ImportCase{49, "1.4.6"}, ImportCase{33, "1.4.6"}, ImportCase{33, "1.5.0"}),
                         [](const auto& info) {
                           // Turns "1.4.6" into "1_4_6" by replacing positions 1 and 3, giving
                           // names like p33_1_4_6. This assumes single-digit version parts.
                           return "p" + std::to_string(info.param.product) + "_" +
                                  std::string(info.param.firmware).replace(1, 1, "_").replace(3, 1, "_");
                         });

// With refuseStandardImport set, the standard import answers kTpmError and puts claim 210 = 165 in
// the header. The key then goes through the own family instead: command 13 with kHidClaims. It
// must land only in the store read by credentialIds(true).
TEST(EmulatorCredentials, RefusedImportFallsBackToTheOwnFamily) {
  EmulatorOptions options;
  options.refuseStandardImport = true;
  TokenEmulator token(makeProfile(33, "1.4.6", 1), options);
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  testing::Key rsa(EVP_RSA_gen(1024));
  Bytes n = bnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_N), d = bnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_D);
  // Left-pads d with zeros to the modulus length, so n || d is 128 + 128 = 256 bytes for the
  // 1024-bit key, matching the later export size.
  d.insert(d.begin(), n.size() - d.size(), 0);

  Reply refused = client.payloadCommand("importCredential", 93, {Claim::text(183, "RS128"), Claim::blob(37, n)});
  EXPECT_EQ(refused.code, codes::kTpmError);
  ASSERT_NE(refused.header(210), nullptr);
  EXPECT_EQ(refused.header(210)->number, 165u);

  Bytes keyData = n;
  keyData.insert(keyData.end(), d.begin(), d.end());
  Reply r = client.payloadCommand("importCredential", 13,
                                  {Claim::int32(140, 0), Claim::text(183, "RS128_UNMASKED"), Claim::text(106, "own"),
                                   Claim::blob(109, Bytes(20, 5)), Claim::uint32(36, 2), Claim::blob(37, keyData),
                                   Claim::blob(122, Bytes(20, 5))},
                                  kHidClaims);
  ASSERT_EQ(r.code, 0);
  Bytes id = credentialIdOf(r);
  EXPECT_TRUE(token.credentialIds().empty());
  EXPECT_EQ(token.credentialIds(true), std::vector<Bytes>{id});

  // The own family has its own list, data and export command ids, all sent with kHidClaims.
  Reply list = client.payloadCommand("getCredentialList", 18, {Claim::int32(28, 0)}, kHidClaims);
  EXPECT_EQ(list.inPayload(116)->number, 1u);
  EXPECT_EQ(list.inPayload(115)->bytes, id);
  Reply data = client.payloadCommand("getCredential", 17, {Claim::blob(71, id)}, kHidClaims);
  ASSERT_EQ(data.code, 0);
  EXPECT_EQ(data.inPayload(183)->asText(), "RS128_UNMASKED");
  EXPECT_EQ(data.inPayload(109)->bytes, Bytes(20, 5));
  EXPECT_EQ(data.inPayload(106)->asText(), "own");
  EXPECT_EQ(data.inPayload(36)->number, 2u);
  Reply exported = client.payloadCommand("getCredential", 26, {Claim::blob(71, id)}, kHidClaims);
  ASSERT_EQ(exported.inPayload(37)->bytes.size(), 256u);
  // The export starts with the modulus exactly as imported.
  EXPECT_EQ(Bytes(exported.inPayload(37)->bytes.begin(), exported.inPayload(37)->bytes.begin() + 128), n);
  // Command 40 is refused with kWrongKeyType for this imported key.
  EXPECT_EQ(client.payloadCommand("getCredential", 40, {Claim::blob(71, id)}, kHidClaims).code, codes::kWrongKeyType);

  Bytes secret{1, 2, 3};
  // The ciphertext is made with OpenSSL's copy of the key, so success shows the imported private
  // half is the right one.
  EXPECT_EQ(client.decrypt(id, rsaEncrypt(testing::spki(rsa.get()), secret), "", 15).inPayload(54)->bytes, secret);
  // The families are separate stores.
  EXPECT_EQ(client.decrypt(id, Bytes(128, 1), "", 92).code, codes::kUnknownCredential);
  EXPECT_EQ(client.payloadCommand("deleteCertificate", 86, {Claim::blob(71, id), Claim::int32(140, 0)}).code,
            codes::kUnknownCredential);
  // Only the own family's delete (16 with kHidClaims) finds the id; the standard delete above does
  // not.
  EXPECT_EQ(client.payloadCommand("deleteCertificate", 16, {Claim::blob(71, id), Claim::int32(140, 0)}, kHidClaims).code, 0);
  EXPECT_TRUE(token.credentialIds(true).empty());
}

// On these two profiles every own-family command id is unknown, whatever claims it carries.
TEST(EmulatorCredentials, OwnFamilyCommandsAreUnknownOnUnsignedRequestTokens) {
  for (auto [product, firmware] : {std::pair<uint32_t, const char*>{49, "1.4.6"}, {33, "1.5.0"}}) {
    TokenEmulator token(makeProfile(product, firmware, 1));
    CommandClient client(token);
    ASSERT_EQ(client.challenge(), 0);
    for (int32_t id : {13, 15, 16, 17, 18, 26, 40}) {
      // Ids 17, 26 and 40 all fall through to "getCredential"; the names only label the messages.
      const char* name = id == 13 ? "importCredential" : id == 15 ? "decrypt" : id == 16 ? "deleteCertificate"
                       : id == 18 ? "getCredentialList" : "getCredential";
      EXPECT_EQ(client.payloadCommand(name, id, {Claim::blob(71, Bytes(16, 1))}, kHidClaims).code,
                codes::kUnknownCommand) << name << " " << id;
    }
  }
}

TEST(EmulatorCredentials, SetCredentialInfoRenamesAndDeleteRemoves) {
  TokenEmulator token(makeProfile(33, "1.4.6", 1));
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  Bytes id = token.createEcKey("P-384");
  // Sends the object id as 32 'A' characters of text; afterwards the stored object id equals those
  // bytes.
  Reply r = client.payloadCommand("setCredentialInfo", 96,
                                  {Claim::text(207, "renamed"), Claim::blob(71, id), Claim::text(220, std::string(32, 'A'))});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.inPayload(71)->bytes, id);
  EXPECT_EQ(token.credentialLabel(id), "renamed");
  EXPECT_EQ(token.credentialObjectId(id), Bytes(32, 'A'));
  EXPECT_EQ(client.keyDetails(id).inPayload(207)->asText(), "renamed");
  // An id of 16 zero bytes names no stored credential.
  EXPECT_EQ(client.payloadCommand("setCredentialInfo", 96, {Claim::blob(71, Bytes(16, 0))}).code,
            codes::kUnknownCredential);
  // An object id of 129 bytes is refused, while the 32-byte one above was accepted.
  EXPECT_EQ(client.payloadCommand("setCredentialInfo", 96, {Claim::blob(71, id), Claim::blob(220, Bytes(129, 1))}).code,
            codes::kBadRequest);

  // A wrong password blocks the delete. After the delete succeeds, the same id is unknown.
  EXPECT_EQ(client.payloadCommand("deleteCertificate", 86, withPasswordClaims(id, "wrong")).code, codes::kWrongPassword);
  EXPECT_EQ(client.payloadCommand("deleteCertificate", 86, withPasswordClaims(id, "12345678")).code, 0);
  EXPECT_TRUE(token.credentialIds().empty());
  EXPECT_EQ(client.payloadCommand("deleteCertificate", 86, withPasswordClaims(id, "12345678")).code,
            codes::kUnknownCredential);
}

// With maxCredentials at 2, the third generation is refused; storage counts keys of any label.
TEST(EmulatorCredentials, StoreHasALimit) {
  EmulatorOptions options;
  options.maxCredentials = 2;
  TokenEmulator token(makeProfile(49, "1.5.0", 1), options);
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  EXPECT_EQ(client.generateKeyPair("ES256", "a", 1, {}).code, 0);
  EXPECT_EQ(client.generateKeyPair("ES256", "b", 1, {}).code, 0);
  EXPECT_EQ(client.generateKeyPair("ES256", "c", 1, {}).code, codes::kStorageFull);
}

}  // namespace
}  // namespace velqor::emulator
