// Encryption on the host, decryption on the (fake) token, digests and random numbers: the pending
// result rule (one core call serves the size query and the fetch), and the operation codes 9 and 10.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "tests/pkcs11/ModuleFixture.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace pkcs11_test;

// The ids addTokens gives: 1 is RSA-2048, 2 is P-256, 3 is RSA-3072, all on the first token.
CK_OBJECT_HANDLE rsaKey() { return privateKeyHandle(1); }
CK_OBJECT_HANDLE ecKey() { return privateKeyHandle(2); }
CK_OBJECT_HANDLE rsa3072Key() { return privateKeyHandle(3); }
CK_OBJECT_HANDLE rsaPublicKey() { return publicKeyHandle(1); }

// Each test starts with one token holding three key pairs, a read/write session open on it, and
// the user logged in with the fake's default PIN.
class CipherTest : public ModuleTest {
 protected:
  void addTokens() override {
    fake_core::Token& token = fake_core::addToken("CIPHER01");
    fake_core::addKeyPair(token, tests::KeyKind::Rsa2048, 1, 3);
    fake_core::addKeyPair(token, tests::KeyKind::EcP256, 2, 3);
    fake_core::addKeyPair(token, tests::KeyKind::Rsa3072, 3, 2);
  }
  void SetUp() override {
    ModuleTest::SetUp();
    session = open();
    ASSERT_EQ(login(session), CKR_OK);
  }
  // Starts an operation through the given C_*Init entry, with a mechanism that has no parameter;
  // CKM_RSA_PKCS unless another is named.
  CK_RV init(CK_RV (*entry)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE), CK_OBJECT_HANDLE key,
             CK_MECHANISM_TYPE type = CKM_RSA_PKCS) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    return entry(session, &mechanism, key);
  }
  // A size query, then a fetch into a buffer of that size, trimmed to the length the fetch
  // reports. Under the pending-result rule the core computes only once, on the query.
  Bytes encrypt(CK_OBJECT_HANDLE key, Bytes data) {
    EXPECT_EQ(init(C_EncryptInit, key), CKR_OK);
    CK_ULONG length = 0;
    EXPECT_EQ(C_Encrypt(session, data.data(), data.size(), nullptr, &length), CKR_OK);
    Bytes out(length);
    EXPECT_EQ(C_Encrypt(session, data.data(), data.size(), out.data(), &length), CKR_OK);
    out.resize(length);
    return out;
  }
  // Decrypts in the same two calls, on the token, so each use adds one velqor_decrypt call.
  Bytes decrypt(CK_OBJECT_HANDLE key, Bytes cipher) {
    EXPECT_EQ(init(C_DecryptInit, key), CKR_OK);
    CK_ULONG length = 0;
    EXPECT_EQ(C_Decrypt(session, cipher.data(), cipher.size(), nullptr, &length), CKR_OK);
    Bytes out(length);
    EXPECT_EQ(C_Decrypt(session, cipher.data(), cipher.size(), out.data(), &length), CKR_OK);
    out.resize(length);
    return out;
  }
  // The fake keeps private keys by the hex of the 16-byte credential id, so the key pair added
  // with that id is found first. An unknown id gives an empty KeyPair.
  tests::KeyPair privateKeyOf(uint32_t id) {
    fake_core::Token& token = *fake_core::findToken("CIPHER01");
    for (const VelqorKeyPair& pair : token.keyPairs)
      if (pair.id == id) return token.privateKeys.at(test_hex::toHex(Bytes(pair.credentialId, pair.credentialId + 16)));
    return {};
  }
  CK_SESSION_HANDLE session = 0;
};

TEST_F(CipherTest, EncryptionIsComputedOnceAndDecryptsOnTheToken) {
  const Bytes message = {'s', 'e', 'c', 'r', 'e', 't'};
  CK_ULONG length = 0;
  ASSERT_EQ(init(C_EncryptInit, rsaPublicKey()), CKR_OK);
  ASSERT_EQ(C_Encrypt(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(), nullptr, &length), CKR_OK);
  // 256 bytes is the width of an RSA-2048 modulus (2048 / 8).
  EXPECT_EQ(length, 256u);
  Bytes small(10);
  CK_ULONG smallLength = small.size();
  // A buffer that is too small reports the needed size and leaves the result pending, so the next
  // call still receives it.
  EXPECT_EQ(C_Encrypt(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(), small.data(), &smallLength),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(smallLength, 256u);
  Bytes cipher(length);
  ASSERT_EQ(C_Encrypt(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(), cipher.data(), &length),
            CKR_OK);
  EXPECT_EQ(fake_core::callsOf("velqor_encrypt"), 1) << "the stored result is handed out, not a second ciphertext";
  EXPECT_EQ(fake_core::core().lastEncryptionType, ENCRYPTION_RSA_2048);
  // The result was handed out: the operation has ended.
  EXPECT_EQ(C_Encrypt(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(), cipher.data(), &length),
            CKR_OPERATION_NOT_INITIALIZED);

  // The private-key handle of the same pair undoes on the token what the public key did on the
  // host.
  EXPECT_EQ(decrypt(rsaKey(), cipher), message);
  EXPECT_EQ(fake_core::callsOf("velqor_decrypt"), 1);

  // The host's own RSA agrees with what the module made.
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(privateKeyOf(1).pkey(), nullptr);
  Bytes plain(256);
  size_t plainLength = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt_init(context), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_decrypt(context, plain.data(), &plainLength, cipher.data(), cipher.size()), 1);
  EVP_PKEY_CTX_free(context);
  plain.resize(plainLength);
  EXPECT_EQ(plain, message);

  // The key size chooses the encryption type.
  encrypt(rsa3072Key(), message);
  EXPECT_EQ(fake_core::core().lastEncryptionType, ENCRYPTION_RSA_3072);
}

// Each case runs on the same session; none of the expected codes starts an operation, so no case
// meets CKR_OPERATION_ACTIVE from the one before it.
TEST_F(CipherTest, InitialisationRefusals) {
  struct Case {
    const char* name;
    CK_RV (*entry)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    CK_OBJECT_HANDLE key;
    CK_MECHANISM_TYPE mechanism;
    CK_RV expected;
  };
  // privateKeyHandle(9) names no key that was added, and certificateHandle(1) names no
  // certificate, since addTokens adds none.
  const Case cases[] = {
      {"encrypt OAEP", C_EncryptInit, rsaPublicKey(), CKM_RSA_PKCS_OAEP, CKR_MECHANISM_INVALID},
      {"encrypt EC key", C_EncryptInit, ecKey(), CKM_RSA_PKCS, CKR_KEY_TYPE_INCONSISTENT},
      {"encrypt certificate handle", C_EncryptInit, certificateHandle(1), CKM_RSA_PKCS, CKR_OBJECT_HANDLE_INVALID},
      {"encrypt no key", C_EncryptInit, privateKeyHandle(9), CKM_RSA_PKCS, CKR_OBJECT_HANDLE_INVALID},
      {"decrypt public handle", C_DecryptInit, rsaPublicKey(), CKM_RSA_PKCS, CKR_OBJECT_HANDLE_INVALID},
      {"decrypt EC key", C_DecryptInit, ecKey(), CKM_RSA_PKCS, CKR_KEY_TYPE_INCONSISTENT},
      {"decrypt SHA-256 RSA", C_DecryptInit, rsaKey(), CKM_SHA256_RSA_PKCS, CKR_MECHANISM_INVALID},
  };
  for (const Case& c : cases) EXPECT_EQ(init(c.entry, c.key, c.mechanism), c.expected) << c.name;
  CK_BYTE parameter = 0;
  CK_MECHANISM withParameter{CKM_RSA_PKCS, &parameter, 1};
  // CKM_RSA_PKCS takes no parameter, so a one-byte parameter is refused; a null mechanism is a bad
  // argument.
  EXPECT_EQ(C_EncryptInit(session, &withParameter, rsaKey()), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(C_EncryptInit(session, nullptr, rsaKey()), CKR_ARGUMENTS_BAD);
  // A read-only public session may encrypt, but neither decrypt nor digest.
  ASSERT_EQ(C_Logout(session), CKR_OK);
  CK_SESSION_HANDLE readOnly = open(p11::kFirstSlotId, false);
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  EXPECT_EQ(C_EncryptInit(readOnly, &rsa, rsaPublicKey()), CKR_OK);
  CK_SESSION_HANDLE other = open(p11::kFirstSlotId, false);
  EXPECT_EQ(C_DecryptInit(other, &rsa, rsaKey()), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_DigestInit(other, &sha), CKR_SESSION_HANDLE_INVALID);
  // After the logout this session is still read/write, only public.
  EXPECT_EQ(C_DigestInit(session, &sha), CKR_OK) << "a read/write public session digests";
}

// With decryptFailuresLeft at 1, the first velqor_decrypt answers code 9. The size query then
// gives CKR_FUNCTION_FAILED but keeps the operation, so the second query calls the core again and
// stores the result, and the fetch hands it out: two core calls in all.
TEST_F(CipherTest, FailedDecryptionKeepsTheOperation) {
  Bytes cipher = encrypt(rsaPublicKey(), {1, 2, 3});
  fake_core::core().decryptFailuresLeft = 1;
  ASSERT_EQ(init(C_DecryptInit, rsaKey()), CKR_OK);
  CK_ULONG length = 0;
  EXPECT_EQ(C_Decrypt(session, cipher.data(), cipher.size(), nullptr, &length), CKR_FUNCTION_FAILED);
  EXPECT_EQ(C_Decrypt(session, cipher.data(), cipher.size(), nullptr, &length), CKR_OK);
  Bytes plain(length);
  ASSERT_EQ(C_Decrypt(session, cipher.data(), cipher.size(), plain.data(), &length), CKR_OK);
  EXPECT_EQ(plain, (Bytes{1, 2, 3}));
  EXPECT_EQ(fake_core::callsOf("velqor_decrypt"), 2);
}

TEST_F(CipherTest, DigestsAndTheirPendingResults) {
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* md;
  };
  // Each case is checked against OpenSSL's digest of "abc" under the matching algorithm.
  const Case cases[] = {{CKM_SHA_1, EVP_sha1()}, {CKM_SHA256, EVP_sha256()}, {CKM_SHA384, EVP_sha384()},
                        {CKM_SHA512, EVP_sha512()}};
  Bytes abc = {'a', 'b', 'c'};
  for (const Case& c : cases) {
    Bytes expected(EVP_MD_size(c.md));
    unsigned int expectedLength = 0;
    EVP_Digest(abc.data(), abc.size(), expected.data(), &expectedLength, c.md, nullptr);
    CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
    // One part: the size query computes, the fetch hands out the stored digest.
    const int finals = fake_core::callsOf("velqor_finalHash");
    ASSERT_EQ(C_DigestInit(session, &mechanism), CKR_OK);
    CK_ULONG length = 0;
    ASSERT_EQ(C_Digest(session, abc.data(), abc.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, expected.size());
    Bytes digest(length);
    ASSERT_EQ(C_Digest(session, abc.data(), abc.size(), digest.data(), &length), CKR_OK);
    EXPECT_EQ(digest, expected);
    EXPECT_EQ(fake_core::callsOf("velqor_finalHash"), finals + 1);
    // Handing out the digest ended the operation.
    EXPECT_EQ(C_Digest(session, abc.data(), abc.size(), digest.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    // Several parts: the hash of the concatenation.
    ASSERT_EQ(C_DigestInit(session, &mechanism), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(session, abc.data(), 1), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(session, abc.data() + 1, 2), CKR_OK);
    ASSERT_EQ(C_DigestFinal(session, nullptr, &length), CKR_OK);
    // 4 is below every digest size here (SHA-1's 20 is the smallest), so the call fails with
    // CKR_BUFFER_TOO_SMALL, sets length to the needed size and keeps the result pending. The next
    // call therefore succeeds without a further velqor_finalHash.
    length = 4;
    EXPECT_EQ(C_DigestFinal(session, digest.data(), &length), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(C_DigestFinal(session, digest.data(), &length), CKR_OK);
    EXPECT_EQ(digest, expected);
    EXPECT_EQ(fake_core::callsOf("velqor_finalHash"), finals + 2);
  }
  // MD5 is not offered.
  CK_MECHANISM md5{CKM_MD5, nullptr, 0};
  EXPECT_EQ(C_DigestInit(session, &md5), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_DigestInit(session, nullptr), CKR_ARGUMENTS_BAD);
  // A digest started over another replaces it and hands its state back (the fixture counts).
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(C_DigestInit(session, &sha), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(session, abc.data(), 3), CKR_OK);
  ASSERT_EQ(C_DigestInit(session, &sha), CKR_OK);
  // One: the replaced digest's state went back, and the new digest's stays live until TearDown's
  // C_Finalize hands it back.
  EXPECT_EQ(fake_core::core().liveHashStates, 1);
}

TEST_F(CipherTest, DigestsHashThroughTheCoreInOrderWithoutLeavingTheGate) {
  using Calls = std::vector<std::string>;
  const std::string init = "velqor_initHash", update = "velqor_updateHash", final = "velqor_finalHash";
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  Bytes data = {'a', 'b', 'c'};
  Bytes digest(32);
  CK_ULONG length = 0;
  // Snapshot taken so the checks below can show that hashing never reached a token.
  const int tokenCalls = fake_core::core().tokenCalls;
  tests::LogCapture log;
  // One part: the size query hashes, the fetch hands out what it stored.
  ASSERT_EQ(C_DigestInit(session, &sha), CKR_OK);
  // DigestInit already asks the core for a hash state.
  EXPECT_EQ(fake_core::core().hashCalls, (Calls{init}));
  ASSERT_EQ(C_Digest(session, data.data(), data.size(), nullptr, &length), CKR_OK);
  ASSERT_EQ(C_Digest(session, data.data(), data.size(), digest.data(), &length), CKR_OK);
  EXPECT_EQ(fake_core::core().hashCalls, (Calls{init, update, final}));
  EXPECT_TRUE(log.contains("C_Digest Success")) << log.text();
  // Several parts.
  fake_core::core().hashCalls.clear();
  ASSERT_EQ(C_DigestInit(session, &sha), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(session, data.data(), 1), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(session, data.data() + 1, 2), CKR_OK);
  length = digest.size();
  ASSERT_EQ(C_DigestFinal(session, digest.data(), &length), CKR_OK);
  EXPECT_EQ(fake_core::core().hashCalls, (Calls{init, update, update, final}));
  EXPECT_TRUE(log.contains("C_DigestFinal Success")) << log.text();
  // A host hash: no token call, and the module's gate is kept across the core's hash calls.
  EXPECT_EQ(fake_core::core().hashCallsOutsideGate, 0);
  EXPECT_EQ(fake_core::core().tokenCalls, tokenCalls);
}

// Each case makes one core hash function answer 7 at one step of a SHA-256 digest, and checks the
// result code and the log line for that step.
TEST_F(CipherTest, DigestFailuresOfTheCoreGiveFunctionFailedAndTheirLines) {
  enum class Step { Init, OnePart, Update, Final };
  struct Case {
    const char* failing;
    Step step;
    const char* line;
  };
  const Case cases[] = {
      {"velqor_initHash", Step::Init, "Init hash in diges init failed : 7"},
      {"velqor_updateHash", Step::OnePart, "Update hash data in diget failed : 7"},
      {"velqor_finalHash", Step::OnePart, "Final hash data in diget failed : 7"},
      {"velqor_updateHash", Step::Update, "Update hash data in digest update failed : 7"},
      {"velqor_finalHash", Step::Final, "Final hash data in diget failed : 7"},
  };
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  Bytes data = {'a', 'b', 'c'};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " " + c.line);
    tests::LogCapture log;
    Bytes digest(32);
    CK_ULONG length = digest.size();
    // For a later step the digest is started before the failure is forced, so only the chosen call
    // fails.
    if (c.step != Step::Init) {
      ASSERT_EQ(C_DigestInit(session, &sha), CKR_OK);
    }
    fake_core::core().failWith[c.failing] = 7;
    CK_RV rv = CKR_OK;
    switch (c.step) {
      case Step::Init: rv = C_DigestInit(session, &sha); break;
      case Step::OnePart: rv = C_Digest(session, data.data(), data.size(), digest.data(), &length); break;
      case Step::Update: rv = C_DigestUpdate(session, data.data(), data.size()); break;
      case Step::Final: rv = C_DigestFinal(session, digest.data(), &length); break;
    }
    // Cleared right after the failing call, so the calls that follow reach a working core.
    fake_core::core().failWith.clear();
    EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    EXPECT_FALSE(log.contains("C_Digest Success")) << log.text();
    // A failed start leaves no digest; any later failure leaves the digest the operation.
    const CK_RV next = C_DigestUpdate(session, data.data(), data.size());
    if (c.step == Step::Init) {
      EXPECT_EQ(next, CKR_OPERATION_NOT_INITIALIZED);
    } else {
      EXPECT_NE(next, CKR_OPERATION_NOT_INITIALIZED);
      // The digest is restarted and finished so the next case begins with no operation; a
      // DigestInit over a live digest replaces it, as the test above shows.
      ASSERT_EQ(C_DigestInit(session, &sha), CKR_OK);
      length = digest.size();
      ASSERT_EQ(C_DigestFinal(session, digest.data(), &length), CKR_OK);
    }
  }
}

// A cipher init accepted over a running digest drops the digest and leaves a state in which every
// operation reports not initialised and every new init reports active. Only a search's init and
// final clear it.
TEST_F(CipherTest, CipherAfterDigestLeavesCodesOnlyASearchEnds) {
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  Bytes data = {1, 2, 3};
  for (auto entry : {C_EncryptInit, C_DecryptInit}) {
    ASSERT_EQ(C_DigestInit(session, &sha), CKR_OK);
    ASSERT_EQ(init(entry, rsaKey()), CKR_OK);
    CK_ULONG length = 0;
    EXPECT_EQ(C_Encrypt(session, data.data(), data.size(), nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_Decrypt(session, data.data(), data.size(), nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_Digest(session, data.data(), data.size(), nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_DigestInit(session, &sha), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(init(C_EncryptInit, rsaKey()), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(init(C_SignInit, rsaKey()), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(fake_core::core().liveHashStates, 0) << "the digest's state went back";
    ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(init(C_EncryptInit, rsaKey()), CKR_OK);
    // This search also ends the encryption just started, so the next round's DigestInit is
    // accepted.
    ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
  }
}

TEST_F(CipherTest, RandomBytesComeFromTheHost) {
  Bytes random(32, 0);
  const int tokenCalls = fake_core::core().tokenCalls;
  // Logged out: random numbers need no login.
  ASSERT_EQ(C_Logout(session), CKR_OK);
  ASSERT_EQ(C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
  // 32 zero bytes from a random source would come once in 2^256 tries, so any change shows the
  // buffer was written.
  EXPECT_NE(random, Bytes(32, 0));
  EXPECT_TRUE(fake_core::core().lastRandomFromHost);
  EXPECT_EQ(fake_core::core().tokenCalls, tokenCalls);
  const Bytes before = random;
  // A zero-length request succeeds and leaves the buffer as it was.
  EXPECT_EQ(C_GenerateRandom(session, random.data(), 0), CKR_OK);
  EXPECT_EQ(random, before) << "an empty request writes nothing";
  EXPECT_EQ(C_GenerateRandom(session, nullptr, 4), CKR_ARGUMENTS_BAD);
}

}  // namespace
