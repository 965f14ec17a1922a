// Every entry point against bad arguments: null pointers, handles that name nothing, too-small
// buffers, unknown mechanisms and template values of the wrong size get their CKR_ code, and
// nothing crashes (the sanitizers watch).
#include <functional>

#include "tests/pkcs11/ModuleFixture.h"

namespace {

using namespace pkcs11_test;

// A session handle that no session opened here has: it is close to the first handle, 0x60000001,
// but not equal to it, so every session-taking call must answer CKR_SESSION_HANDLE_INVALID for it.
constexpr CK_SESSION_HANDLE kNoSession = 0x6000FFFF;
// Bit 32 is set, so the value only matches the open session if a 64-bit handle is narrowed to 32
// bits; the tests expect it to be refused as a whole value.
constexpr CK_SESSION_HANDLE kWideSession = 0x160000001ull;  // names session 0x60000001 only when cut
// A slot ID that names no slot; the GetSlotInfo, GetTokenInfo, OpenSession and CloseAllSessions
// rows expect CKR_SLOT_ID_INVALID for it.
constexpr CK_SLOT_ID kNoSlot = 0x50000077;
// An object handle that names no object on the token, for the rows that expect
// CKR_OBJECT_HANDLE_INVALID.
constexpr CK_OBJECT_HANDLE kNoObject = 0x70000FFE;

// Gives the module one token with an RSA-2048 key pair and a certificate, so the signing,
// verifying, encrypting, decrypting and attribute rows below reach real objects; those rows get
// their handles from publicKeyHandle, privateKeyHandle and certificateHandle.
class RobustnessTest : public ModuleTest {
 protected:
  void addTokens() override {
    fake_core::Token& token = fake_core::addToken("ROBUST01");
    // The pair is RSA because the rows below use it with CKM_SHA256_RSA_PKCS and CKM_RSA_PKCS.
    fake_core::addKeyPair(token, tests::KeyKind::Rsa2048, 1, 3);
    // The certificate is read by the "GetAttributeValue too small" row, which asks for its
    // CKA_VALUE in a one-byte buffer.
    fake_core::addCertificate(token, 0);
  }
};

// One row of the table: a call made against the session, and the code it must return. The name is
// streamed into the failure message, so a failing row can be told apart from the rest.
struct Case {
  const char* name;
  // Takes the session handle so rows can use it as h; a few rows also capture s and the shared
  // locals by reference.
  std::function<CK_RV(CK_SESSION_HANDLE)> call;
  CK_RV expected;
};

// All rows run in order on one logged-in session, and many depend on what earlier rows left
// behind. A row that starts an operation, such as "Sign null data" calling C_SignInit, keeps it
// active for the rows after it. Moving, removing or inserting rows therefore changes what later
// rows see.
TEST_F(RobustnessTest, EveryEntryPointRefusesBadArguments) {
  CK_SESSION_HANDLE s = open();
  // Pins the first session's handle, since kWideSession is built so that its low 32 bits equal
  // exactly this value.
  ASSERT_EQ(s, 0x60000001u);
  // Logged in so the private-key rows (sign, decrypt) get past the login check and reach the
  // argument checks under test.
  ASSERT_EQ(login(s), CKR_OK);
  // Eight bytes serves as PIN, data, signature and output buffer. It is smaller than an RSA-2048
  // signature (256 bytes) and a SHA-256 digest (32 bytes), which is how the "too small" rows get
  // CKR_BUFFER_TOO_SMALL.
  CK_BYTE buffer[8] = {};
  // Shared output length. The "too small" rows set it to 8 first, because earlier calls may have
  // written a required length into it.
  CK_ULONG length = 0;
  CK_MECHANISM sha256Rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  // A mechanism the module does not offer; Sign, Verify, Encrypt, Digest and GenerateKeyPair rows
  // all expect CKR_MECHANISM_INVALID for it.
  CK_MECHANISM unknown{0x80001234, nullptr, 0};
  CK_ULONG ulongValue = 0;
  uint32_t narrow = 0;
  // A 4-byte value for an attribute whose value is a CK_ULONG. Where CK_ULONG is wider, the length
  // mismatches and CKR_ATTRIBUTE_VALUE_INVALID is expected rather than a read of the short value.
  CK_ATTRIBUTE narrowClass{CKA_CLASS, &narrow, sizeof narrow};
  // Claims a value length of CK_UNAVAILABLE_INFORMATION over an 8-byte buffer; the search must
  // refuse it rather than read that many bytes.
  CK_ATTRIBUTE wideLabel{CKA_LABEL, buffer, CK_UNAVAILABLE_INFORMATION};
  // A correctly sized CKA_CLASS whose value 0 is CKO_DATA. It serves as a well-formed template
  // entry where other arguments are the ones under test, and as the data class that C_CreateObject
  // does not support.
  CK_ATTRIBUTE classEntry{CKA_CLASS, &ulongValue, sizeof ulongValue};
  // One byte of CKA_VALUE, used both as a too-small output for the certificate and as a one-byte
  // certificate body. Rows reset ulValueLen to 1 before use, because a CKR_BUFFER_TOO_SMALL reply
  // may overwrite it.
  CK_ATTRIBUTE tinyValue{CKA_VALUE, buffer, 1};
  CK_MECHANISM rsaPkcs{CKM_RSA_PKCS, nullptr, 0};
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  CK_MECHANISM rsaGeneration{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // Operations stay active after argument errors and after CKR_BUFFER_TOO_SMALL, which is why the
  // "while signing/encrypting/digesting" rows get CKR_OPERATION_ACTIVE. The "search ends …" rows
  // check only that C_FindObjectsFinal returns CKR_OK, not the C_FindObjectsInit result. The "wide
  // handle" rows pass object handles with bit 32 set, as kWideSession does for sessions.
  // Zero-length data is refused for Sign, Decrypt and DigestUpdate but accepted by GenerateRandom.
  std::vector<Case> cases = {
      {"GetSlotList null count", [&](CK_SESSION_HANDLE) { return C_GetSlotList(CK_TRUE, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
      {"GetSlotInfo no slot", [&](CK_SESSION_HANDLE) { CK_SLOT_INFO i; return C_GetSlotInfo(kNoSlot, &i); }, CKR_SLOT_ID_INVALID},
      {"GetSlotInfo null", [&](CK_SESSION_HANDLE) { return C_GetSlotInfo(p11::kFirstSlotId, nullptr); }, CKR_ARGUMENTS_BAD},
      {"GetTokenInfo no slot", [&](CK_SESSION_HANDLE) { CK_TOKEN_INFO i; return C_GetTokenInfo(kNoSlot, &i); }, CKR_SLOT_ID_INVALID},
      {"GetMechanismList null", [&](CK_SESSION_HANDLE) { return C_GetMechanismList(0, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
      {"GetMechanismInfo null", [&](CK_SESSION_HANDLE) { return C_GetMechanismInfo(0, CKM_RSA_PKCS, nullptr); }, CKR_ARGUMENTS_BAD},
      {"GetMechanismInfo unknown", [&](CK_SESSION_HANDLE) { CK_MECHANISM_INFO i; return C_GetMechanismInfo(0, 0x80001234, &i); }, CKR_MECHANISM_INVALID},
      {"WaitForSlotEvent null", [&](CK_SESSION_HANDLE) { return C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
      {"OpenSession no slot", [&](CK_SESSION_HANDLE) { CK_SESSION_HANDLE h; return C_OpenSession(kNoSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h); }, CKR_SLOT_ID_INVALID},
      {"OpenSession null", [&](CK_SESSION_HANDLE) { return C_OpenSession(p11::kFirstSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
      {"CloseAllSessions no slot", [&](CK_SESSION_HANDLE) { return C_CloseAllSessions(kNoSlot); }, CKR_SLOT_ID_INVALID},
      {"GetSessionInfo null", [&](CK_SESSION_HANDLE h) { return C_GetSessionInfo(h, nullptr); }, CKR_ARGUMENTS_BAD},
      {"Login null pin", [&](CK_SESSION_HANDLE) { return C_Logout(s) == CKR_OK ? C_Login(s, CKU_USER, nullptr, 8) : CKR_GENERAL_ERROR; }, CKR_ARGUMENTS_BAD},
      {"Login again", [&](CK_SESSION_HANDLE) { return login(s); }, CKR_OK},
      {"SetPIN null old", [&](CK_SESSION_HANDLE h) { return C_SetPIN(h, nullptr, 8, buffer, 8); }, CKR_ARGUMENTS_BAD},
      {"SetPIN null new", [&](CK_SESSION_HANDLE h) { return C_SetPIN(h, buffer, 8, nullptr, 8); }, CKR_ARGUMENTS_BAD},
      {"GetAttributeValue null", [&](CK_SESSION_HANDLE h) { return C_GetAttributeValue(h, publicKeyHandle(1), nullptr, 1); }, CKR_ARGUMENTS_BAD},
      {"GetAttributeValue count 0", [&](CK_SESSION_HANDLE h) { return C_GetAttributeValue(h, publicKeyHandle(1), &classEntry, 0); }, CKR_ARGUMENTS_BAD},
      {"GetAttributeValue no object", [&](CK_SESSION_HANDLE h) { return C_GetAttributeValue(h, kNoObject, &classEntry, 1); }, CKR_OBJECT_HANDLE_INVALID},
      {"GetAttributeValue too small", [&](CK_SESSION_HANDLE h) { tinyValue.ulValueLen = 1; return C_GetAttributeValue(h, certificateHandle(0), &tinyValue, 1); }, CKR_BUFFER_TOO_SMALL},
      {"SetAttributeValue null", [&](CK_SESSION_HANDLE h) { return C_SetAttributeValue(h, privateKeyHandle(1), nullptr, 1); }, CKR_ARGUMENTS_BAD},
      {"SetAttributeValue no object", [&](CK_SESSION_HANDLE h) { return C_SetAttributeValue(h, kNoObject, &classEntry, 1); }, CKR_OBJECT_HANDLE_INVALID},
      {"GetObjectSize null", [&](CK_SESSION_HANDLE h) { return C_GetObjectSize(h, privateKeyHandle(1), nullptr); }, CKR_ARGUMENTS_BAD},
      {"GetObjectSize no object", [&](CK_SESSION_HANDLE h) { return C_GetObjectSize(h, kNoObject, &length); }, CKR_OBJECT_HANDLE_INVALID},
      {"DestroyObject no object", [&](CK_SESSION_HANDLE h) { return C_DestroyObject(h, kNoObject); }, CKR_OBJECT_HANDLE_INVALID},
      {"FindObjectsInit null", [&](CK_SESSION_HANDLE h) { return C_FindObjectsInit(h, nullptr, 2); }, CKR_ARGUMENTS_BAD},
      {"FindObjectsInit narrow class", [&](CK_SESSION_HANDLE h) { return C_FindObjectsInit(h, &narrowClass, 1); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"FindObjectsInit unavailable length", [&](CK_SESSION_HANDLE h) { return C_FindObjectsInit(h, &wideLabel, 1); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"FindObjects not started", [&](CK_SESSION_HANDLE h) { CK_OBJECT_HANDLE o; return C_FindObjects(h, &o, 1, &length); }, CKR_OPERATION_NOT_INITIALIZED},
      {"FindObjects null count", [&](CK_SESSION_HANDLE h) { C_FindObjectsInit(h, nullptr, 0); CK_OBJECT_HANDLE o; return C_FindObjects(h, &o, 1, nullptr); }, CKR_ARGUMENTS_BAD},
      {"FindObjects null handles", [&](CK_SESSION_HANDLE h) { return C_FindObjects(h, nullptr, 1, &length); }, CKR_ARGUMENTS_BAD},
      {"FindObjectsFinal", [&](CK_SESSION_HANDLE h) { return C_FindObjectsFinal(h); }, CKR_OK},
      {"SignInit null mechanism", [&](CK_SESSION_HANDLE h) { return C_SignInit(h, nullptr, privateKeyHandle(1)); }, CKR_ARGUMENTS_BAD},
      {"SignInit unknown mechanism", [&](CK_SESSION_HANDLE h) { return C_SignInit(h, &unknown, privateKeyHandle(1)); }, CKR_MECHANISM_INVALID},
      {"SignInit no object", [&](CK_SESSION_HANDLE h) { return C_SignInit(h, &sha256Rsa, kNoObject); }, CKR_OBJECT_HANDLE_INVALID},
      {"SignInit wide handle", [&](CK_SESSION_HANDLE h) { return C_SignInit(h, &sha256Rsa, 0x170000001ull); }, CKR_OBJECT_HANDLE_INVALID},
      {"Sign not started", [&](CK_SESSION_HANDLE h) { return C_Sign(h, buffer, 8, buffer, &length); }, CKR_OPERATION_NOT_INITIALIZED},
      {"SignUpdate not started", [&](CK_SESSION_HANDLE h) { return C_SignUpdate(h, buffer, 8); }, CKR_OPERATION_NOT_INITIALIZED},
      {"SignFinal not started", [&](CK_SESSION_HANDLE h) { return C_SignFinal(h, buffer, &length); }, CKR_OPERATION_NOT_INITIALIZED},
      {"Sign null data", [&](CK_SESSION_HANDLE h) { C_SignInit(h, &sha256Rsa, privateKeyHandle(1)); return C_Sign(h, nullptr, 8, buffer, &length); }, CKR_ARGUMENTS_BAD},
      {"Sign zero length", [&](CK_SESSION_HANDLE h) { return C_Sign(h, buffer, 0, buffer, &length); }, CKR_ARGUMENTS_BAD},
      {"Sign null length", [&](CK_SESSION_HANDLE h) { return C_Sign(h, buffer, 8, buffer, nullptr); }, CKR_ARGUMENTS_BAD},
      {"SignUpdate null", [&](CK_SESSION_HANDLE h) { return C_SignUpdate(h, nullptr, 8); }, CKR_ARGUMENTS_BAD},
      {"SignFinal null length", [&](CK_SESSION_HANDLE h) { return C_SignFinal(h, buffer, nullptr); }, CKR_ARGUMENTS_BAD},
      {"Sign too small", [&](CK_SESSION_HANDLE h) { length = 8; return C_Sign(h, buffer, 8, buffer, &length); }, CKR_BUFFER_TOO_SMALL},
      {"SignInit while signing", [&](CK_SESSION_HANDLE h) { return C_SignInit(h, &sha256Rsa, privateKeyHandle(1)); }, CKR_OPERATION_ACTIVE},
      {"VerifyInit while signing", [&](CK_SESSION_HANDLE h) { return C_VerifyInit(h, &sha256Rsa, publicKeyHandle(1)); }, CKR_OPERATION_ACTIVE},
      {"search ends signing", [&](CK_SESSION_HANDLE h) { C_FindObjectsInit(h, nullptr, 0); return C_FindObjectsFinal(h); }, CKR_OK},
      {"VerifyInit null mechanism", [&](CK_SESSION_HANDLE h) { return C_VerifyInit(h, nullptr, publicKeyHandle(1)); }, CKR_ARGUMENTS_BAD},
      {"VerifyInit unknown mechanism", [&](CK_SESSION_HANDLE h) { return C_VerifyInit(h, &unknown, publicKeyHandle(1)); }, CKR_MECHANISM_INVALID},
      {"VerifyInit no object", [&](CK_SESSION_HANDLE h) { return C_VerifyInit(h, &sha256Rsa, kNoObject); }, CKR_OBJECT_HANDLE_INVALID},
      {"Verify not started", [&](CK_SESSION_HANDLE h) { return C_Verify(h, buffer, 8, buffer, 8); }, CKR_OPERATION_NOT_INITIALIZED},
      {"VerifyUpdate not started", [&](CK_SESSION_HANDLE h) { return C_VerifyUpdate(h, buffer, 8); }, CKR_OPERATION_NOT_INITIALIZED},
      {"VerifyFinal not started", [&](CK_SESSION_HANDLE h) { return C_VerifyFinal(h, buffer, 8); }, CKR_OPERATION_NOT_INITIALIZED},
      {"Verify null signature", [&](CK_SESSION_HANDLE h) { C_VerifyInit(h, &sha256Rsa, publicKeyHandle(1)); return C_Verify(h, buffer, 8, nullptr, 8); }, CKR_ARGUMENTS_BAD},
      {"VerifyUpdate null", [&](CK_SESSION_HANDLE h) { return C_VerifyUpdate(h, nullptr, 8); }, CKR_ARGUMENTS_BAD},
      {"VerifyFinal null", [&](CK_SESSION_HANDLE h) { return C_VerifyFinal(h, nullptr, 8); }, CKR_ARGUMENTS_BAD},
      {"Verify short signature", [&](CK_SESSION_HANDLE h) { return C_Verify(h, buffer, 8, buffer, 8); }, CKR_SIGNATURE_INVALID},
      {"CreateObject null template", [&](CK_SESSION_HANDLE h) { CK_OBJECT_HANDLE o; return C_CreateObject(h, nullptr, 1, &o); }, CKR_ARGUMENTS_BAD},
      {"CreateObject count 0", [&](CK_SESSION_HANDLE h) { CK_OBJECT_HANDLE o; return C_CreateObject(h, &classEntry, 0, &o); }, CKR_ARGUMENTS_BAD},
      {"CreateObject null handle", [&](CK_SESSION_HANDLE h) { return C_CreateObject(h, &tinyValue, 1, nullptr); }, CKR_ARGUMENTS_BAD},
      {"CreateObject narrow class", [&](CK_SESSION_HANDLE h) { CK_OBJECT_HANDLE o; return C_CreateObject(h, &narrowClass, 1, &o); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"CreateObject data class", [&](CK_SESSION_HANDLE h) { CK_OBJECT_HANDLE o; return C_CreateObject(h, &classEntry, 1, &o); }, CKR_FUNCTION_NOT_SUPPORTED},
      {"CreateObject bad certificate", [&](CK_SESSION_HANDLE h) { CK_OBJECT_HANDLE o; tinyValue.ulValueLen = 1; return C_CreateObject(h, &tinyValue, 1, &o); }, CKR_DATA_INVALID},
      {"EncryptInit null mechanism", [&](CK_SESSION_HANDLE h) { return C_EncryptInit(h, nullptr, publicKeyHandle(1)); }, CKR_ARGUMENTS_BAD},
      {"EncryptInit unknown mechanism", [&](CK_SESSION_HANDLE h) { return C_EncryptInit(h, &unknown, publicKeyHandle(1)); }, CKR_MECHANISM_INVALID},
      {"EncryptInit no object", [&](CK_SESSION_HANDLE h) { return C_EncryptInit(h, &rsaPkcs, kNoObject); }, CKR_OBJECT_HANDLE_INVALID},
      {"EncryptInit wide handle", [&](CK_SESSION_HANDLE h) { return C_EncryptInit(h, &rsaPkcs, 0x170001001ull); }, CKR_OBJECT_HANDLE_INVALID},
      {"Encrypt not started", [&](CK_SESSION_HANDLE h) { return C_Encrypt(h, buffer, 8, buffer, &length); }, CKR_OPERATION_NOT_INITIALIZED},
      {"Encrypt null data", [&](CK_SESSION_HANDLE h) { C_EncryptInit(h, &rsaPkcs, publicKeyHandle(1)); return C_Encrypt(h, nullptr, 8, buffer, &length); }, CKR_ARGUMENTS_BAD},
      {"Encrypt null length", [&](CK_SESSION_HANDLE h) { return C_Encrypt(h, buffer, 8, buffer, nullptr); }, CKR_ARGUMENTS_BAD},
      {"Encrypt too small", [&](CK_SESSION_HANDLE h) { length = 8; return C_Encrypt(h, buffer, 8, buffer, &length); }, CKR_BUFFER_TOO_SMALL},
      {"DecryptInit while encrypting", [&](CK_SESSION_HANDLE h) { return C_DecryptInit(h, &rsaPkcs, privateKeyHandle(1)); }, CKR_OPERATION_ACTIVE},
      {"search ends encryption", [&](CK_SESSION_HANDLE h) { C_FindObjectsInit(h, nullptr, 0); return C_FindObjectsFinal(h); }, CKR_OK},
      {"DecryptInit null mechanism", [&](CK_SESSION_HANDLE h) { return C_DecryptInit(h, nullptr, privateKeyHandle(1)); }, CKR_ARGUMENTS_BAD},
      {"DecryptInit public key", [&](CK_SESSION_HANDLE h) { return C_DecryptInit(h, &rsaPkcs, publicKeyHandle(1)); }, CKR_OBJECT_HANDLE_INVALID},
      {"Decrypt not started", [&](CK_SESSION_HANDLE h) { return C_Decrypt(h, buffer, 8, buffer, &length); }, CKR_OPERATION_NOT_INITIALIZED},
      {"Decrypt zero length", [&](CK_SESSION_HANDLE h) { C_DecryptInit(h, &rsaPkcs, privateKeyHandle(1)); return C_Decrypt(h, buffer, 0, buffer, &length); }, CKR_ARGUMENTS_BAD},
      {"Decrypt null length", [&](CK_SESSION_HANDLE h) { return C_Decrypt(h, buffer, 8, buffer, nullptr); }, CKR_ARGUMENTS_BAD},
      {"Decrypt refused by the token", [&](CK_SESSION_HANDLE h) { return C_Decrypt(h, buffer, 8, buffer, &length); }, CKR_FUNCTION_FAILED},
      {"search ends decryption", [&](CK_SESSION_HANDLE h) { C_FindObjectsInit(h, nullptr, 0); return C_FindObjectsFinal(h); }, CKR_OK},
      {"DigestInit null mechanism", [&](CK_SESSION_HANDLE h) { return C_DigestInit(h, nullptr); }, CKR_ARGUMENTS_BAD},
      {"DigestInit unknown mechanism", [&](CK_SESSION_HANDLE h) { return C_DigestInit(h, &unknown); }, CKR_MECHANISM_INVALID},
      {"Digest not started", [&](CK_SESSION_HANDLE h) { return C_Digest(h, buffer, 8, buffer, &length); }, CKR_OPERATION_NOT_INITIALIZED},
      {"DigestUpdate not started", [&](CK_SESSION_HANDLE h) { return C_DigestUpdate(h, buffer, 8); }, CKR_OPERATION_NOT_INITIALIZED},
      {"DigestFinal not started", [&](CK_SESSION_HANDLE h) { return C_DigestFinal(h, buffer, &length); }, CKR_OPERATION_NOT_INITIALIZED},
      {"Digest null data", [&](CK_SESSION_HANDLE h) { C_DigestInit(h, &sha256); return C_Digest(h, nullptr, 8, buffer, &length); }, CKR_ARGUMENTS_BAD},
      {"Digest null length", [&](CK_SESSION_HANDLE h) { return C_Digest(h, buffer, 8, buffer, nullptr); }, CKR_ARGUMENTS_BAD},
      {"DigestUpdate zero length", [&](CK_SESSION_HANDLE h) { return C_DigestUpdate(h, buffer, 0); }, CKR_ARGUMENTS_BAD},
      {"DigestFinal null length", [&](CK_SESSION_HANDLE h) { return C_DigestFinal(h, buffer, nullptr); }, CKR_ARGUMENTS_BAD},
      {"DigestFinal too small", [&](CK_SESSION_HANDLE h) { length = 8; return C_DigestFinal(h, buffer, &length); }, CKR_BUFFER_TOO_SMALL},
      {"SignInit while digesting", [&](CK_SESSION_HANDLE h) { return C_SignInit(h, &sha256Rsa, privateKeyHandle(1)); }, CKR_OPERATION_ACTIVE},
      {"DigestFinal after too small", [&](CK_SESSION_HANDLE h) { length = sizeof buffer * 8; CK_BYTE digest[64]; return C_DigestFinal(h, digest, &length); }, CKR_OK},
      {"GenerateKeyPair null mechanism", [&](CK_SESSION_HANDLE h) { CK_OBJECT_HANDLE a, b; return C_GenerateKeyPair(h, nullptr, &classEntry, 1, &classEntry, 1, &a, &b); }, CKR_ARGUMENTS_BAD},
      {"GenerateKeyPair null template", [&](CK_SESSION_HANDLE h) { CK_OBJECT_HANDLE a, b; return C_GenerateKeyPair(h, &rsaGeneration, nullptr, 1, &classEntry, 1, &a, &b); }, CKR_ARGUMENTS_BAD},
      {"GenerateKeyPair null handle", [&](CK_SESSION_HANDLE h) { CK_OBJECT_HANDLE a; return C_GenerateKeyPair(h, &rsaGeneration, &classEntry, 1, &classEntry, 1, &a, nullptr); }, CKR_ARGUMENTS_BAD},
      {"GenerateKeyPair unknown mechanism", [&](CK_SESSION_HANDLE h) { CK_OBJECT_HANDLE a, b; return C_GenerateKeyPair(h, &unknown, &classEntry, 1, &classEntry, 1, &a, &b); }, CKR_MECHANISM_INVALID},
      {"GenerateKeyPair narrow bits", [&](CK_SESSION_HANDLE h) { CK_OBJECT_HANDLE a, b; CK_ATTRIBUTE bits{CKA_MODULUS_BITS, &narrow, sizeof narrow}; return C_GenerateKeyPair(h, &rsaGeneration, &bits, 1, &classEntry, 1, &a, &b); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"GenerateRandom null", [&](CK_SESSION_HANDLE h) { return C_GenerateRandom(h, nullptr, 8); }, CKR_ARGUMENTS_BAD},
      {"GenerateRandom nothing", [&](CK_SESSION_HANDLE h) { return C_GenerateRandom(h, buffer, 0); }, CKR_OK},
  };
  // EXPECT rather than ASSERT, so every row runs and reports; but once one row fails, rows that
  // rely on the state it should have left may fail as well.
  for (const Case& c : cases) EXPECT_EQ(c.call(s), c.expected) << c.name;
}

// Every entry point that takes a session answers CKR_SESSION_HANDLE_INVALID for a handle that
// names none (also one that matches an open session only in its low 32 bits) before it looks at
// its other arguments.
TEST_F(RobustnessTest, UnknownSessionsComeFirst) {
  // A real session must exist so that kWideSession's low 32 bits match an open handle.
  open();
  // Handle 0 is CK_INVALID_HANDLE and must be refused the same way as the other two.
  for (CK_SESSION_HANDLE h : {kNoSession, kWideSession, CK_SESSION_HANDLE(0)}) {
    // Every other argument below is null or zero, so a call that checked those before the session
    // would answer CKR_ARGUMENTS_BAD and fail the expectation. That is how this loop proves the
    // session check comes first.
    CK_ULONG length = 0;
    // Closing a handle that names nothing must leave the real session open for the rest of the
    // loop.
    EXPECT_EQ(C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetSessionInfo(h, nullptr), CKR_SESSION_HANDLE_INVALID);
    // With a valid session, a null PIN would be CKR_ARGUMENTS_BAD, as the first test's "Login null
    // pin" row shows.
    EXPECT_EQ(C_Login(h, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Logout(h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_SetPIN(h, nullptr, 0, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetAttributeValue(h, 0, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_SetAttributeValue(h, 0, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetObjectSize(h, 0, nullptr), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_DestroyObject(h, 0), CKR_SESSION_HANDLE_INVALID);
    // A null template with count 1 is the same input the first test's "FindObjectsInit null" row
    // rejects with CKR_ARGUMENTS_BAD.
    EXPECT_EQ(C_FindObjectsInit(h, nullptr, 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_FindObjects(h, nullptr, 1, nullptr), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_SignInit(h, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    // Only C_Sign gets a real length pointer here; the session must still be refused before any
    // signing state is looked up.
    EXPECT_EQ(C_Sign(h, nullptr, 0, nullptr, &length), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_SignUpdate(h, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_SignFinal(h, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_VerifyInit(h, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Verify(h, nullptr, 0, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_VerifyUpdate(h, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_VerifyFinal(h, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_CreateObject(h, nullptr, 0, nullptr), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_EncryptInit(h, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Encrypt(h, nullptr, 0, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_DecryptInit(h, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Decrypt(h, nullptr, 0, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_DigestInit(h, nullptr), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Digest(h, nullptr, 0, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_DigestUpdate(h, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_DigestFinal(h, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
    // Every pointer is null, so any argument check ahead of the session lookup would change the
    // answer.
    EXPECT_EQ(C_GenerateKeyPair(h, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
    // With a valid session this exact call succeeds ("GenerateRandom nothing"), so it tests that
    // the session check runs even when nothing would be generated.
    EXPECT_EQ(C_GenerateRandom(h, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  }
}

// Before C_Initialize (and after C_Finalize) every entry point but the function list answers
// CKR_CRYPTOKI_NOT_INITIALIZED.
TEST_F(RobustnessTest, UninitialisedEntryPoints) {
  // The handle is opened while the module is initialised, so after C_Finalize it is a handle that
  // was real. The calls below must still report the missing initialisation rather than an invalid
  // session.
  CK_SESSION_HANDLE s = open();
  // C_Finalize takes a reserved argument that must be null.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  CK_ULONG length = 0;
  // Left uninitialised on purpose: only its address is passed.
  CK_SLOT_ID slot;
  const CK_RV expected = CKR_CRYPTOKI_NOT_INITIALIZED;
  // Passes a null output, so the initialisation check must come before argument checks for
  // CKR_CRYPTOKI_NOT_INITIALIZED to come back.
  EXPECT_EQ(C_GetInfo(nullptr), expected);
  EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &length), expected);
  EXPECT_EQ(C_GetSlotInfo(p11::kFirstSlotId, nullptr), expected);
  EXPECT_EQ(C_GetTokenInfo(p11::kFirstSlotId, nullptr), expected);
  EXPECT_EQ(C_GetMechanismList(0, nullptr, &length), expected);
  EXPECT_EQ(C_GetMechanismInfo(0, 0, nullptr), expected);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), expected);
  // A valid slot and flags with a real output pointer: only the missing initialisation can cause
  // the failure.
  EXPECT_EQ(C_OpenSession(p11::kFirstSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &s), expected);
  EXPECT_EQ(C_CloseSession(s), expected);
  EXPECT_EQ(C_CloseAllSessions(p11::kFirstSlotId), expected);
  EXPECT_EQ(C_Login(s, CKU_USER, nullptr, 0), expected);
  // Only the Init entry points of each operation are covered here, along with the session and
  // login calls.
  EXPECT_EQ(C_FindObjectsInit(s, nullptr, 0), expected);
  EXPECT_EQ(C_SignInit(s, nullptr, 0), expected);
  EXPECT_EQ(C_VerifyInit(s, nullptr, 0), expected);
  EXPECT_EQ(C_CreateObject(s, nullptr, 0, nullptr), expected);
  EXPECT_EQ(C_EncryptInit(s, nullptr, 0), expected);
  EXPECT_EQ(C_DecryptInit(s, nullptr, 0), expected);
  EXPECT_EQ(C_DigestInit(s, nullptr), expected);
  EXPECT_EQ(C_GenerateKeyPair(s, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), expected);
  EXPECT_EQ(C_GenerateRandom(s, nullptr, 0), expected);
  // Re-initialises the module so it is left initialised, as it was when the test began; the CKR_OK
  // assertion also shows that initialising again after C_Finalize succeeds.
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
}

}  // namespace
