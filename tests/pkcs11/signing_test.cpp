// Signing on the (fake) token and verification on the host, in one part and in several.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "pkcs11/KeyEncoding.h"
#include "tests/pkcs11/ModuleFixture.h"
#include "tests/pkcs11/RsaPkcsCases.h"
#include "tests/support/Hex.h"

namespace {

using namespace pkcs11_test;

// Handles are found by key-pair number, matching addTokens: pair 1 is the RSA key and pair 2 the
// EC key.
CK_OBJECT_HANDLE rsaKey() { return privateKeyHandle(1); }
CK_OBJECT_HANDLE ecKey() { return privateKeyHandle(2); }
CK_OBJECT_HANDLE rsaPublicKey() { return publicKeyHandle(1); }
CK_OBJECT_HANDLE ecPublicKey() { return publicKeyHandle(2); }

// 1500 bytes, far longer than the 3- and 10-byte first parts that the multi-part tests split off.
const Bytes kData(1500, 0x5A);

Bytes sha256(const Bytes& data) {
  Bytes hash(32);
  SHA256(data.data(), data.size(), hash.data());
  return hash;
}

class SigningTest : public ModuleTest {
 protected:
  // One token with an RSA-2048 pair numbered 1 and a P-256 pair numbered 2.
  void addTokens() override {
    fake_core::Token& token = fake_core::addToken("SIGNER01");
    fake_core::addKeyPair(token, tests::KeyKind::Rsa2048, 1, 3);
    fake_core::addKeyPair(token, tests::KeyKind::EcP256, 2, 3);
  }
  // The base setup runs first so the module is ready. Every test then starts with a logged-in
  // read-write session.
  void SetUp() override {
    ModuleTest::SetUp();
    session = open();
    ASSERT_EQ(login(session), CKR_OK);
  }
  // on = 0 selects the fixture's own session; any real handle is nonzero.
  CK_RV signInit(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, CK_SESSION_HANDLE on = 0) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    return C_SignInit(on ? on : session, &mechanism, key);
  }
  CK_RV verifyInit(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    return C_VerifyInit(session, &mechanism, key);
  }
  // Uses the two-call pattern: a null buffer asks for the length, then the second call fills a
  // buffer of exactly that size. EXPECTs rather than ASSERTs let a failing case still reach its
  // later checks.
  Bytes sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes data) {
    EXPECT_EQ(signInit(type, key), CKR_OK);
    CK_ULONG length = 0;
    EXPECT_EQ(C_Sign(session, data.data(), data.size(), nullptr, &length), CKR_OK);
    Bytes signature(length);
    EXPECT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
    return signature;
  }
  CK_RV verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes data, Bytes signature) {
    EXPECT_EQ(verifyInit(type, key), CKR_OK);
    return C_Verify(session, data.data(), data.size(), signature.data(), signature.size());
  }
  CK_SESSION_HANDLE session = 0;
};

// Signature lengths are 256 bytes for RSA-2048 and 64 for P-256 ECDSA (r and s, 32 bytes each).
// CKM_RSA_PKCS takes a ready DigestInfo and CKM_ECDSA a ready hash, while the hashing mechanisms
// take the data itself.
TEST_F(SigningTest, EveryMechanismSignsAndVerifies) {
  struct Case {
    CK_MECHANISM_TYPE type;
    CK_OBJECT_HANDLE key;
    Bytes data;
    size_t length;
  } cases[] = {
      {CKM_SHA1_RSA_PKCS, rsaKey(), kData, 256},  {CKM_SHA256_RSA_PKCS, rsaKey(), kData, 256},
      {CKM_SHA384_RSA_PKCS, rsaKey(), kData, 256}, {CKM_SHA512_RSA_PKCS, rsaKey(), kData, 256},
      {CKM_RSA_PKCS, rsaKey(), digestInfo(kSha256Identifier, sha256(kData)), 256},
      {CKM_ECDSA, ecKey(), sha256(kData), 64},
      {CKM_ECDSA_SHA1, ecKey(), kData, 64},         {CKM_ECDSA_SHA256, ecKey(), kData, 64},
      {CKM_ECDSA_SHA384, ecKey(), kData, 64},
  };
  for (const Case& c : cases) {
    Bytes signature = sign(c.type, c.key, c.data);
    EXPECT_EQ(signature.size(), c.length) << c.type;
    const CK_OBJECT_HANDLE publicKey = c.key == rsaKey() ? rsaPublicKey() : ecPublicKey();
    EXPECT_EQ(verify(c.type, publicKey, c.data, signature), CKR_OK) << c.type;
    // Verification is also accepted through the private key's handle.
    EXPECT_EQ(verify(c.type, c.key, c.data, signature), CKR_OK) << c.type;
    // Flipping one bit of byte 5 must make the same verification fail.
    signature[5] ^= 1;
    EXPECT_EQ(verify(c.type, publicKey, c.data, signature), CKR_SIGNATURE_INVALID) << c.type;
  }
}

// The length query already has the token sign and keeps the result. The too-small buffer gets the
// needed 256 back without ending the operation. The full buffer then receives the kept result, so
// velqor_signHash runs only once across three C_Sign calls.
TEST_F(SigningTest, PendingResultAsksTheTokenOnce) {
  ASSERT_EQ(signInit(CKM_SHA256_RSA_PKCS, rsaKey()), CKR_OK);
  Bytes data = kData;
  CK_ULONG length = 0;
  ASSERT_EQ(C_Sign(session, data.data(), data.size(), nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 256u);
  Bytes small(10);
  length = small.size();
  EXPECT_EQ(C_Sign(session, data.data(), data.size(), small.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 256u);
  Bytes signature(256);
  ASSERT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
  EXPECT_EQ(fake_core::callsOf("velqor_signHash"), 1);
  // A successful C_Sign ends the operation.
  EXPECT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
}

// Raw RSA verification holds for the signed bytes alone: the DigestInfo the token signed.
TEST_F(SigningTest, RsaPkcsVerifiesExactlyTheSignedBytes) {
  const Bytes hash = sha256(kData);
  const Bytes signedInfo = digestInfo(kSha256Identifier, hash);
  Bytes signature = sign(CKM_RSA_PKCS, rsaKey(), signedInfo);
  Bytes trailing = signedInfo;
  trailing.push_back(0x00);
  struct Case {
    const char* name;
    Bytes data;
    CK_RV expected;
  } cases[] = {
      {"the signed DigestInfo", signedInfo, CKR_OK},
      {"the bare hash, which the token signs in this DigestInfo", hash, CKR_OK},
      {"another algorithm identifier", digestInfo(kSha512Identifier, hash), CKR_SIGNATURE_INVALID},
      {"a trailing byte", trailing, CKR_SIGNATURE_INVALID},
  };
  for (const Case& c : cases) EXPECT_EQ(verify(CKM_RSA_PKCS, rsaPublicKey(), c.data, signature), c.expected) << c.name;
  // The hashing mechanism still verifies the same signature over the data.
  EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, rsaPublicKey(), kData, signature), CKR_OK);
  // A signature cut by one byte opens to nothing.
  const Bytes cut(signature.begin(), signature.end() - 1);
  // A 255-byte signature does not open to any block, so even the right DigestInfo fails.
  EXPECT_EQ(verify(CKM_RSA_PKCS, rsaPublicKey(), signedInfo, cut), CKR_SIGNATURE_INVALID);
  Bytes again = kData;
  // The previous verify finished its operation, so a bare C_Verify has nothing to continue.
  EXPECT_EQ(C_Verify(session, again.data(), 1, signature.data(), signature.size()), CKR_OPERATION_NOT_INITIALIZED);
}

// CKM_RSA_PKCS signs exactly what it was given: a bare hash in the DigestInfo its length names, a
// whole DigestInfo as it is; anything the core library and the token would sign as other bytes is
// refused before the token is asked. What reaches the core library is the caller's input.
TEST_F(SigningTest, RsaPkcsSignsExactlyTheCallersBytesOrRefuses) {
  fake_core::Token* token = fake_core::findToken("SIGNER01");
  ASSERT_NE(token, nullptr);
  // The fake token's private key for pair 1 is used to open signatures; it holds the public half
  // too.
  EVP_PKEY* key = token->privateKeys.at(test_hex::toHex(fake_core::credentialIdOf(1))).pkey();
  std::vector<RsaPkcsCase> cases = rsaPkcsCases();
  for (RsaPkcsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int signsBefore = fake_core::callsOf("velqor_signHash");
    ASSERT_EQ(signInit(CKM_RSA_PKCS, rsaKey()), CKR_OK);
    CK_ULONG length = 0;
    // The length query alone must give each case's verdict.
    ASSERT_EQ(C_Sign(session, c.input.data(), c.input.size(), nullptr, &length), c.expected);
    if (c.expected != CKR_OK) {
      EXPECT_EQ(fake_core::callsOf("velqor_signHash"), signsBefore) << "nothing reached the token";
      // A refusal ends the operation like any other failure.
      EXPECT_EQ(C_Sign(session, c.input.data(), c.input.size(), nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
      // In parts the same input is refused the same way.
      ASSERT_EQ(signInit(CKM_RSA_PKCS, rsaKey()), CKR_OK);
      // Splitting after 3 bytes means neither part alone shows the whole input, so the refusal
      // must be judged on the joined bytes at C_SignFinal.
      ASSERT_EQ(C_SignUpdate(session, c.input.data(), 3), CKR_OK);
      ASSERT_EQ(C_SignUpdate(session, c.input.data() + 3, c.input.size() - 3), CKR_OK);
      EXPECT_EQ(C_SignFinal(session, nullptr, &length), c.expected);
      EXPECT_EQ(fake_core::callsOf("velqor_signHash"), signsBefore);
      continue;
    }
    Bytes signature(length);
    ASSERT_EQ(C_Sign(session, c.input.data(), c.input.size(), signature.data(), &length), CKR_OK);
    // The fake core records what it was handed; it must be the caller's input, not the DigestInfo
    // the module would build.
    EXPECT_EQ(fake_core::core().lastSignInput, c.input) << "the core library is given the caller's bytes";
    EXPECT_EQ(openedBlock(key, signature), signatureBlock(c.signedInfo, signature.size()));
    EXPECT_EQ(verify(CKM_RSA_PKCS, rsaPublicKey(), c.input, signature), CKR_OK);
    EXPECT_EQ(verify(CKM_RSA_PKCS, rsaKey(), c.input, signature), CKR_OK);
    // Flipping the last bit of the signed DigestInfo must break verification.
    Bytes other = c.signedInfo;
    other[other.size() - 1] ^= 1;
    EXPECT_EQ(verify(CKM_RSA_PKCS, rsaPublicKey(), other, signature), CKR_SIGNATURE_INVALID);
  }
}

TEST_F(SigningTest, MultiPartMatchesOnePart) {
  for (CK_MECHANISM_TYPE type : {CKM_SHA256_RSA_PKCS, CKM_ECDSA}) {
    const CK_OBJECT_HANDLE key = type == CKM_ECDSA ? ecKey() : rsaKey();
    // CKM_ECDSA signs its input as a hash, so it is fed SHA-256 of the data.
    Bytes data = type == CKM_ECDSA ? sha256(kData) : kData;
    ASSERT_EQ(signInit(type, key), CKR_OK);
    ASSERT_EQ(C_SignUpdate(session, data.data(), 10), CKR_OK);
    ASSERT_EQ(C_SignUpdate(session, data.data() + 10, data.size() - 10), CKR_OK);
    CK_ULONG length = 0;
    ASSERT_EQ(C_SignFinal(session, nullptr, &length), CKR_OK);
    Bytes signature(length);
    ASSERT_EQ(C_SignFinal(session, signature.data(), &length), CKR_OK);
    const CK_OBJECT_HANDLE publicKey = type == CKM_ECDSA ? ecPublicKey() : rsaPublicKey();
    // The multi-part signature must pass a one-part verify, and then a verify split at a different
    // point.
    EXPECT_EQ(verify(type, publicKey, data, signature), CKR_OK);
    ASSERT_EQ(verifyInit(type, publicKey), CKR_OK);
    ASSERT_EQ(C_VerifyUpdate(session, data.data(), 3), CKR_OK);
    ASSERT_EQ(C_VerifyUpdate(session, data.data() + 3, data.size() - 3), CKR_OK);
    EXPECT_EQ(C_VerifyFinal(session, signature.data(), signature.size()), CKR_OK);
  }
}

TEST_F(SigningTest, SignFinalWithoutUpdateFailsForHashingMechanisms) {
  ASSERT_EQ(signInit(CKM_SHA256_RSA_PKCS, rsaKey()), CKR_OK);
  CK_ULONG length = 0;
  // A hashing mechanism given no data fails at C_SignFinal, and the failure ends the operation.
  EXPECT_EQ(C_SignFinal(session, nullptr, &length), CKR_FUNCTION_FAILED);
  EXPECT_EQ(C_SignFinal(session, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SigningTest, InitRefusals) {
  CK_SESSION_HANDLE roPublic = 0;
  // Points at 4 bytes of kData as a mechanism parameter, which this mechanism does not take.
  CK_MECHANISM withParameter{CKM_SHA256_RSA_PKCS, const_cast<Bytes&>(kData).data(), 4};
  ASSERT_EQ(C_Logout(session), CKR_OK);
  roPublic = open(p11::kFirstSlotId, false);
  EXPECT_EQ(signInit(CKM_SHA256_RSA_PKCS, rsaKey(), roPublic), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_SignInit(session, &withParameter, rsaKey()), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(C_SignInit(session, nullptr, rsaKey()), CKR_ARGUMENTS_BAD);
  struct Case {
    CK_MECHANISM_TYPE type;
    CK_OBJECT_HANDLE key;
    CK_RV sign, verify;
  } cases[] = {
      {CKM_RSA_PKCS_PSS, rsaKey(), CKR_MECHANISM_INVALID, CKR_MECHANISM_INVALID},
      {CKM_ECDSA_SHA224, ecKey(), CKR_MECHANISM_INVALID, CKR_MECHANISM_INVALID},
      {CKM_SHA256_RSA_PKCS, rsaPublicKey(), CKR_OBJECT_HANDLE_INVALID, CKR_OK},
      {CKM_SHA256_RSA_PKCS, privateKeyHandle(9), CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID},
      {CKM_SHA256_RSA_PKCS, certificateHandle(0), CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID},
      {CKM_SHA256_RSA_PKCS, ecKey(), CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_TYPE_INCONSISTENT},
      {CKM_ECDSA, rsaKey(), CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_TYPE_INCONSISTENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signInit(c.type, c.key), c.sign) << c.type << " " << c.key;
    EXPECT_EQ(verifyInit(c.type, c.key), c.verify) << c.type << " " << c.key;
    // The verification that started is finished with a dummy call, so the next case's C_VerifyInit
    // does not meet an active operation. Its result is ignored.
    if (c.verify == CKR_OK) C_Verify(session, nullptr, 0, nullptr, 0);
    CK_BYTE byte = 0;
    // Clears any verify still open; the result is ignored because most cases have none.
    C_VerifyFinal(session, &byte, 1);
  }
}

TEST_F(SigningTest, ReadWritePublicSessionSignsWithAnEmptyPassword) {
  // After logout the session is read-write public. Signing may start, but the core is then handed
  // an empty password and the sign fails.
  ASSERT_EQ(C_Logout(session), CKR_OK);
  ASSERT_EQ(signInit(CKM_SHA256_RSA_PKCS, rsaKey()), CKR_OK);
  Bytes data = kData, signature(256);
  CK_ULONG length = signature.size();
  EXPECT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_FUNCTION_FAILED);
  EXPECT_EQ(fake_core::core().passwordsSeen.back(), "");
}

TEST_F(SigningTest, ActiveOperationsAndAbandonedHashStates) {
  ASSERT_EQ(signInit(CKM_SHA256_RSA_PKCS, rsaKey()), CKR_OK);
  // A second init on a session with an operation running is refused.
  EXPECT_EQ(signInit(CKM_SHA256_RSA_PKCS, rsaKey()), CKR_OPERATION_ACTIVE);
  Bytes data = kData;
  ASSERT_EQ(C_SignUpdate(session, data.data(), data.size()), CKR_OK);
  // The fake counts hash states the core has handed out and not yet released.
  EXPECT_EQ(fake_core::core().liveHashStates, 1);
  // A search replaces the operation and hands the hash state back.
  ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  EXPECT_EQ(fake_core::core().liveHashStates, 0);
  ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
  // Closing a session in the middle of a multi-part verification hands it back too.
  ASSERT_EQ(verifyInit(CKM_SHA256_RSA_PKCS, rsaPublicKey()), CKR_OK);
  ASSERT_EQ(C_VerifyUpdate(session, data.data(), data.size()), CKR_OK);
  EXPECT_EQ(fake_core::core().liveHashStates, 1);
  ASSERT_EQ(C_CloseSession(session), CKR_OK);
  EXPECT_EQ(fake_core::core().liveHashStates, 0);
}

TEST_F(SigningTest, FailuresEndTheOperation) {
  struct Case {
    std::string function;
    CK_RV expected;
  } cases[] = {{"velqor_signHash", CKR_FUNCTION_FAILED}, {"velqor_initHash", CKR_FUNCTION_FAILED},
               {"velqor_updateHash", CKR_FUNCTION_FAILED}, {"velqor_finalHash", CKR_FUNCTION_FAILED}};
  for (const Case& c : cases) {
    // Assigning replaces the whole map, so each case forces just one core function to fail, with
    // result 4.
    fake_core::core().failWith = {{c.function, 4}};
    ASSERT_EQ(signInit(CKM_SHA256_RSA_PKCS, rsaKey()), CKR_OK);
    Bytes data = kData;
    CK_ULONG length = 0;
    EXPECT_EQ(C_Sign(session, data.data(), data.size(), nullptr, &length), c.expected) << c.function;
    // Every forced failure must end the operation.
    EXPECT_EQ(C_Sign(session, data.data(), data.size(), nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
  }
  // Clears the forced failures so none is left in the shared fake core.
  fake_core::core().failWith.clear();
}

}  // namespace
