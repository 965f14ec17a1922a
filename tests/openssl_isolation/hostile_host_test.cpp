// The core's OpenSSL work keeps its results when the host makes an ENGINE that fails them the
// default for every RSA and EC key operation (as `openssl -engine pkcs11` does with a token's engine) and sets
// default properties that no provider satisfies. Inputs and reference results are made with
// OpenSSL's default context before the host turns hostile.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "crypto/CryptoECCKeys.h"
#include "crypto/CryptoRSA.h"
#include "crypto/CryptoUtils.h"
#include "platform/cng/AesGcm.h"
#include "platform/cng/EcKeyOperations.h"
#include "platform/cng/Hash.h"
#include "platform/cng/LibraryContext.h"
#include "platform/cng/Random.h"
#include "platform/crypt32/PfxImport.h"
#include "platform/crypt32/Utf16.h"
#include "tests/support/fixtures/CertificateFactory.h"
#include "tests/support/fixtures/PfxFactory.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace cng = platform::cng;

// --- The hostile host -------------------------------------------------------------------------

int refuseKeyContext(EVP_PKEY_CTX*) { return 0; }

// What the host made, each released once: the engine's structural reference (ENGINE_new) and its
// functional one (ENGINE_init) are the host's; the key methods are the host's only until the
// engine names them, after which the engine's last ENGINE_free frees them with itself.
ENGINE* hostileEngine = nullptr;
// Set only when ENGINE_init returned 1, so that leaveHostileHost calls ENGINE_finish just for a
// functional reference that really exists.
bool engineInitialised = false;
// Decides in leaveHostileHost who frees ecMethod and rsaMethod: while false (ENGINE_set_pkey_meths
// failed or never ran), the test frees them itself.
bool engineOwnsMethods = false;
EVP_PKEY_METHOD* ecMethod = nullptr;
EVP_PKEY_METHOD* rsaMethod = nullptr;
// The key types keyMethods lists; its list query returns 2, which must stay equal to this array's
// length.
const int kKeyTypes[] = {EVP_PKEY_EC, EVP_PKEY_RSA};

// OpenSSL calls this in two modes. With method null it asks for the list of key types and gets
// kKeyTypes and its count. Otherwise it asks for one type's method: EC or RSA get the refusing
// method and 1, and any other nid, such as EVP_PKEY_ED25519, gets null and 0, so those keys stay
// with OpenSSL's own code.
int keyMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
  if (method == nullptr) {
    *nids = kKeyTypes;
    return 2;
  }
  *method = nid == EVP_PKEY_EC ? ecMethod : nid == EVP_PKEY_RSA ? rsaMethod : nullptr;
  return *method != nullptr ? 1 : 0;
}

// Works from any partial state, because an ASSERT failing inside becomeHostileHost only returns
// from it: each release is guarded by what was actually made.
void leaveHostileHost() {
  EVP_set_default_properties(nullptr, "");
  if (hostileEngine != nullptr) {
    // The engine leaves OpenSSL's key method tables before its references are dropped, so no later
    // key context can still find it as the default.
    ENGINE_unregister_pkey_meths(hostileEngine);
    if (engineInitialised) ENGINE_finish(hostileEngine);
    ENGINE_free(hostileEngine);
  }
  if (!engineOwnsMethods) {
    EVP_PKEY_meth_free(ecMethod);
    EVP_PKEY_meth_free(rsaMethod);
  }
  // Resetting every handle and flag makes a second call do nothing.
  hostileEngine = nullptr;
  engineInitialised = engineOwnsMethods = false;
  ecMethod = rsaMethod = nullptr;
}

// The order matters: the methods exist before the engine names them, and the engine is initialised
// before ENGINE_set_default takes it. The property filter comes last.
void becomeHostileHost() {
  ecMethod = EVP_PKEY_meth_new(EVP_PKEY_EC, 0);
  rsaMethod = EVP_PKEY_meth_new(EVP_PKEY_RSA, 0);
  ASSERT_TRUE(ecMethod && rsaMethod);
  // An init callback that returns 0 makes every new key context of that type fail, as
  // TheHostIsReallyHostile checks with EVP_PKEY_CTX_new_id.
  EVP_PKEY_meth_set_init(ecMethod, refuseKeyContext);
  EVP_PKEY_meth_set_init(rsaMethod, refuseKeyContext);
  // Only the key methods: OpenSSL 3.0's default provider itself takes a default ENGINE's RSA and
  // EC_KEY methods, random source, digests and ciphers in every library context, so no caller can
  // step around those (the token engines pass keys that are not theirs on to OpenSSL's own).
  hostileEngine = ENGINE_new();
  ASSERT_NE(hostileEngine, nullptr);
  // Ownership of the two methods moves to the engine only when this returns 1, and the flag
  // records it.
  engineOwnsMethods = ENGINE_set_pkey_meths(hostileEngine, keyMethods) == 1;
  ASSERT_TRUE(engineOwnsMethods && ENGINE_set_id(hostileEngine, "hostile") &&
              ENGINE_set_name(hostileEngine, "hostile host"));
  engineInitialised = ENGINE_init(hostileEngine) == 1;
  ASSERT_TRUE(engineInitialised);
  // ENGINE_METHOD_ALL makes the engine the default for every kind of method it carries; it carries
  // only key methods.
  ASSERT_EQ(ENGINE_set_default(hostileEngine, ENGINE_METHOD_ALL), 1);
  // A null library context means the default one. From here on, a fetch there with no property
  // query of its own finds no provider, as the SHA256 fetch in TheHostIsReallyHostile shows.
  ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=nonexistent"), 1);
}

// --- Inputs and reference results, made before the host turns hostile --------------------------

struct References {
  tests::KeyPair rsaKey;
  Bytes rsaSpki;
  Bytes digest;  // SHA-256 of "message"
  Bytes rsaSignature;
  Bytes gcmKey, gcmNonce, gcmAad, gcmPlain, gcmCipher, gcmTag;
  tests::Certificate rsaCertificate;
  Bytes ecPfx;
  std::string ecPfxPassword;
};

// Owned from SetUpTestSuite to TearDownTestSuite and shared read-only by every test of the suite.
References* references = nullptr;

// The digest length OpenSSL reports is not compared; a SHA-256 digest fills the 32 bytes.
Bytes evpSha256(const std::string& text) {
  Bytes out(32);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr), 1);
  return out;
}

// Sizes the signature with a first EVP_PKEY_sign call on a null buffer, then signs. Any failed
// step leaves the result empty, which TheHostIsReallyHostile checks first.
Bytes evpRsaSign(EVP_PKEY* key, const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t length = 0;
  Bytes signature;
  if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
      EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size()) == 1) {
    signature.resize(length);
    if (EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()) != 1) signature.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return signature;
}

// AES-256-GCM with the 32-byte key and 12-byte nonce. The additional data goes in with a null
// output buffer before the plaintext, and the tag is read only after the final call.
void evpGcm(References& r) {
  // GCM keeps the plaintext's length, so 15 bytes of plaintext give 15 bytes of ciphertext.
  r.gcmCipher.resize(r.gcmPlain.size());
  r.gcmTag.resize(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, r.gcmKey.data(), r.gcmNonce.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, r.gcmAad.data(), static_cast<int>(r.gcmAad.size())), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, r.gcmCipher.data(), &n, r.gcmPlain.data(), static_cast<int>(r.gcmPlain.size())),
            1);
  // n still holds the 15 bytes the plaintext update wrote, so the final call writes behind them.
  // GCM adds nothing there.
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, r.gcmCipher.data() + n, &n), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, r.gcmTag.data()), 1);
  EVP_CIPHER_CTX_free(ctx);
}

class HostileHost : public ::testing::Test {
 protected:
  // Every reference is made before becomeHostileHost, because once it runs the default context no
  // longer signs, hashes through EVP_MD_fetch or makes EC and RSA key contexts.
  static void SetUpTestSuite() {
    references = new References;
    References& r = *references;
    r.rsaKey = tests::makeKey(tests::KeyKind::Rsa2048);
    r.rsaSpki = r.rsaKey.publicKeyDer();
    r.digest = evpSha256("message");
    r.rsaSignature = evpRsaSign(r.rsaKey.pkey(), r.digest);
    r.gcmKey = Bytes(32, 0x42);
    r.gcmNonce = Bytes(12, 0x24);
    r.gcmAad = {'h', 'e', 'a', 'd'};
    r.gcmPlain = {'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'r', 'e', 'q', 'u', 'e', 's', 't'};
    evpGcm(r);
    r.rsaCertificate = tests::makeCertificate(tests::KeyKind::Rsa2048);
    auto chain = tests::makeChain(tests::KeyKind::EcP256);
    tests::PfxOptions options;
    r.ecPfx = tests::makePfx(chain.leaf, {chain.intermediate, chain.root}, options);
    r.ecPfxPassword = options.password.text;
    becomeHostileHost();
  }
  // Releases the hostile setup first, so the process is back to OpenSSL's defaults before the
  // references go.
  static void TearDownTestSuite() {
    leaveHostileHost();
    delete references;
    references = nullptr;
  }
};

TEST_F(HostileHost, TheHostIsReallyHostile) {
  ASSERT_FALSE(references->rsaSignature.empty());
  // With no property query of its own, this fetch uses the default properties, which name no
  // provider.
  EXPECT_EQ(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), nullptr) << "default properties name no provider";
  // EVP_PKEY_CTX_new_id asks the default ENGINE first, and its init callback refuses the context.
  EVP_PKEY_CTX* engineContext = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EXPECT_EQ(engineContext, nullptr) << "the ENGINE takes EC key contexts and refuses them";
  EVP_PKEY_CTX_free(engineContext);
  EXPECT_EQ(EVP_MD_fetch(nullptr, "SHA256", nullptr), nullptr);
}

TEST_F(HostileHost, SessionKeyAgreementAgreesBothWays) {
  // Each side's keys are written into these buffers and their lengths come back in the counters
  // beside them.
  unsigned char publicA[128], privateA[160], publicB[128], privateB[160];
  uint32_t publicALength = 0, privateALength = 0, publicBLength = 0, privateBLength = 0;
  ASSERT_EQ(ecckeys::createNewKeyPair(publicA, &publicALength, privateA, &privateALength), ecckeys::kOk);
  ASSERT_EQ(ecckeys::createNewKeyPair(publicB, &publicBLength, privateB, &privateBLength), ecckeys::kOk);
  unsigned char secretAB[32], secretBA[32];
  uint32_t lengthAB = 0, lengthBA = 0;
  // Each side combines its own private key with the other's public key, so both derivations must
  // give the same 32 bytes.
  ASSERT_EQ(ecckeys::deriveSecretKey(secretAB, &lengthAB, publicB, static_cast<int32_t>(publicBLength), privateA,
                                     static_cast<int32_t>(privateALength), nullptr),
            ecckeys::kOk);
  ASSERT_EQ(ecckeys::deriveSecretKey(secretBA, &lengthBA, publicA, static_cast<int32_t>(publicALength), privateB,
                                     static_cast<int32_t>(privateBLength), nullptr),
            ecckeys::kOk);
  ASSERT_EQ(lengthAB, 32u);
  EXPECT_EQ(Bytes(secretAB, secretAB + 32), Bytes(secretBA, secretBA + 32));
}

TEST_F(HostileHost, RequestSignatureVerifies) {
  unsigned char publicKey[128], privateKey[160], signature[80];
  uint32_t publicLength = 0, privateLength = 0, signatureLength = 0;
  ASSERT_EQ(ecckeys::createNewKeyPair(publicKey, &publicLength, privateKey, &privateLength), ecckeys::kOk);
  const std::string data = "request claims";
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  ASSERT_EQ(ecckeys::eccSign(bytes, static_cast<uint32_t>(data.size()), signature, &signatureLength, privateKey,
                             static_cast<int32_t>(privateLength), nullptr),
            ecckeys::kOk);
  EXPECT_EQ(ecckeys::eccVerifySign(signature, static_cast<int32_t>(signatureLength), bytes,
                                   static_cast<uint32_t>(data.size()), publicKey, static_cast<int32_t>(publicLength)),
            ecckeys::kOk);
}

TEST_F(HostileHost, DigestsMacsAndGcmGiveTheReferenceBytes) {
  const References& r = *references;
  const std::string message = "message";
  EXPECT_EQ(cng::hash(cng::HashAlgorithm::Sha256, reinterpret_cast<const uint8_t*>(message.data()), message.size()),
            r.digest);
  // A fixed key and message whose expected HMAC-SHA256 is written out here rather than taken from
  // the references.
  const std::string jefe = "Jefe", text = "what do ya want for nothing?";
  EXPECT_EQ(tests::toHex(cng::hmac(cng::HashAlgorithm::Sha256, Bytes(jefe.begin(), jefe.end()),
                                   Bytes(text.begin(), text.end()))),
            "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843");
  Bytes cipher(r.gcmPlain.size()), tag(16), plain(r.gcmPlain.size());
  ASSERT_TRUE(cng::gcmEncrypt(r.gcmKey.data(), r.gcmKey.size(), r.gcmNonce.data(), r.gcmNonce.size(), r.gcmAad.data(),
                              r.gcmAad.size(), r.gcmPlain.data(), r.gcmPlain.size(), cipher.data(), cipher.size(),
                              tag.data()));
  EXPECT_EQ(cipher, r.gcmCipher);
  EXPECT_EQ(tag, r.gcmTag);
  ASSERT_TRUE(cng::gcmDecrypt(r.gcmKey.data(), r.gcmKey.size(), r.gcmNonce.data(), r.gcmNonce.size(), r.gcmAad.data(),
                              r.gcmAad.size(), cipher.data(), cipher.size(), tag.data(), plain.data(), plain.size()));
  EXPECT_EQ(plain, r.gcmPlain);
  // Random output can only be checked for its length.
  EXPECT_EQ(cng::randomBytes(32).size(), 32u);
}

TEST_F(HostileHost, RsaVerificationAndEncryption) {
  const References& r = *references;
  CryptoRSA rsa;
  EXPECT_EQ(rsa.rsaVerifySignHash(r.rsaSignature.data(), static_cast<uint32_t>(r.rsaSignature.size()),
                                  r.digest.data(), static_cast<uint32_t>(r.digest.size()), r.rsaSpki.data(),
                                  static_cast<uint32_t>(r.rsaSpki.size())),
            CryptoRSA::kOk);
  // Flipping one bit of byte 10 must make the same verification fail, so a check that always
  // passes is caught.
  Bytes tampered = r.rsaSignature;
  tampered[10] ^= 1;
  EXPECT_NE(rsa.rsaVerifySignHash(tampered.data(), static_cast<uint32_t>(tampered.size()), r.digest.data(),
                                  static_cast<uint32_t>(r.digest.size()), r.rsaSpki.data(),
                                  static_cast<uint32_t>(r.rsaSpki.size())),
            CryptoRSA::kOk);
  const Bytes certificate = r.rsaCertificate.der();
  // Both paddings encrypt for the certificate's 2048-bit RSA key, so each result must fill all 256
  // bytes.
  for (int32_t padding : {CryptoRSA::kPaddingPkcs1, CryptoRSA::kPaddingOaepSha1}) {
    Bytes out(256);
    uint32_t outLength = 0;
    EXPECT_EQ(rsa.rsaEncrypt(0, padding, r.digest.data(), static_cast<uint32_t>(r.digest.size()), out.data(),
                             &outLength, certificate.data(), static_cast<uint32_t>(certificate.size())),
              CryptoRSA::kOk)
        << padding;
    EXPECT_EQ(outLength, 256u);
  }
}

TEST_F(HostileHost, PfxKeyAndCertificateParsing) {
  const References& r = *references;
  std::u16string password = platform::crypt32::utf8ToUtf16(r.ecPfxPassword);
  auto store = platform::crypt32::pfxImportCertStore(r.ecPfx.data(), r.ecPfx.size(), password.c_str(), 0);
  ASSERT_TRUE(store);
  // The PFX was built from the leaf, the intermediate and the root, so all three must come back.
  ASSERT_EQ(store->certificates().size(), 3u);
  cng::KeyHandle key = store->certificates()[0]->keyProvInfo();
  ASSERT_TRUE(key);
  EXPECT_TRUE(cng::isOwnKey(key->evp()));
  Bytes signature = cng::signDigestEcdsa(*key, r.digest.data(), r.digest.size());
  // 64 bytes is a P-256 ECDSA signature as two 32-byte halves put side by side, not a DER
  // sequence.
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(cng::verifyDigestEcdsa(*key, r.digest.data(), r.digest.size(), signature.data(), signature.size()));

  CertificateDetails details;
  const Bytes der = r.rsaCertificate.der();
  // getCertificateDetails returns 0 on success. The public key it reports must be the certificate
  // key's RSA modulus.
  ASSERT_EQ(CryptoUtils().getCertificateDetails(der.data(), static_cast<uint32_t>(der.size()), details), 0);
  EXPECT_EQ(details.publicKey, r.rsaCertificate.key().rsaModulus());
}

}  // namespace
