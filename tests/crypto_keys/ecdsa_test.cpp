// EC key import, createNewKeyPair layouts and ECDSA signatures, with OpenSSL as the oracle.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>

#include "crypto/CryptoECCKeys.h"
#include "platform/crypt32/Asn1Objects.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/PfxFactory.h"

using tests::Bytes;

namespace {

// Buffers sized to what createNewKeyPair writes: 91 bytes of SPKI and 121 bytes of SEC1 private
// key.
struct NewKeyPair {
  Bytes publicKey = Bytes(91);
  Bytes privateKey = Bytes(121);
};

NewKeyPair createKeyPair() {
  NewKeyPair pair;
  uint32_t publicLength = 0, privateLength = 0;
  EXPECT_EQ(ecckeys::createNewKeyPair(pair.publicKey.data(), &publicLength, pair.privateKey.data(), &privateLength), 0);
  EXPECT_EQ(publicLength, 91u);
  EXPECT_EQ(privateLength, 121u);
  return pair;
}

Bytes sign(const Bytes& data, const Bytes& key, const char* password = nullptr, int32_t* result = nullptr) {
  // 72 bytes is the largest DER P-256 signature: two 33-byte INTEGERs with two-byte headers plus
  // the SEQUENCE header, 2 + 35 + 35. On failure an empty vector is returned and the code is
  // reported through result.
  Bytes signature(72);
  uint32_t length = 0;
  int32_t code = ecckeys::eccSign(data.data(), static_cast<uint32_t>(data.size()), signature.data(), &length, key.data(),
                                  static_cast<int32_t>(key.size()), password);
  if (result) *result = code;
  signature.resize(code == 0 ? length : 0);
  return signature;
}

// Returns the library's code unchanged: 0 means valid, and the tests below expect 22 for every
// rejected signature or key.
int32_t verify(const Bytes& signature, const Bytes& data, const Bytes& publicKey) {
  return ecckeys::eccVerifySign(signature.data(), static_cast<int32_t>(signature.size()), data.data(),
                                static_cast<uint32_t>(data.size()), publicKey.data(),
                                static_cast<int32_t>(publicKey.size()));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// OpenSSL's own verdict on a DER signature over SHA-256 of the data.
bool opensslVerifies(EVP_PKEY* key, const Bytes& signature, const Bytes& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// d2i_PUBKEY advances the pointer it is given, so a local copy is passed; the caller frees the
// returned key.
EVP_PKEY* parseSpki(const Bytes& spki) {
  const unsigned char* at = spki.data();
  return d2i_PUBKEY(nullptr, &at, static_cast<long>(spki.size()));
}

// DER of an OpenSSL signature over the data with the given key.
Bytes opensslSign(EVP_PKEY* key, const Bytes& data) {
  // The first EVP_DigestSign call learns the maximum length and the second signs; the resize trims
  // to the actual DER length, which varies with the sizes of r and s.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size());
  Bytes out(length);
  EVP_DigestSign(ctx, out.data(), &length, data.data(), data.size());
  out.resize(length);
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes pemOf(const std::string& label, const Bytes& der) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a NUL. For 91 bytes
  // that is 124 + 1, within the 91*4/3 + 8 = 129 allocated. The body is then wrapped at 64
  // characters between the BEGIN and END lines.
  unsigned char* encoded = new unsigned char[4 * der.size() / 3 + 8];
  int n = EVP_EncodeBlock(encoded, der.data(), static_cast<int>(der.size()));
  std::string body(reinterpret_cast<char*>(encoded), n);
  delete[] encoded;
  std::string pem = "-----BEGIN " + label + "-----\n";
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  pem += "-----END " + label + "-----\n";
  return text(pem);
}

Bytes base64Of(const Bytes& der) {
  // Same sizing as pemOf; the resize drops the NUL and the slack, leaving bare base64 with no line
  // breaks.
  Bytes out(4 * der.size() / 3 + 8);
  int n = EVP_EncodeBlock(out.data(), der.data(), static_cast<int>(der.size()));
  out.resize(n);
  return out;
}

}  // namespace

TEST(CreateNewKeyPair, ExactLayoutsThatOpenSslReads) {
  NewKeyPair pair = createKeyPair();
  // SubjectPublicKeyInfo: id-ecPublicKey, prime256v1, 65-byte point.
  EXPECT_EQ(tests::toHex(Bytes(pair.publicKey.begin(), pair.publicKey.begin() + 27)),
            "3059301306072A8648CE3D020106082A8648CE3D03010703420004");
  // SEC1 ECPrivateKey with its fixed parts.
  const Bytes& sec1 = pair.privateKey;
  // SEC1 offsets: 7 header bytes, the 32-byte scalar at 7 to 38, parameters and point header at 39
  // to 56, and 64 coordinate bytes from 57 on, giving 7+32+18+64 = 121.
  EXPECT_EQ(tests::toHex(Bytes(sec1.begin(), sec1.begin() + 7)), "30770201010420");
  EXPECT_EQ(tests::toHex(Bytes(sec1.begin() + 39, sec1.begin() + 57)), "A00A06082A8648CE3D030107A14403420004");
  EXPECT_TRUE(std::equal(sec1.begin() + 57, sec1.end(), pair.publicKey.begin() + 27)) << "same point in both";

  EVP_PKEY* publicKey = parseSpki(pair.publicKey);
  ASSERT_NE(publicKey, nullptr);
  const unsigned char* at = sec1.data();
  EVP_PKEY* privateKey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &at, static_cast<long>(sec1.size()));
  ASSERT_NE(privateKey, nullptr);
  // OpenSSL reports the parsed public and private keys as one pair, which checks more than
  // matching bytes.
  EXPECT_EQ(EVP_PKEY_eq(publicKey, privateKey), 1);
  EVP_PKEY_free(publicKey);
  EVP_PKEY_free(privateKey);
}

TEST(CreateNewKeyPair, TwoCallsGiveDifferentKeys) {
  // Two fresh private keys must differ when compared as whole 121-byte buffers.
  EXPECT_NE(createKeyPair().privateKey, createKeyPair().privateKey);
}

TEST(EccSign, RoundTripAndOpenSslVerifiesTheDerSignature) {
  NewKeyPair pair = createKeyPair();
  Bytes data = text("claims to sign");
  Bytes signature = sign(data, pair.privateKey);
  ASSERT_FALSE(signature.empty());
  ASSERT_LE(signature.size(), 72u);
  EXPECT_EQ(signature[0], 0x30);
  // The length fits in one byte because at most 72 - 2 = 70 content bytes follow, below 128.
  EXPECT_EQ(signature[1], signature.size() - 2) << "short-form length";
  EXPECT_EQ(verify(signature, data, pair.publicKey), 0);
  // A valid signature over different data is refused with 22.
  EXPECT_EQ(verify(signature, text("other data"), pair.publicKey), 22);

  EVP_PKEY* key = parseSpki(pair.publicKey);
  EXPECT_TRUE(opensslVerifies(key, signature, data));
  EVP_PKEY_free(key);
}

TEST(EccSign, PrivateKeyAsPkcs8InDerPemAndBase64) {
  tests::KeyPair key = tests::makeKey(tests::KeyKind::EcP256);
  Bytes pkcs8 = key.privateKeyDer();
  Bytes data = text("payload");
  // PKCS#8 as raw DER, as PEM with the PRIVATE KEY label and as bare base64 must all be accepted
  // by eccSign.
  for (const Bytes& form : {pkcs8, pemOf("PRIVATE KEY", pkcs8), base64Of(pkcs8)}) {
    Bytes signature = sign(data, form);
    ASSERT_FALSE(signature.empty());
    EXPECT_TRUE(opensslVerifies(key.pkey(), signature, data));
  }
}

TEST(EccSign, RefusesMissingOrUnusableKeys) {
  int32_t code = 0;
  // Three arbitrary bytes are no key in any form and give 21.
  sign(text("x"), Bytes{0x01, 0x02, 0x03}, nullptr, &code);
  EXPECT_EQ(code, 21);
  // A SEC1 key without its [1] public point: every import attempt refuses it.
  NewKeyPair pair = createKeyPair();
  // The first 51 bytes keep the header, scalar and [0] parameters, which end at offset 50. The
  // outer length byte becomes 51 - 2 = 49, so the SEQUENCE matches the cut.
  Bytes withoutPoint(pair.privateKey.begin(), pair.privateKey.begin() + 51);
  withoutPoint[1] = 49;
  sign(text("x"), withoutPoint, nullptr, &code);
  EXPECT_EQ(code, 21);
  EXPECT_EQ(importEcPrivateKey(withoutPoint, 0x32534345), nullptr);
  // An RSA key in PKCS#8 form is refused with 21 as well.
  tests::KeyPair rsa = tests::makeKey(tests::KeyKind::Rsa1024);
  sign(text("x"), rsa.privateKeyDer(), nullptr, &code);
  EXPECT_EQ(code, 21);
}

TEST(EccSign, PasswordWithKeyThatIsNeitherFileNorPfxGives8) {
  int32_t code = 0;
  // With a password, the key bytes are taken as a file path or PFX; a path that does not exist
  // gives 8, a different code from the 21 for an unusable key.
  sign(text("x"), text("/no/such/file.pfx"), "secret", &code);
  EXPECT_EQ(code, 8);
}

TEST(EccSign, PfxFileWithPasswordSignsWithItsKey) {
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP256);
  tests::PfxOptions options;
  Bytes pfx = tests::makePfx(certificate, {}, options);
  tests::TempFolder folder;
  std::string path = folder.path() + "/identity.pfx";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pfx.data()), pfx.size());
  Bytes data = text("signed request");
  Bytes pathBytes = text(path);
  int32_t code = -1;
  // The path is passed as plain bytes without a terminating NUL, so the key length is the path
  // length.
  Bytes signature = sign(data, pathBytes, options.password.text.c_str(), &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(opensslVerifies(certificate.key().pkey(), signature, data));
  // The same PFX given as bytes works too, and a wrong password does not.
  EXPECT_FALSE(sign(data, pfx, options.password.text.c_str()).empty());
  // A wrong password also gives 8, the same code as a missing file.
  sign(data, pathBytes, "wrong", &code);
  EXPECT_EQ(code, 8);
}

TEST(EccVerifySign, PublicKeyAsSpkiCertificateOrPointInDerPemAndBase64) {
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP256);
  Bytes data = text("answer");
  Bytes signature = opensslSign(certificate.key().pkey(), data);
  Bytes spki = certificate.key().publicKeyDer();
  Bytes point(spki.end() - 65, spki.end());
  // Every form carries the same key; point pem wraps the bare 65-byte point under an EC POINT
  // label.
  std::vector<std::pair<std::string, Bytes>> forms = {
      {"spki der", spki},
      {"spki pem", pemOf("PUBLIC KEY", spki)},
      {"spki base64", base64Of(spki)},
      {"certificate der", certificate.der()},
      {"certificate pem", text(certificate.pem())},
      {"certificate base64", text(certificate.base64(0))},
      {"point der", point},
      {"point pem", pemOf("EC POINT", point)},
  };
  for (const auto& [name, form] : forms) EXPECT_EQ(verify(signature, data, form), 0) << name;
  // X || Y without the 0x04 prefix is no key in any form.
  EXPECT_EQ(verify(signature, data, Bytes(point.begin() + 1, point.end())), 22);
}

TEST(EccVerifySign, SignatureParsingRules) {
  tests::KeyPair key = tests::makeKey(tests::KeyKind::EcP256);
  Bytes data = text("d");
  Bytes publicKey = key.publicKeyDer();
  // Find a signature whose r is short (leading zero byte) to check right alignment; any will
  // do for the other cases.
  Bytes signature = opensslSign(key.pkey(), data);
  EXPECT_EQ(verify(signature, data, publicKey), 0);
  // Cut to 7 bytes, the signature ends inside r and is refused.
  EXPECT_EQ(verify(Bytes(signature.begin(), signature.begin() + 7), data, publicKey), 22);
  Bytes notSequence = signature;
  // 0x31 is the SET tag, not SEQUENCE, so the outer tag check fails.
  notSequence[0] = 0x31;
  EXPECT_EQ(verify(notSequence, data, publicKey), 22);
  Bytes trailing = signature;
  trailing.push_back(0xFF);
  EXPECT_EQ(verify(trailing, data, publicKey), 0) << "bytes after s are not examined";
  // An r INTEGER claiming 34 bytes is longer than the 32 value bytes plus one sign byte that a
  // P-256 integer can need, and it is refused.
  Bytes longR = {0x30, 0x26, 0x02, 0x22};
  longR.resize(4 + 34, 0x01);
  longR.insert(longR.end(), {0x02, 0x01, 0x01});
  EXPECT_EQ(verify(longR, data, publicKey), 22) << "INTEGER of 34 bytes";
  // An empty public key is refused with 22 as well.
  EXPECT_EQ(verify(signature, data, Bytes{}), 22);
}

TEST(EccVerifySign, ShortIntegersAreRightAligned) {
  NewKeyPair pair = createKeyPair();
  // Sign until r has a leading zero byte (1 in 256 on average); cap the attempts.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    Bytes data = text("m" + std::to_string(attempt));
    Bytes signature = sign(data, pair.privateKey);
    // signature[3] is r's length byte inside the short-form SEQUENCE. Below 32 means leading zero
    // bytes were stripped, so verification must right-align r into 32 bytes.
    if (signature[3] < 32) {
      EXPECT_EQ(verify(signature, data, pair.publicKey), 0);
      return;
    }
  }
  // No short r within 2000 tries skips the test instead of failing it, since hitting the case is a
  // matter of chance.
  GTEST_SKIP() << "no short r met";
}

TEST(DerSignature, EncodeIntegerAndRawToDer) {
  unsigned char value[32] = {0};
  // All zeros encode as a single zero byte. A leading 0x80 needs a 0x00 sign byte, giving 33
  // content bytes and 35 in all. A 0x00 followed by 0x7F loses the zero and needs no pad, giving
  // 31.
  EXPECT_EQ(tests::toHex(encodeDerInteger(value)), "020100");
  value[0] = 0x80;
  Bytes high = encodeDerInteger(value);
  EXPECT_EQ(high.size(), 35u);
  EXPECT_EQ(tests::toHex(Bytes(high.begin(), high.begin() + 4)), "02210080");
  value[0] = 0;
  value[1] = 0x7F;
  EXPECT_EQ(encodeDerInteger(value)[1], 31);

  unsigned char raw[64] = {0};
  raw[0] = 0x80;
  raw[63] = 5;
  // r is the 35-byte INTEGER from above and s = 5 encodes as 02 01 05, so the SEQUENCE content is
  // 35 + 3 = 38.
  Bytes der = rawToDerSignature(raw, 64);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(der[1], 35 + 3);
  // Raw input must be exactly 64 bytes and non-null; otherwise the result is an empty vector.
  EXPECT_TRUE(rawToDerSignature(raw, 63).empty());
  EXPECT_TRUE(rawToDerSignature(nullptr, 64).empty());
}

TEST(DerSignature, ReadDerIntegerBounds) {
  unsigned char out[32];
  Bytes shortInteger = {0x02, 0x02, 0x01, 0x02};
  // A two-byte INTEGER lands in the last two bytes of the 32-byte output, out[0] reads 0, and the
  // cursor moves past all four bytes.
  DerCursor cursor{0, shortInteger.size(), shortInteger.data()};
  ASSERT_TRUE(readDerInteger(cursor, out));
  EXPECT_EQ(out[30], 1);
  EXPECT_EQ(out[31], 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(cursor.position, 4u);
  // A claimed length of 5 with only one byte present fails, and so does a tag with no length byte.
  Bytes overrun = {0x02, 0x05, 0x01};
  DerCursor c2{0, overrun.size(), overrun.data()};
  EXPECT_FALSE(readDerInteger(c2, out));
  Bytes endsAfterTag = {0x02};
  DerCursor c3{0, endsAfterTag.size(), endsAfterTag.data()};
  EXPECT_FALSE(readDerInteger(c3, out));
}

TEST(NormalizeToDer, Forms) {
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP256);
  std::string pem = certificate.pem();
  // PEM and single-line base64 of a certificate both decode to its DER.
  EXPECT_EQ(normalizeToDer(reinterpret_cast<const unsigned char*>(pem.data()), static_cast<int32_t>(pem.size())),
            certificate.der());
  std::string b64 = certificate.base64(0);
  EXPECT_EQ(normalizeToDer(reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int32_t>(b64.size())),
            certificate.der());
  Bytes fourM = text("MABC");
  // MABC is four base64 characters, yet the test expects the same four bytes back unchanged.
  EXPECT_EQ(normalizeToDer(fourM.data(), 4), fourM);
  std::string damaged = pem;
  damaged[40] = '!';
  EXPECT_TRUE(
      normalizeToDer(reinterpret_cast<const unsigned char*>(damaged.data()), static_cast<int32_t>(damaged.size()))
          .empty());
  EXPECT_TRUE(normalizeToDer(nullptr, 10).empty());
  EXPECT_TRUE(normalizeToDer(reinterpret_cast<const unsigned char*>(""), 0).empty());
  // A length of -1 with "abc" gives back the three bytes; null input, empty input and PEM with a
  // bad character give an empty vector.
  EXPECT_EQ(normalizeToDer(reinterpret_cast<const unsigned char*>("abc"), -1), text("abc"));
}

TEST(ImportEcPrivateKey, FixedLayoutServesWhenTheCodecRefusesTheSec1Bytes) {
  NewKeyPair pair = createKeyPair();
  // After the change the ASN.1 decoder refuses the key, yet importEcPrivateKey still builds one
  // equal to the unaltered key, so it falls back to reading the fixed offsets.
  Bytes odd = pair.privateKey;
  odd[41] = 0x07;  // not an OBJECT IDENTIFIER any more; the fixed layout does not look there
  EXPECT_FALSE(platform::crypt32::decodeEccPrivateKey(odd.data(), odd.size()));
  auto key = importEcPrivateKey(odd, 0x32534345);
  ASSERT_TRUE(key);
  auto original = importEcPrivateKey(pair.privateKey, 0x32534345);
  EXPECT_EQ(EVP_PKEY_eq(key->evp(), original->evp()), 1);
  odd[52] = 0x45;  // inside the examined A1 44 03 42 00 04
  EXPECT_FALSE(importEcPrivateKey(odd, 0x32534345));
}
