// EC public keys read the same whichever form the core gives them in: a SubjectPublicKeyInfo (USB
// path) or the bare uncompressed point (card path).
#include <openssl/sha.h>

#include "pkcs11/EcPublicKey.h"
#include "pkcs11/TokenObjects.h"
#include "tests/pkcs11/ModuleFixture.h"

namespace {

using namespace pkcs11_test;

// Each entry pairs a curve with the key it is made from and the algorithm number handed to
// `p11::keyTypeInfo`.
struct Curve {
  const char* name;
  tests::KeyKind kind;
  uint32_t algorithm;
};
const Curve kCurves[] = {{"P-256", tests::KeyKind::EcP256, 5},
                         {"P-384", tests::KeyKind::EcP384, 6},
                         {"P-521", tests::KeyKind::EcP521, 7}};

// Rounds the curve's bit size up to whole bytes, so a bits value of 521 gives (521 + 7) / 8 = 66
// and a value of 256 gives 32.
p11::EcCurve curveOf(uint32_t algorithm) {
  const p11::KeyTypeInfo info = p11::keyTypeInfo(algorithm);
  return {info.ecParams, (info.bits + 7) / 8};
}

// OpenSSL writes the point uncompressed at the end of the SubjectPublicKeyInfo.
Bytes pointOf(const Bytes& keyInfo, size_t fieldBytes) { return Bytes(keyInfo.end() - (1 + 2 * fieldBytes), keyInfo.end()); }

TEST(EcPublicKey, BothFormsGiveTheSamePointAndKeyInfo) {
  for (const Curve& c : kCurves) {
    SCOPED_TRACE(c.name);
    const p11::EcCurve curve = curveOf(c.algorithm);
    const Bytes keyInfo = tests::makeKey(c.kind).publicKeyDer();
    // The last 1 + 2 × fieldBytes bytes are taken, so with 32 field bytes that is 65 bytes: the
    // 0x04 prefix, then X, then Y.
    const Bytes point = pointOf(keyInfo, curve.fieldBytes);
    ASSERT_EQ(point[0], 0x04);
    // The key info and the bare point are each fed in, and each must give back both forms
    // unchanged.
    for (const Bytes& given : {keyInfo, point}) {
      EXPECT_EQ(p11::ecUncompressedPoint(given, curve), point);
      EXPECT_EQ(p11::ecSubjectPublicKeyInfo(given, curve), keyInfo);
      const Bytes attribute = p11::ecPointAttribute(given, curve);
      // OCTET STRING, then the length (long form from 128 bytes on, for P-521), then the point.
      const Bytes header = point.size() < 0x80 ? Bytes{0x04, static_cast<unsigned char>(point.size())}
                                               : Bytes{0x04, 0x81, static_cast<unsigned char>(point.size())};
      // With these headers, a 65-byte point gets 04 41 and a 133-byte point gets 04 81 85.
      Bytes expected = header;
      expected.insert(expected.end(), point.begin(), point.end());
      EXPECT_EQ(attribute, expected);
    }
  }
}

// Each input below is malformed or belongs to another key, and each of the three readers must
// answer with an empty result rather than a partial one.
TEST(EcPublicKey, OtherBytesGiveNoPoint) {
  const p11::EcCurve p256 = curveOf(5);
  const Bytes keyInfo = tests::makeKey(tests::KeyKind::EcP256).publicKeyDer();
  const Bytes point = pointOf(keyInfo, 32);
  // This keeps the 0x02 prefix and X only, so it is 33 bytes instead of 65.
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02;
  Bytes trailing = keyInfo;
  trailing.push_back(0x00);
  Bytes longPoint = point;
  longPoint.push_back(0x00);
  struct Case {
    const char* name;
    Bytes given;
  } cases[] = {
      {"nothing", {}},
      {"an RSA key", tests::makeKey(tests::KeyKind::Rsa2048).publicKeyDer()},
      {"a key on another curve", tests::makeKey(tests::KeyKind::EcP384).publicKeyDer()},
      {"a compressed point", compressed},
      {"a point one byte long", longPoint},
      {"a key info with a byte behind it", trailing},
      {"a key info cut short", Bytes(keyInfo.begin(), keyInfo.end() - 1)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(p11::ecUncompressedPoint(c.given, p256).empty()) << c.name;
    EXPECT_TRUE(p11::ecPointAttribute(c.given, p256).empty()) << c.name;
    EXPECT_TRUE(p11::ecSubjectPublicKeyInfo(c.given, p256).empty()) << c.name;
  }
}

// Two P-256 key pairs on one token: one as a USB token's core gives it, one as the card path's.
class EcObjectsTest : public ModuleTest {
 protected:
  // The key info of both pairs is saved before the second pair's public key is replaced by its
  // bare point. That saved key info is what the module must rebuild for that pair.
  void addTokens() override {
    fake_core::Token& token = fake_core::addToken("ECFORMS1");
    fake_core::addKeyPair(token, tests::KeyKind::EcP256, 1, 3);
    fake_core::addKeyPair(token, tests::KeyKind::EcP256, 2, 3);
    for (const VelqorKeyPair& pair : token.keyPairs)
      keyInfos.emplace_back(pair.publicKey, pair.publicKey + pair.publicKeyLength);
    VelqorKeyPair& card = token.keyPairs[1];
    const Bytes point = pointOf(keyInfos[1], 32);
    // The whole buffer is zeroed first, so no bytes of the old key info remain after the 65 new
    // ones.
    std::fill(std::begin(card.publicKey), std::end(card.publicKey), 0);
    std::copy(point.begin(), point.end(), card.publicKey);
    card.publicKeyLength = static_cast<uint32_t>(point.size());
  }
  // EXPECT_EQ records a failure for zero or several matches. With no match, CK_INVALID_HANDLE is
  // returned; with several, the first is used.
  CK_OBJECT_HANDLE keyOf(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, unsigned char id) {
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, &id, 1}};
    std::vector<CK_OBJECT_HANDLE> found = find(session, {wanted[0], wanted[1]});
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? CK_INVALID_HANDLE : found[0];
  }
  // Filled by addTokens before the test body runs.
  std::vector<Bytes> keyInfos;  // by id - 1
};

TEST_F(EcObjectsTest, ObjectsReadTheSameOnBothPathsAndVerify) {
  CK_SESSION_HANDLE session = open();
  ASSERT_EQ(login(session), CKR_OK);
  const Bytes params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  for (unsigned char id : {1, 2}) {
    SCOPED_TRACE(id == 1 ? "key info from the core" : "bare point from the core");
    const Bytes keyInfo = keyInfos[id - 1];
    Bytes point(keyInfo.end() - 65, keyInfo.end());
    // The expected CKA_EC_POINT is the 65-byte point wrapped in an OCTET STRING with the
    // short-form header 04 41.
    Bytes ecPoint{0x04, 65};
    ecPoint.insert(ecPoint.end(), point.begin(), point.end());
    for (CK_OBJECT_CLASS objectClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
      // The module lists each pair under CKA_ID 0xA0 plus the pair's number, so pair 1 is searched
      // for as 0xA1.
      const CK_OBJECT_HANDLE key = keyOf(session, objectClass, static_cast<unsigned char>(0xA0 + id));
      EXPECT_EQ(attribute(session, key, CKA_EC_POINT), ecPoint);
      EXPECT_EQ(attribute(session, key, CKA_EC_PARAMS), params);
      // An EC key has no modulus, so CKA_MODULUS must read empty.
      EXPECT_TRUE(attribute(session, key, CKA_MODULUS).empty());
      EXPECT_EQ(attribute(session, key, CKA_KEY_TYPE), ulongBytes(CKK_EC));
    }
    const CK_OBJECT_HANDLE publicKey = keyOf(session, CKO_PUBLIC_KEY, static_cast<unsigned char>(0xA0 + id));
    // Pair 2 came from the core as a bare point, so this checks that the module rebuilt the same
    // SubjectPublicKeyInfo from it.
    EXPECT_EQ(attribute(session, publicKey, CKA_VALUE), keyInfo);

    // A signature of the token verifies under the public key object.
    Bytes hash(32);
    const Bytes data(100, id);
    // CKM_ECDSA takes an already-made hash, so the data is hashed here and only the 32-byte hash
    // goes to C_Sign and C_Verify.
    SHA256(data.data(), data.size(), hash.data());
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &ecdsa, keyOf(session, CKO_PRIVATE_KEY, static_cast<unsigned char>(0xA0 + id))),
              CKR_OK);
    // 64 bytes hold the P-256 signature as r followed by s, 32 bytes each.
    Bytes signature(64);
    CK_ULONG length = signature.size();
    ASSERT_EQ(C_Sign(session, hash.data(), hash.size(), signature.data(), &length), CKR_OK);
    ASSERT_EQ(C_VerifyInit(session, &ecdsa, publicKey), CKR_OK);
    EXPECT_EQ(C_Verify(session, hash.data(), hash.size(), signature.data(), length), CKR_OK);
  }
}

}  // namespace
