/*
 * Drives a token through the device interface step by step and uses OpenSSL to judge its answers.
 * Free helpers build a certificate of an exact DER size, turn a reported public key into
 * SubjectPublicKeyInfo, verify signatures and encrypt on the host. Journey wraps each interface
 * call in withResend and takes ownership of each returned new[] buffer through take. Road holds
 * the state the steps share: the serial used as the device id, and the current user password,
 * which changePasswordAndCountRetries and factoryReset rewrite. mainRoad runs the steps in a fixed
 * order, so each later step sees what the earlier ones left on the token.
 */
#pragma once
// The main road of a USB token through the host's device interface, shared by the in-process
// tests (loopback transport) and the end-to-end tests (real processes): generate key pairs, write
// a 2500-byte certificate and read it back, sign and decrypt with OpenSSL as the judge, change the
// user password and watch the retry counter, rename, factory reset.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fixtures/CertificateFactory.h"
#include "transport/PKSC11USBDeviceInterface.h"

namespace usb_journey {

using Bytes = std::vector<uint8_t>;

// withResend treats this result code as a request to send the command again; any other value is
// returned as it is.
constexpr int kResend = 256;
// On linked-certificate tokens these eight bytes follow the certificate's tail in the second
// object, ahead of the first object's 16-byte id; certificateRoundTrip rebuilds that expected
// content from them.
constexpr uint8_t kLinkMarker[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0xFA, 0xCE, 0xB0, 0x0C};

// The handler sends a request once more when the token asked for a new session; so do the tests.
inline int withResend(const std::function<int()>& command) {
  int result = command();
  // There is only one resend: if the second call also returns kResend, that value goes back to the
  // caller.
  return result == kResend ? command() : result;
}

inline Bytes sha256(const std::string& text) {
  Bytes hash(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash.data());
  return hash;
}

// Copies length bytes and then deletes the buffer even when length is zero or negative, so a
// failed call that still allocated does not leak. A null buffer gives an empty vector.
inline Bytes take(unsigned char* buffer, int length) {
  Bytes out(buffer, buffer + (buffer && length > 0 ? length : 0));
  delete[] buffer;
  return out;
}

// A self-signed RSA certificate of exactly `size` DER bytes: an extension of filler bytes is grown
// until the encoding hits the size (the RSA signature has a fixed length, so the size only moves
// with the filler).
inline Bytes certificateOfSize(size_t size, const tests::KeyPair& key) {
  // Each build differs only in a filler extension of `filler` 'x' bytes under a private OID. The
  // serial and names are fixed, and the validity runs one year from the current time.
  auto build = [&key](size_t filler) {
    X509* x509 = X509_new();
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 0x2500);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Journey"), -1, -1,
                               0);
    X509_set_subject_name(x509, name);
    X509_set_issuer_name(x509, name);
    X509_NAME_free(name);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600L * 24 * 365);
    X509_set_pubkey(x509, key.pkey());
    ASN1_OCTET_STRING* payload = ASN1_OCTET_STRING_new();
    std::string bytes(filler, 'x');
    ASN1_OCTET_STRING_set(payload, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(filler));
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, payload);
    X509_add_ext(x509, extension, -1);
    X509_EXTENSION_free(extension);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(payload);
    X509_sign(x509, key.pkey(), EVP_sha256());
    unsigned char* der = nullptr;
    int length = i2d_X509(x509, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    X509_free(x509);
    return out;
  };
  // Each round moves the filler by the size difference. For example, if 16 filler bytes give 1300
  // DER bytes and 2500 are wanted, the next try uses 16 + 1200 = 1216. After 16 rounds without a
  // match it returns empty, which certificateRoundTrip's size assertion catches.
  size_t filler = 16;
  for (int round = 0; round < 16; ++round) {
    Bytes der = build(filler);
    if (der.size() == size) return der;
    long next = static_cast<long>(filler) + static_cast<long>(size) - static_cast<long>(der.size());
    // The filler never drops below one byte, even when the certificate overshoots by more than the
    // current filler.
    filler = next > 1 ? static_cast<size_t>(next) : 1;
    if (round > 8) ++filler;  // step over a length-of-length boundary
  }
  return {};
}

// The public key as DER SubjectPublicKeyInfo: RSA key pairs report their modulus (e = 65537),
// EC key pairs report the SubjectPublicKeyInfo itself.
inline Bytes publicKeyDer(const VelqorKeyPair& pair) {
  // At most the array's size is copied, so a reported length larger than the field cannot read
  // past it.
  Bytes reported(pair.publicKey, pair.publicKey + std::min<uint32_t>(pair.publicKeyLength, sizeof pair.publicKey));
  // Algorithm codes 5 and up are EC, and their field already holds SubjectPublicKeyInfo; lower
  // codes are read as an RSA modulus (generateBoth expects 2 for RSA and 5 for EC).
  if (pair.algorithm >= 5) return reported;
  // Builds an RSA public key from n and e through OSSL_PARAM and encodes it with i2d_PUBKEY. A
  // failure at any step leaves key null, and the result is an empty vector.
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  BIGNUM* n = BN_bin2bn(reported.data(), static_cast<int>(reported.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  unsigned char* der = nullptr;
  int length = key ? i2d_PUBKEY(key, &der) : -1;
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  BN_free(n);
  BN_free(e);
  return out;
}

inline EVP_PKEY* parseKey(const Bytes& spki) {
  // d2i_PUBKEY advances the pointer it is given, hence the local cursor. Malformed input gives
  // null, which verifiesHash reports as false and rsaEncrypt as an empty result.
  const unsigned char* cursor = spki.data();
  return d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size()));
}

// PKCS #1 v1.5 over the SHA-256 DigestInfo for RSA; raw r || s for ECDSA.
inline bool verifiesHash(const Bytes& spki, const Bytes& hash, const Bytes& signature) {
  EVP_PKEY* key = parseKey(spki);
  // An unparsable key or an empty signature fails before any verification is tried.
  if (!key || signature.empty()) {
    EVP_PKEY_free(key);
    return false;
  }
  bool rsa = EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
  Bytes checked = signature;
  if (!rsa) {
    // Token ECDSA signatures are r and s of equal length side by side; a 64-byte signature gives a
    // 32-byte r and a 32-byte s. They are re-encoded as a DER ECDSA-Sig-Value, the form
    // EVP_PKEY_verify expects.
    size_t half = signature.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    int length = i2d_ECDSA_SIG(sig, &der);
    checked.assign(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1;
  // For RSA the padding and digest are set so that the hash is checked inside a PKCS #1 v1.5
  // SHA-256 DigestInfo block; ECDSA verifies the raw hash.
  if (ok && rsa) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
  }
  ok = ok && EVP_PKEY_verify(ctx, checked.data(), checked.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

inline Bytes rsaEncrypt(const Bytes& spki, const Bytes& plain) {
  EVP_PKEY* key = parseKey(spki);
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  size_t length = 0;
  Bytes out;
  // The first encrypt call, with a null output, asks for the ciphertext length (256 for RSA-2048),
  // and the second call fills the buffer. Any failure gives an empty vector.
  if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &length, plain.data(), plain.size()) == 1) {
    out.resize(length);
    if (EVP_PKEY_encrypt(ctx, out.data(), &length, plain.data(), plain.size()) != 1) out.clear();
    // Trims to the length the second call reported.
    out.resize(out.empty() ? 0 : length);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

// Cuts a concatenated list into 16-byte ids; a trailing partial id is dropped.
inline std::vector<Bytes> splitIds(const Bytes& list) {
  std::vector<Bytes> ids;
  for (size_t at = 0; at + 16 <= list.size(); at += 16) ids.emplace_back(list.begin() + at, list.begin() + at + 16);
  return ids;
}

// What the main road needs to know about the token in front of it.
struct Road {
  // Not owned: the interface must outlive the Journey that points at it.
  PKSC11USBDeviceInterface* device = nullptr;
  // Passed as the device id to every interface call.
  std::string serial;
  // The current user password; Journey updates it after a password change or a reset.
  std::string userPassword = "12345678";
  std::string soPassword = "87654321";
  bool linkedCertificates = false;  // product 49 up to firmware 1.4.7: 2048-byte objects
  bool resetRenames = true;         // the name after a factory reset is "VelqorKey"
};

// Step methods record failures with gtest expectations. An ASSERT ends only the method it is in,
// so callers check HasFatalFailure where a later step depends on an earlier one.
class Journey {
 public:
  explicit Journey(Road road) : road_(std::move(road)) {}

  // Points into road_.serial, so it stays valid only while the serial is not reassigned.
  const char* id() const { return road_.serial.c_str(); }
  PKSC11USBDeviceInterface& device() { return *road_.device; }

  std::vector<Bytes> keyPairs() {
    unsigned char* ids = nullptr;
    int count = 0;
    int result = withResend([&] { return device().getCredentialList(id(), &ids, &count); });
    EXPECT_EQ(result, 0) << "getCredentialList";
    // The interface reports a count of ids, and the buffer holds count × 16 bytes.
    return splitIds(take(ids, count * 16));
  }

  std::vector<Bytes> certificates() {
    unsigned char* ids = nullptr;
    int count = 0;
    int result = withResend([&] { return device().getCertificateList(id(), &ids, &count); });
    EXPECT_EQ(result, 0) << "getCertificateList";
    return splitIds(take(ids, count * 16));
  }

  // Generates with key usage 3 under the current user password. It returns the 16-byte credential
  // id, or an empty vector on failure.
  Bytes generate(const std::string& algorithm, const std::string& label, const Bytes& objectId) {
    unsigned char* credential = nullptr;
    int length = 0;
    int result = withResend([&] {
      return device().generateKeyPair(id(), label, 3, algorithm, road_.userPassword, objectId.data(),
                                      static_cast<int>(objectId.size()), &credential, &length);
    });
    EXPECT_EQ(result, 0) << "generateKeyPair " << algorithm;
    return take(credential, length);
  }

  VelqorKeyPair details(const Bytes& credential) {
    VelqorKeyPair pair;
    int result = withResend([&] { return device().getKeyDetails(id(), credential.data(), &pair); });
    EXPECT_EQ(result, 0) << "getKeyDetails";
    return pair;
  }

  // The password is a parameter so that a wrong one can be used to spend a retry. On failure, take
  // gets length 0, so the signature comes back empty while any buffer is still freed.
  int sign(const Bytes& credential, const Bytes& hash, Bytes& signature, const std::string& password) {
    unsigned char* out = nullptr;
    int length = 0;
    int result = withResend([&] {
      return device().sign(id(), credential.data(), 16, password, hash.data(), static_cast<int>(hash.size()), &out,
                           &length);
    });
    signature = take(out, result == 0 ? length : 0);
    return result;
  }

  int decrypt(const Bytes& credential, const Bytes& cipher, Bytes& plain) {
    unsigned char* out = nullptr;
    int length = 0;
    int result = withResend([&] {
      return device().decrypt(id(), credential.data(), 16, road_.userPassword, cipher.data(),
                              static_cast<int>(cipher.size()), &out, &length);
    });
    plain = take(out, result == 0 ? length : 0);
    return result;
  }

  int writeCertificate(const Bytes& der, const std::string& label, const Bytes& objectId, Bytes& certificateId) {
    unsigned char* out = nullptr;
    int length = 0;
    int result = withResend([&] {
      return device().setCertificate(id(), road_.userPassword, der.data(), static_cast<int>(der.size()), label,
                                     objectId.data(), static_cast<int>(objectId.size()), &out, &length);
    });
    certificateId = take(out, result == 0 ? length : 0);
    return result;
  }

  // Reads into the caller's record if one is given, otherwise into a local one. The DER is copied
  // from the record even when the call failed, capped at 3072 bytes.
  int readCertificate(const Bytes& certificateId, Bytes& der, VelqorCertificate* record = nullptr) {
    VelqorCertificate local;
    VelqorCertificate& target = record ? *record : local;
    int result = withResend([&] { return device().getCertificate(id(), certificateId.data(), &target); });
    der.assign(target.certificate, target.certificate + std::min<uint32_t>(target.certificateLength, 3072));
    return result;
  }

  // Every retry counter fact is read through the interface, as the handler reads it.
  int retriesLeft() { return device().getDevicePasswordFailureCount(id(), false); }

  // Resent once like every other command; any nonzero result means the password was refused.
  int checkPassword(const std::string& password) {
    return withResend([&] { return device().validateTokenPassword(id(), password, 1); });
  }

  std::string tokenName() {
    // Missing device information gives a placeholder that matches no expected name, so comparisons
    // fail instead of dereferencing null.
    DeviceInfo* info = device().getDeviceInfo(id());
    return info ? info->tokenName : std::string("<no device information>");
  }

  // --- the road, step by step ---

  struct KeyPairs {
    Bytes rsa;
    Bytes ec;
    Bytes rsaSpki;
    Bytes ecSpki;
  };

  // RSA gets a 20-byte object id and EC gets none. Both ids must be 16 bytes long and listed, and
  // the RSA details must echo the label, object id, usage and id. Both public keys are converted
  // for the later signature checks.
  KeyPairs generateBoth() {
    KeyPairs made;
    const Bytes objectId(20, 0x5A);
    made.rsa = generate("RS256", "journey rsa", objectId);
    made.ec = generate("ES256", "journey ec", {});
    EXPECT_EQ(made.rsa.size(), 16u);
    EXPECT_EQ(made.ec.size(), 16u);
    std::vector<Bytes> listed = keyPairs();
    EXPECT_NE(std::find(listed.begin(), listed.end(), made.rsa), listed.end()) << "RSA key pair not listed";
    EXPECT_NE(std::find(listed.begin(), listed.end(), made.ec), listed.end()) << "EC key pair not listed";

    VelqorKeyPair rsa = details(made.rsa);
    EXPECT_EQ(rsa.algorithm, 2u);
    EXPECT_EQ(rsa.publicKeyLength, 256u) << "RSA-2048 modulus";
    EXPECT_STREQ(rsa.label, "journey rsa");
    EXPECT_EQ(Bytes(rsa.objectId, rsa.objectId + rsa.objectIdLength), objectId);
    EXPECT_EQ(rsa.keyUsage, 3u);
    EXPECT_EQ(0, std::memcmp(rsa.credentialId, made.rsa.data(), 16));
    VelqorKeyPair ec = details(made.ec);
    EXPECT_EQ(ec.algorithm, 5u);
    EXPECT_STREQ(ec.label, "journey ec");
    made.rsaSpki = publicKeyDer(rsa);
    made.ecSpki = publicKeyDer(ec);
    return made;
  }

  void certificateRoundTrip(const tests::KeyPair& subjectKey) {
    // At 2500 bytes the certificate is larger than the 2048-byte object limit of
    // linked-certificate tokens, so on those tokens it exercises the split into two objects.
    Bytes der = certificateOfSize(2500, subjectKey);
    ASSERT_EQ(der.size(), 2500u);
    Bytes certificateId;
    const Bytes objectId(12, 0xC3);
    ASSERT_EQ(writeCertificate(der, "journey certificate", objectId, certificateId), 0);
    ASSERT_EQ(certificateId.size(), 16u);

    std::vector<Bytes> listed = certificates();
    ASSERT_NE(std::find(listed.begin(), listed.end(), certificateId), listed.end()) << "first object not listed";
    VelqorCertificate first;
    Bytes back;
    ASSERT_EQ(readCertificate(certificateId, back, &first), 0);
    EXPECT_STREQ(first.label, "journey certificate");
    EXPECT_EQ(Bytes(first.objectId, first.objectId + first.objectIdLength), objectId);
    // Without linking there must be exactly one object, and it gives back the whole DER.
    if (!road_.linkedCertificates) {
      EXPECT_EQ(listed.size(), 1u);
      EXPECT_EQ(back, der) << "the certificate does not come back equal";
      return;
    }
    // The first object holds 2048 bytes; the linked object the rest, the marker and the first id.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(back, Bytes(der.begin(), der.begin() + 2048));
    // The second object is whichever listed id is not the first, so the order of the list is not
    // relied on.
    const Bytes& secondId = listed[0] == certificateId ? listed[1] : listed[0];
    Bytes second;
    ASSERT_EQ(readCertificate(secondId, second), 0);
    Bytes expected(der.begin() + 2048, der.end());
    expected.insert(expected.end(), kLinkMarker, kLinkMarker + 8);
    expected.insert(expected.end(), certificateId.begin(), certificateId.end());
    EXPECT_EQ(second, expected) << "linked object";
    // Appends only the tail from the second object (2500 − 2048 = 452 bytes), leaving out the
    // marker and id, so the joined bytes must equal the original DER.
    back.insert(back.end(), second.begin(), second.begin() + static_cast<long>(der.size() - 2048));
    EXPECT_EQ(back, der) << "the joined certificate does not come back equal";
  }

  void signAndDecrypt(const KeyPairs& keys) {
    // The hash includes the serial, so each token signs different data.
    Bytes hash = sha256("signed on " + road_.serial + " through the device interface");
    for (const auto& [credential, spki] : {std::make_pair(keys.rsa, keys.rsaSpki), std::make_pair(keys.ec, keys.ecSpki)}) {
      Bytes signature;
      ASSERT_EQ(sign(credential, hash, signature, road_.userPassword), 0);
      EXPECT_TRUE(verifiesHash(spki, hash, signature)) << signature.size() << "-byte signature does not verify";
      Bytes other = hash;
      // Flipping one bit of the hash must make verification fail, which shows the check really
      // depends on the hash.
      other[5] ^= 0x40;
      EXPECT_FALSE(verifiesHash(spki, other, signature));
    }
    // A 32-byte secret is encrypted on the host with PKCS #1 v1.5 into 256 bytes, and the token
    // must return it unchanged.
    Bytes secret = sha256("a session key to unwrap");
    Bytes cipher = rsaEncrypt(keys.rsaSpki, secret);
    ASSERT_EQ(cipher.size(), 256u);
    Bytes plain;
    ASSERT_EQ(decrypt(keys.rsa, cipher, plain), 0);
    EXPECT_EQ(plain, secret);
  }

  // Starts from the full retry count, which must be above 1. The old password and a wrong signing
  // password each use one attempt, and the right password restores the full count.
  void changePasswordAndCountRetries(const Bytes& rsaKey) {
    const std::string changed = "journey-pin-2";
    int full = retriesLeft();
    ASSERT_GT(full, 1);
    ASSERT_EQ(withResend([&] { return device().changeTokenPin(id(), road_.userPassword, changed); }), 0);
    std::string old = road_.userPassword;
    // Switched right after the change succeeds, so the checks and later steps use the new
    // password.
    road_.userPassword = changed;

    EXPECT_NE(checkPassword(old), 0) << "the old password still passes";
    EXPECT_EQ(retriesLeft(), full - 1) << "a wrong password must use one attempt";
    Bytes hash = sha256("retry"), signature;
    EXPECT_NE(sign(rsaKey, hash, signature, "not-the-password"), 0);
    EXPECT_EQ(retriesLeft(), full - 2);
    EXPECT_EQ(checkPassword(changed), 0);
    EXPECT_EQ(retriesLeft(), full) << "the right password gives the attempts back";
    EXPECT_EQ(sign(rsaKey, hash, signature, changed), 0);
  }

  void rename(const std::string& name) {
    ASSERT_EQ(withResend([&] { return device().setTokenName(id(), name); }), 0);
    EXPECT_EQ(tokenName(), name);
  }

  void factoryReset(const std::string& freshUserPassword) {
    // Uses the SO password. The fresh user password is stored before the checks so that later
    // calls authenticate with it.
    ASSERT_EQ(withResend([&] { return device().initializeToken(id(), road_.soPassword); }), 0);
    road_.userPassword = freshUserPassword;
    EXPECT_TRUE(keyPairs().empty()) << "key pairs left after a factory reset";
    EXPECT_TRUE(certificates().empty()) << "certificates left after a factory reset";
    // The default name after a reset; this check does not read road_.resetRenames.
    EXPECT_EQ(tokenName(), "VelqorKey");
    EXPECT_EQ(checkPassword(freshUserPassword), 0) << "the fresh user password does not pass";
  }

  // Everything above in order; the token must start fresh.
  void mainRoad(const tests::KeyPair& certificateKey) {
    KeyPairs keys = generateBoth();
    // A fatal failure inside generateBoth only ends that method, so it is checked here before the
    // steps that need the keys.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_FALSE(keys.rsaSpki.empty());
    certificateRoundTrip(certificateKey);
    signAndDecrypt(keys);
    changePasswordAndCountRetries(keys.rsa);
    // The name ends with the last four characters of the serial; substr throws if the serial has
    // fewer than four.
    rename("Journey " + road_.serial.substr(road_.serial.size() - 4));
    factoryReset("12345678");
  }

  // Lets tests read or adjust the shared state, such as the current password.
  Road& road() { return road_; }

 private:
  Road road_;
};

}  // namespace usb_journey
