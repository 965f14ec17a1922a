/*
 * Tests CryptoRSA's encryption, public key import and PKCS #1 v1.5 verification against OpenSSL,
 * which decrypts what CryptoRSA encrypts and signs what it verifies. The fixture makes one
 * 2048-bit certificate for the whole suite and offers its public key as certificate, SPKI and
 * PKCS#1, in DER, PEM and base64 where each applies. Helpers wrap the raw pointer-and-length
 * calls; encrypt checks that the output length is left alone on failure. Encryption failures are
 * expected as 14 and verification failures as 17, with no OpenSSL errors left queued and
 * verification failures written to the log.
 */
#include "crypto/CryptoRSA.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using tests::Bytes;

Bytes asBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string base64(const Bytes& der) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating zero, so 10
  // bytes need 4 * 4 + 1 = 17 chars; the returned length, 16 here, drops the terminator.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), der.data(), int(der.size()));
  out.resize(size_t(length));
  return out;
}

std::string pem(const std::string& label, const Bytes& der) {
  std::string body = base64(der);
  std::string text = "-----BEGIN " + label + "-----\n";
  // The body is broken into lines of 64 characters between BEGIN and END lines carrying the given
  // label.
  for (size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
  return text + "-----END " + label + "-----\n";
}

Bytes pkcs1PublicKey(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // For an RSA key i2d_PublicKey writes the PKCS #1 RSAPublicKey form into a buffer it allocates,
  // which must be released with OPENSSL_free.
  int length = i2d_PublicKey(key, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

struct KeyForm {
  const char* name;
  Bytes input;
};

// One RSA key pair and its public half in every form the class accepts.
class RsaFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One certificate serves every test of the suite and lives until TearDownTestSuite, so the
    // 2048-bit key is generated once.
    certificate_ = new tests::Certificate(tests::makeCertificate(tests::KeyKind::Rsa2048, "RSA Test"));
  }
  static void TearDownTestSuite() {
    delete certificate_;
    certificate_ = nullptr;
  }

  static EVP_PKEY* privateKey() { return certificate_->key().pkey(); }

  // Eight forms of the same public key; tests looping over them expect the same result for each.
  static std::vector<KeyForm> keyForms() {
    Bytes spki = certificate_->key().publicKeyDer();
    Bytes pkcs1 = pkcs1PublicKey(privateKey());
    return {
        {"certificate DER", certificate_->der()},
        {"certificate PEM", asBytes(certificate_->pem())},
        {"certificate base64", asBytes(certificate_->base64(0))},
        {"SPKI DER", spki},
        {"SPKI PEM", asBytes(pem("PUBLIC KEY", spki))},
        {"SPKI base64", asBytes(base64(spki))},
        {"PKCS#1 DER", pkcs1},
        {"PKCS#1 PEM", asBytes(pem("RSA PUBLIC KEY", pkcs1))},
    };
  }

  // Uses OpenSSL with the fixture's private key unless another is passed; on failure it returns a
  // marker text instead of throwing, so the comparison shows a readable mismatch.
  static Bytes decrypt(const Bytes& cipher, int padding, EVP_PKEY* key = privateKey()) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, padding), 1);
    // OAEP is set up with SHA-1 for both the label hash and MGF1, the form the OAEP tests expect
    // CryptoRSA to produce.
    if (padding == RSA_PKCS1_OAEP_PADDING) {
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()), 1);
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()), 1);
    }
    // RSA plaintext is never longer than the ciphertext, so a buffer of the ciphertext's size
    // suffices.
    Bytes plain(cipher.size());
    size_t length = plain.size();
    bool ok = EVP_PKEY_decrypt(ctx, plain.data(), &length, cipher.data(), cipher.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return asBytes("<decryption failed>");
    plain.resize(length);
    return plain;
  }

  // PKCS #1 v1.5 signature over a digest, made by OpenSSL.
  static Bytes signDigest(const EVP_MD* md, const Bytes& digest, EVP_PKEY* key = privateKey()) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    // Setting the signature digest makes OpenSSL wrap the digest in a DigestInfo for that
    // algorithm before padding.
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, md), 1);
    // 512 bytes holds a signature from up to a 4096-bit key, the largest used here.
    Bytes signature(512);
    size_t length = signature.size();
    EXPECT_EQ(EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    signature.resize(length);
    return signature;
  }

  static Bytes digestOf(const EVP_MD* md, const Bytes& data) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr), 1);
    digest.resize(length);
    return digest;
  }

  int encrypt(int padding, const Bytes& plain, const Bytes& key, Bytes& cipher) {
    cipher.assign(512 + plain.size(), 0);
    // A sentinel: on failure the class must leave the output length untouched, which the check
    // below relies on.
    uint32_t length = 0xDEAD;
    int result = rsa.rsaEncrypt(8, padding, plain.data(), uint32_t(plain.size()), cipher.data(), &length,
                                key.data(), uint32_t(key.size()));
    if (result == 0) {
      // On success the vector is cut to the length CryptoRSA reported.
      cipher.resize(length);
    } else {
      EXPECT_EQ(length, 0xDEADu) << "output length written on failure";
      cipher.clear();
    }
    return result;
  }

  int verifyHash(const Bytes& signature, const Bytes& hash, const Bytes& key) {
    return rsa.rsaVerifySignHash(signature.data(), uint32_t(signature.size()), hash.data(), uint32_t(hash.size()),
                                 key.data(), uint32_t(key.size()));
  }

  int verifyData(const Bytes& signature, const Bytes& data, const Bytes& key) {
    return rsa.rsaVerifySign(signature.data(), uint32_t(signature.size()), data.data(), uint32_t(data.size()),
                             key.data(), uint32_t(key.size()));
  }

  CryptoRSA rsa;
  static tests::Certificate* certificate_;
};

// Static member definition, set and cleared by the suite set-up and tear-down.
tests::Certificate* RsaFixture::certificate_ = nullptr;

TEST_F(RsaFixture, EncryptsWithEachPaddingInEveryKeyFormAndOpenSslDecrypts) {
  const Bytes message = asBytes("session key material 0123456789");
  for (const KeyForm& form : keyForms()) {
    Bytes cipher;
    ASSERT_EQ(encrypt(CryptoRSA::kPaddingPkcs1, message, form.input, cipher), 0) << form.name;
    // A 2048-bit modulus gives 256-byte ciphertexts for both paddings.
    EXPECT_EQ(cipher.size(), 256u) << form.name;
    EXPECT_EQ(decrypt(cipher, RSA_PKCS1_PADDING), message) << form.name;

    ASSERT_EQ(encrypt(CryptoRSA::kPaddingOaepSha1, message, form.input, cipher), 0) << form.name;
    EXPECT_EQ(cipher.size(), 256u) << form.name;
    EXPECT_EQ(decrypt(cipher, RSA_PKCS1_OAEP_PADDING), message) << form.name;
  }
}

TEST_F(RsaFixture, RawEncryptionTakesTheInputAsABigEndianNumber) {
  Bytes key = certificate_->der();
  Bytes full(256, 0x11);
  // A leading zero keeps the number below the 2048-bit modulus, whose top bit is set, so raw RSA
  // can encrypt it.
  full[0] = 0x00;  // below the modulus
  Bytes cipher;
  ASSERT_EQ(encrypt(CryptoRSA::kPaddingNone, full, key, cipher), 0);
  EXPECT_EQ(cipher.size(), 256u);
  EXPECT_EQ(decrypt(cipher, RSA_NO_PADDING), full);

  Bytes shortInput = asBytes("short");
  ASSERT_EQ(encrypt(CryptoRSA::kPaddingNone, shortInput, key, cipher), 0);
  // Raw decryption returns the full 256-byte block, so the 5-byte input comes back behind 251 zero
  // bytes.
  Bytes padded(256 - shortInput.size(), 0);
  padded.insert(padded.end(), shortInput.begin(), shortInput.end());
  EXPECT_EQ(decrypt(cipher, RSA_NO_PADDING), padded);

  // All 0xFF bytes is 2^2048 - 1, not below the modulus, and 257 bytes is longer than it; both
  // must fail with 14.
  EXPECT_EQ(encrypt(CryptoRSA::kPaddingNone, Bytes(256, 0xFF), key, cipher), 14) << "not below the modulus";
  EXPECT_EQ(encrypt(CryptoRSA::kPaddingNone, Bytes(257, 0x01), key, cipher), 14) << "longer than the modulus";
}

TEST_F(RsaFixture, OtherKeySizes) {
  const Bytes message = asBytes("k");
  for (tests::KeyKind kind : {tests::KeyKind::Rsa1024, tests::KeyKind::Rsa3072, tests::KeyKind::Rsa4096}) {
    tests::Certificate certificate = tests::makeCertificate(kind);
    // bits() / 8 gives 128, 384 and 512 bytes for the three key sizes.
    const size_t modulusLength = size_t(certificate.key().bits() / 8);
    Bytes cipher;
    ASSERT_EQ(encrypt(CryptoRSA::kPaddingOaepSha1, message, certificate.der(), cipher), 0) << modulusLength;
    EXPECT_EQ(cipher.size(), modulusLength);
    EXPECT_EQ(decrypt(cipher, RSA_PKCS1_OAEP_PADDING, certificate.key().pkey()), message);
    Bytes hash = digestOf(EVP_sha384(), message);
    Bytes signature = signDigest(EVP_sha384(), hash, certificate.key().pkey());
    // Each size is also checked for verification over a 48-byte SHA-384 digest.
    EXPECT_EQ(verifyHash(signature, hash, certificate.der()), 0) << modulusLength;
  }
}

TEST_F(RsaFixture, UnknownPaddingIsRefused) {
  Bytes key = certificate_->der();
  Bytes cipher;
  // Padding values the tests expect to be rejected, including negative and large ones; each must
  // give 14.
  for (int padding : {2, 3, 5, 8, -1, 1000}) {
    EXPECT_EQ(encrypt(padding, asBytes("data"), key, cipher), 14) << padding;
  }
}

TEST_F(RsaFixture, EncryptionFailuresGive14) {
  Bytes key = certificate_->der();
  Bytes cipher;
  EXPECT_EQ(encrypt(CryptoRSA::kPaddingPkcs1, asBytes("x"), Bytes{}, cipher), 14);
  EXPECT_EQ(encrypt(CryptoRSA::kPaddingPkcs1, asBytes("x"), asBytes("not a key at all"), cipher), 14);
  // For a 256-byte modulus PKCS #1 v1.5 allows at most 256 - 11 = 245 bytes, so 246 fails; OAEP
  // with SHA-1 allows 256 - 2 * 20 - 2 = 214, so 215 fails and 214 succeeds.
  EXPECT_EQ(encrypt(CryptoRSA::kPaddingPkcs1, Bytes(246, 1), key, cipher), 14) << "too long for PKCS #1";
  EXPECT_EQ(encrypt(CryptoRSA::kPaddingOaepSha1, Bytes(215, 1), key, cipher), 14) << "too long for OAEP";
  EXPECT_EQ(encrypt(CryptoRSA::kPaddingOaepSha1, Bytes(214, 1), key, cipher), 0);
  // An EC certificate parses but holds no RSA key, so encryption must still fail.
  Bytes ecCertificate = tests::makeCertificate(tests::KeyKind::EcP256).der();
  EXPECT_EQ(encrypt(CryptoRSA::kPaddingPkcs1, asBytes("x"), ecCertificate, cipher), 14);
  // The raw calls pass a null input, output and length pointer in turn; each must give 14.
  uint32_t length = 0;
  EXPECT_EQ(rsa.rsaEncrypt(8, 1, nullptr, 4, cipher.data(), &length, key.data(), uint32_t(key.size())), 14);
  Bytes plain = asBytes("data");
  EXPECT_EQ(rsa.rsaEncrypt(8, 1, plain.data(), 4, nullptr, &length, key.data(), uint32_t(key.size())), 14);
  EXPECT_EQ(rsa.rsaEncrypt(8, 1, plain.data(), 4, plain.data(), nullptr, key.data(), uint32_t(key.size())), 14);
}

TEST_F(RsaFixture, FailuresLeaveNothingOnOpenSslsErrorQueue) {
  // Clears errors left by earlier code, so only errors from the calls below can be found.
  ERR_clear_error();
  Bytes cipher;
  Bytes certificate = certificate_->der();
  EXPECT_EQ(encrypt(CryptoRSA::kPaddingPkcs1, asBytes("x"), asBytes("not a key at all"), cipher), 14);
  EXPECT_EQ(encrypt(CryptoRSA::kPaddingPkcs1, Bytes(300, 1), certificate, cipher), 14);
  EXPECT_EQ(verifyHash(Bytes(256, 1), Bytes(32, 2), certificate), 17);
  EXPECT_EQ(verifyData(Bytes(256, 1), Bytes(32, 2), certificate), 17);
  // ERR_peek_error does not remove entries; 0 means none of the failing calls above left an error
  // queued.
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(RsaFixture, ImportPublicKeyAcceptsTheThreeDerForms) {
  Bytes spki = certificate_->key().publicKeyDer();
  Bytes pkcs1 = pkcs1PublicKey(privateKey());
  Bytes cert = certificate_->der();
  for (Bytes* der : {&spki, &pkcs1, &cert}) {
    // The handle tests true when import succeeded; its key must equal the fixture key, which
    // EVP_PKEY_eq compares by public components.
    platform::cng::KeyHandle key = rsa.importPublicKey(*der);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->isRsa());
    EXPECT_EQ(EVP_PKEY_eq(key->evp(), privateKey()), 1);
  }
  Bytes garbage = asBytes("garbage");
  Bytes empty;
  // Garbage and empty input must give a false handle rather than throwing.
  EXPECT_FALSE(rsa.importPublicKey(garbage));
  EXPECT_FALSE(rsa.importPublicKey(empty));
}

TEST_F(RsaFixture, VerifiesSignaturesOverDataInEveryKeyForm) {
  const Bytes data = asBytes("the data that was signed");
  // The signature covers the SHA-256 digest of data, so rsaVerifySign must arrive at that same
  // digest for every key form.
  Bytes signature = signDigest(EVP_sha256(), digestOf(EVP_sha256(), data));
  for (const KeyForm& form : keyForms()) {
    EXPECT_EQ(verifyData(signature, data, form.input), 0) << form.name;
  }
  Bytes key = certificate_->der();
  // Only the last character changes case; a flipped bit, a one-byte-short signature, an empty key
  // and another key's certificate must all give 17 as well.
  Bytes otherData = asBytes("the data that was signeD");
  EXPECT_EQ(verifyData(signature, otherData, key), 17);
  Bytes damaged = signature;
  damaged[100] ^= 0x40;
  EXPECT_EQ(verifyData(damaged, data, key), 17);
  Bytes shortened(signature.begin(), signature.end() - 1);
  EXPECT_EQ(verifyData(shortened, data, key), 17);
  EXPECT_EQ(verifyData(signature, data, Bytes{}), 17);
  Bytes otherKey = tests::makeCertificate(tests::KeyKind::Rsa2048, "Other").der();
  EXPECT_EQ(verifyData(signature, data, otherKey), 17);
}

TEST_F(RsaFixture, VerifiesSignaturesOverEachHashLength) {
  const Bytes data = asBytes("hashed elsewhere");
  // Digest lengths of 16, 20, 32, 48 and 64 bytes; each signature must verify in every key form,
  // and a changed hash byte or signature byte must fail.
  for (const EVP_MD* md : {EVP_md5(), EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
    Bytes hash = digestOf(md, data);
    Bytes signature = signDigest(md, hash);
    for (const KeyForm& form : keyForms()) {
      EXPECT_EQ(verifyHash(signature, hash, form.input), 0) << EVP_MD_get0_name(md) << " " << form.name;
    }
    Bytes otherHash = hash;
    otherHash[0] ^= 1;
    EXPECT_EQ(verifyHash(signature, otherHash, certificate_->der()), 17) << EVP_MD_get0_name(md);
    Bytes damaged = signature;
    damaged[5] ^= 1;
    EXPECT_EQ(verifyHash(damaged, hash, certificate_->der()), 17) << EVP_MD_get0_name(md);
  }
}

TEST_F(RsaFixture, SignatureOverAHashOfAnotherAlgorithmIsRefused) {
  // The same 32 bytes signed as SHA-256 do not verify when the DigestInfo says otherwise.
  Bytes hash = digestOf(EVP_sha256(), asBytes("x"));
  // The first 20 bytes of the SHA-256 hash are signed under a SHA-1 DigestInfo, and the full
  // 32-byte hash then must not verify against it.
  Bytes signedAsSha1 = signDigest(EVP_sha1(), Bytes(hash.begin(), hash.begin() + 20));
  EXPECT_EQ(verifyHash(signedAsSha1, hash, certificate_->der()), 17);
}

TEST_F(RsaFixture, VerificationFailuresGive17AndAreLogged) {
  tests::TempFolder temp;
  tests::TempFolder registry;  // no registry files: the default log level writes errors
  // The log goes under TMPDIR, so it is pointed at a temporary folder, and the old value is saved
  // for restoring afterwards.
  const char* oldTmp = std::getenv("TMPDIR");
  std::string savedTmp = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  ::setenv("VELQOR_REGISTRY_DIR", registry.path().c_str(), 1);

  // 28 bytes is a hash length the class does not accept, which the log check below expects to see
  // named.
  Bytes hash28(28, 0x5A);
  Bytes signature(256, 1);
  EXPECT_EQ(verifyHash(signature, hash28, certificate_->der()), 17);
  Bytes hash32(32, 0x5A);
  EXPECT_EQ(verifyHash(signature, hash32, certificate_->der()), 17);
  EXPECT_EQ(verifyHash(signature, hash32, Bytes{}), 17);
  // A short text that is not a whole key, then a null signature of length 0; both must give 17.
  EXPECT_EQ(verifyHash(signature, hash32, asBytes("MIIBIjANBgkqhkiG9w0BAQ")), 17);
  EXPECT_EQ(rsa.rsaVerifySignHash(nullptr, 0, hash32.data(), 32, certificate_->der().data(),
                                  uint32_t(certificate_->der().size())), 17);

  // Both variables are restored before the log is read, so later tests see the original
  // environment.
  if (oldTmp) ::setenv("TMPDIR", savedTmp.c_str(), 1); else ::unsetenv("TMPDIR");
  ::unsetenv("VELQOR_REGISTRY_DIR");

  std::string log;
  // Every regular file under the temporary folder is concatenated, whatever names the logger gave
  // them.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path());
    std::stringstream text;
    text << file.rdbuf();
    log += text.str();
  }
  // Each expected line must appear somewhere in the collected text; on failure the whole log is
  // printed.
  EXPECT_NE(log.find("ERROR ::=>[rsaVerifySignHash] Unsupported hash length: 28\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR ::=>[rsaVerifySignHash] BCryptVerifySignature FAILED\n"), std::string::npos) << log;
}

}  // namespace
