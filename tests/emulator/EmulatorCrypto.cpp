/*
 * Thin wrappers over OpenSSL 3's EVP interfaces that turn failure into an empty vector, a null key
 * or nullopt rather than an error. Keys travel as PKey, a unique_ptr that frees the EVP_PKEY. The
 * local Owned alias does the same for contexts, big numbers, signatures, certificates and BIOs, so
 * every early return releases what was allocated. Size-reporting calls (sign, derive) are made
 * twice: first with a null buffer to learn the length, then into a buffer of that size, which is
 * trimmed to the length actually written.
 */
#include "tests/emulator/EmulatorCrypto.h"

#include <algorithm>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace velqor::emulator::crypto {
namespace {

// One deleter with an overload per OpenSSL type; Owned<T> picks the matching free function by
// argument type.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(BIO* b) const { BIO_free(b); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

// Maps the curve names callers use to OpenSSL group names; null makes generateEcKey return null.
const char* groupName(const std::string& curve) {
  if (curve == "P-256") return "prime256v1";
  if (curve == "P-384") return "secp384r1";
  if (curve == "P-521") return "secp521r1";
  return nullptr;
}

// Rounds the key's bit size up to whole bytes: P-256 gives 32, P-521 gives (521 + 7) / 8 = 66.
size_t ecFieldBytes(const EVP_PKEY* key) { return (static_cast<size_t>(EVP_PKEY_get_bits(key)) + 7) / 8; }

// BN_bn2binpad left-pads with zeros, so a value whose top byte is zero still takes the full width
// and X || Y or r || s can be split exactly in the middle.
void appendPadded(Bytes& out, const BIGNUM* n, size_t width) {
  Bytes buf(width);
  BN_bn2binpad(n, buf.data(), static_cast<int>(width));
  out.insert(out.end(), buf.begin(), buf.end());
}

// Builds a public key from an uncompressed point; the group is always prime256v1, so only P-256
// points load here.
PKey pointToKey(const Bytes& point65) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point65.data()),
                                        point65.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  return PKey(key);
}

}  // namespace

Bytes randomBytes(size_t n) {
  Bytes out(n);
  // A request for zero bytes skips the call; a failed random source empties the vector, so callers
  // never get zeros in place of random bytes.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) out.clear();
  return out;
}

Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

PKey generateEcKey(const std::string& curve) {
  const char* group = groupName(curve);
  if (!group) return nullptr;
  // The EC form of EVP_PKEY_Q_keygen takes the group name as its extra argument.
  return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
}

PKey generateRsaKey(int bits) {
  // The RSA form of EVP_PKEY_Q_keygen reads its variadic argument as size_t, hence the cast.
  return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

bool isRsa(const EVP_PKEY* key) { return EVP_PKEY_is_a(key, "RSA"); }

Bytes publicKeyDer(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null output pointer i2d_PUBKEY allocates the buffer itself; it is copied out and
  // released with OPENSSL_free.
  int len = i2d_PUBKEY(const_cast<EVP_PKEY*>(key), &der);
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Bytes ecPointXY(const EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  Bytes out;
  // Both coordinates must be readable; for a key without them, such as RSA, the result is empty.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1) {
    size_t width = ecFieldBytes(key);
    appendPadded(out, x, width);
    appendPadded(out, y, width);
  }
  // BN_free accepts null, so this runs on every path.
  BN_free(x);
  BN_free(y);
  return out;
}

PKey loadPublicKey(const Bytes& bytes) {
  if (bytes.empty()) return nullptr;
  // The attempts go from most specific to least: a 65-byte buffer starting with 0x04 is taken as
  // an uncompressed P-256 point before any parsing.
  if (bytes.size() == 65 && bytes[0] == 0x04) return pointToKey(bytes);
  const unsigned char* p = bytes.data();
  if (EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size()))) return PKey(key);
  // d2i calls advance the pointer they are given, so it is reset before the next DER attempt.
  p = bytes.data();
  if (Owned<X509> cert{d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))})
    return PKey(X509_get_pubkey(cert.get()));
  Owned<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)) return PKey(key);
  // The first PEM read consumed the BIO, so a fresh one over the same bytes is needed for the
  // certificate attempt.
  bio.reset(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (Owned<X509> cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)})
    return PKey(X509_get_pubkey(cert.get()));
  return nullptr;
}

PKey publicKeyFromPfx(const Bytes& pfx, const std::string& password) {
  const unsigned char* p = pfx.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
  if (!p12) return nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // PKCS12_parse hands back a key and certificate the caller owns; both are freed below whichever
  // one is used.
  int ok = PKCS12_parse(p12, password.c_str(), &key, &cert, nullptr);
  PKCS12_free(p12);
  PKey result;
  // The certificate's public key is preferred; only when there is no certificate is the private
  // key duplicated, which still carries its public half.
  if (ok == 1 && cert) result.reset(X509_get_pubkey(cert));
  if (ok == 1 && !result && key) result.reset(EVP_PKEY_dup(key));
  EVP_PKEY_free(key);
  X509_free(cert);
  return result;
}

PKey loadPrivateKey(const Bytes& bytes) {
  if (bytes.empty()) return nullptr;
  const unsigned char* p = bytes.data();
  // d2i_AutoPrivateKey detects PKCS #8 or traditional DER; anything else falls through to PEM.
  if (EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size()))) return PKey(key);
  Owned<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  // A refusing password callback: an encrypted PEM must never prompt on the terminal.
  auto noPassword = [](char*, int, int, void*) { return 0; };
  return PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
}

PKey p256FromXY(const Bytes& xy) {
  // Anything but exactly 64 bytes (32-byte X and Y) is refused; the 0x04 prefix then makes the
  // 65-byte point pointToKey expects.
  if (xy.size() != 64) return nullptr;
  Bytes point(65, 0x04);  // sized at once: growing a one-byte vector trips GCC's bounds warning
  std::copy(xy.begin(), xy.end(), point.begin() + 1);
  return pointToKey(point);
}

std::optional<Bytes> ecdh(EVP_PKEY* privateKey, EVP_PKEY* peer) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(privateKey, nullptr));
  size_t len = 0;
  // The first derive call with a null buffer only reports the secret's size; the second writes it,
  // and the written length may be smaller, hence the resize.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
    return std::nullopt;
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) <= 0) return std::nullopt;
  secret.resize(len);
  return secret;
}

Bytes ecdsaSignSha256Der(EVP_PKEY* privateKey, const Bytes& data) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // EVP_DigestSign hashes with SHA-256 itself, so data is the whole message; the DER encoding's
  // length varies from signature to signature, so it is trimmed after the second call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, privateKey) <= 0 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0)
    return {};
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) <= 0) return {};
  sig.resize(len);
  return sig;
}

bool ecdsaVerifySha256Der(EVP_PKEY* publicKey, const Bytes& data, const Bytes& derSignature) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, publicKey) <= 0) return false;
  // Only 1 means a valid signature; 0 and negative errors both become false.
  return EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(), data.data(), data.size()) == 1;
}

std::optional<Bytes> ecdsaSignDigestRaw(EVP_PKEY* privateKey, const Bytes& digest) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(privateKey, nullptr));
  size_t len = 0;
  // EVP_PKEY_sign signs the digest as given, without hashing it, and yields a DER signature.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) <= 0)
    return std::nullopt;
  Bytes der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) <= 0) return std::nullopt;
  const unsigned char* p = der.data();
  // The DER is parsed back so r and s can be laid out at fixed width: a P-384 key gives 48 + 48 =
  // 96 bytes.
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return std::nullopt;
  size_t width = ecFieldBytes(privateKey);
  Bytes raw;
  appendPadded(raw, ECDSA_SIG_get0_r(sig.get()), width);
  appendPadded(raw, ECDSA_SIG_get0_s(sig.get()), width);
  return raw;
}

std::optional<Bytes> rsaSignPkcs1(EVP_PKEY* privateKey, const Bytes& input) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(privateKey, nullptr));
  size_t len = 0;
  // No digest is set on the context, so the input is padded and signed as is; a caller wanting a
  // standard signature passes the result of wrapInDigestInfo.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, input.data(), input.size()) <= 0)
    return std::nullopt;
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, input.data(), input.size()) <= 0) return std::nullopt;
  sig.resize(len);
  return sig;
}

Bytes wrapInDigestInfo(const Bytes& hash) {
  // DER prefixes of DigestInfo { AlgorithmIdentifier { oid, NULL }, OCTET STRING } per hash size.
  static const Bytes md5{0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86,
                         0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
  static const Bytes sha1{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                          0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  static const Bytes sha256Prefix{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  static const Bytes sha384Prefix{0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
  static const Bytes sha512Prefix{0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  const Bytes* prefix = nullptr;
  // The hash length alone picks the prefix: a 32-byte input gets the SHA-256 prefix in front of
  // it, while a 28-byte or empty input has no entry and comes back unchanged.
  switch (hash.size()) {
    case 16: prefix = &md5; break;
    case 20: prefix = &sha1; break;
    case 32: prefix = &sha256Prefix; break;
    case 48: prefix = &sha384Prefix; break;
    case 64: prefix = &sha512Prefix; break;
    default: return hash;
  }
  Bytes out = *prefix;
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

std::optional<Bytes> gcmEncrypt(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plaintext) {
  // Only 32-byte keys (AES-256) are taken; the IV length is set explicitly because GCM's default
  // is 12 bytes.
  if (key.size() != 32 || iv.empty()) return std::nullopt;
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Room for the ciphertext, which GCM makes the same size as the plaintext, plus the 16-byte tag:
  // 10 bytes in give 26 out.
  Bytes out(plaintext.size() + 16);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1)
    return std::nullopt;
  // AAD goes in with a null output buffer; empty AAD and empty plaintext skip their update calls.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return std::nullopt;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return std::nullopt;
  written += len;
  // The tag can only be read after Final; it is written right after the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + written) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(written) + 16);
  return out;
}

std::optional<Bytes> gcmDecrypt(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& sealed) {
  // Anything shorter than a tag cannot be sealed data; exactly 16 bytes is an empty plaintext.
  if (key.size() != 32 || iv.empty() || sealed.size() < 16) return std::nullopt;
  size_t ctLen = sealed.size() - 16;
  Bytes tag(sealed.end() - 16, sealed.end());
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  Bytes out(ctLen + 16);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1)
    return std::nullopt;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  int written = 0;
  if (ctLen > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(), static_cast<int>(ctLen)) != 1)
    return std::nullopt;
  // The expected tag must be set before Final, which then fails, giving nullopt, when data, AAD,
  // key or IV do not match.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(written + len));
  return out;
}

Bytes selfSignedCertificate(EVP_PKEY* key, const std::string& commonName) {
  Owned<X509> cert(X509_new());
  if (!cert) return {};
  // Version value 2 encodes X.509 v3; the serial is fixed at 1.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Valid from now for ten 365-day years.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 10);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // Issuer equals subject, and the certificate is signed by the key it certifies, which makes it
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  // Signed with SHA-256 by the same key whose public half it carries.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return {};
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace velqor::emulator::crypto
