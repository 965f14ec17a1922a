/*
 * Wraps the OpenSSL calls the tests use both to check the provider's output and to build its
 * inputs. These cover parsing a SubjectPublicKeyInfo into an owned Key, making certificates around
 * token keys, and verifying RSA PKCS #1 v1.5 and raw r || s ECDSA signatures. They also make RSA
 * signatures and ciphertexts, CBC ciphertexts, and RSA keys in CNG public-blob form. The functions
 * keep no state and can be called in any order. A Key frees its EVP_PKEY when it goes out of
 * scope, while functions taking a raw EVP_PKEY* leave ownership with the caller.
 */
#pragma once
// OpenSSL as the independent judge of what the provider produces, and the maker of what it is fed:
// certificates for token keys, signatures, ciphertexts, RSA keys in CNG blob form.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace harness {

using Bytes = std::vector<unsigned char>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// d2i_PUBKEY advances the pointer it is given, so a local cursor is passed; a parse failure yields
// a Key holding null.
inline Key keyFromSpki(const Bytes& spki) {
  const unsigned char* cursor = spki.data();
  return Key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())), EVP_PKEY_free);
}

// i2d_PUBKEY allocates the output when handed a null pointer; a failed encode (negative length)
// gives an empty vector.
inline Bytes spkiOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

inline Bytes digest(const EVP_MD* md, const std::string& text) {
  // Sized for the largest digest, then shrunk to the length EVP_Digest reports, e.g. 32 bytes for
  // SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &length, md, nullptr);
  out.resize(length);
  return out;
}

// Gives the named parameter as minimal big-endian bytes with no leading zeros, or empty bytes when
// the key lacks it.
inline Bytes bignumBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, out.data());
  BN_free(number);
  return out;
}

// The CNG public blob of an RSA key: header, exponent, modulus.
inline Bytes rsaPublicBlob(EVP_PKEY* key) {
  Bytes n = bignumBytes(key, OSSL_PKEY_PARAM_RSA_N);
  Bytes e = bignumBytes(key, OSSL_PKEY_PARAM_RSA_E);
  uint32_t bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key));
  Bytes blob;
  // Six 32-bit header words, written little-endian: the fixed tag word, the key's bit length, the
  // exponent's byte count, the modulus byte count (bits rounded up, 256 for 2048 bits) and two
  // zeros.
  for (uint32_t v : {0x31415352u, bits, static_cast<uint32_t>(e.size()), (bits + 7) / 8, 0u, 0u}) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  blob.insert(blob.end(), e.begin(), e.end());
  // The minimal modulus is left-padded with zeros to the byte length in the header; for exponent
  // 65537 and a 2048-bit key the blob is 24 + 3 + 256 = 283 bytes.
  blob.insert(blob.end(), (bits + 7) / 8 - n.size(), 0);
  blob.insert(blob.end(), n.begin(), n.end());
  return blob;
}

// A certificate for the token key `spki`, issued by a throw-away CA key.
inline Bytes certificateFor(const Bytes& spki, const std::string& commonName) {
  Key subjectKey = keyFromSpki(spki);
  // The CA key is made fresh on each call and discarded, so the certificate carries the subject
  // key and name and chains to nothing the tests keep.
  Key ca(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509* certificate = X509_new();
  // Version value 2 is X.509 v3; the serial is fixed at 7, and validity runs from now for 86400
  // seconds, one day.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_NAME* issuer = X509_get_issuer_name(certificate);
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Harness CA"), -1,
                             -1, 0);
  X509_set_pubkey(certificate, subjectKey.get());
  X509_sign(certificate, ca.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  X509_free(certificate);
  return out;
}

// A certificate for `subjectKey` named `subject`, issued by `issuer` and signed with `signer`.
inline Bytes issuedCertificate(EVP_PKEY* subjectKey, const std::string& subject, const std::string& issuer,
                               EVP_PKEY* signer) {
  X509* made = X509_new();
  X509_set_version(made, 2);
  // The serial is the subject's length, e.g. 4 for "leaf", so certificates with subjects of
  // different lengths get different serials.
  ASN1_INTEGER_set(X509_get_serialNumber(made), static_cast<long>(subject.size()));
  X509_gmtime_adj(X509_getm_notBefore(made), 0);
  X509_gmtime_adj(X509_getm_notAfter(made), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(made), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(made), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuer.c_str()), -1, -1, 0);
  X509_set_pubkey(made, subjectKey);
  X509_sign(made, signer, EVP_sha256());
  unsigned char* der = nullptr;
  int length = i2d_X509(made, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  X509_free(made);
  return out;
}

inline Key keyOfCertificate(const Bytes& der) {
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (!certificate) return Key(nullptr, EVP_PKEY_free);
  // X509_get_pubkey returns its own reference, so the key outlives the certificate freed below.
  Key key(X509_get_pubkey(certificate), EVP_PKEY_free);
  X509_free(certificate);
  return key;
}

// RSA PKCS #1 v1.5 over a hash of `md`, or ECDSA given as r || s.
inline bool verifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash, const Bytes& signature) {
  Bytes checked = signature;
  const bool rsa = EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
  if (!rsa) {
    // The raw signature is split into equal halves, e.g. 64 bytes into 32-byte r and s, and
    // rebuilt as the DER structure EVP_PKEY_verify takes for EC keys.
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
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(context) == 1;
  // Only RSA gets the padding and digest, so the digest identifier inside the padding is checked;
  // for EC `md` is unused and `hash` is checked as given.
  if (ok && rsa) {
    ok = EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(context, md) == 1;
  }
  ok = ok && EVP_PKEY_verify(context, checked.data(), checked.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(context);
  return ok;
}

inline Bytes rsaSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  size_t length = 0;
  EVP_PKEY_sign_init(context);
  EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(context, md);
  // The first call, with a null buffer, only reports the signature size.
  EVP_PKEY_sign(context, nullptr, &length, hash.data(), hash.size());
  Bytes out(length);
  EVP_PKEY_sign(context, out.data(), &length, hash.data(), hash.size());
  out.resize(length);
  EVP_PKEY_CTX_free(context);
  return out;
}

// RSA encryption (PKCS #1 v1.5, or OAEP with SHA-1) and decryption.
inline Bytes rsaCrypt(EVP_PKEY* key, bool encrypt, bool oaep, const Bytes& input) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = (encrypt ? EVP_PKEY_encrypt_init(context) : EVP_PKEY_decrypt_init(context)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(context, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) == 1;
  // SHA-1 as the OAEP digest matches the padding information the router's decrypt passes.
  if (ok && oaep) ok = EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha1()) == 1;
  size_t length = 0;
  auto run = [&](unsigned char* out, size_t* outLength) {
    return encrypt ? EVP_PKEY_encrypt(context, out, outLength, input.data(), input.size())
                   : EVP_PKEY_decrypt(context, out, outLength, input.data(), input.size());
  };
  // A null output buffer asks for the size first; for decryption that is an upper bound, trimmed
  // to the real length after the second call. Any failing step gives empty bytes.
  ok = ok && run(nullptr, &length) == 1;
  Bytes out(length);
  ok = ok && run(out.data(), &length) == 1;
  EVP_PKEY_CTX_free(context);
  if (!ok) return {};
  out.resize(length);
  return out;
}

// CBC encryption with PKCS #7 padding.
inline Bytes cbcEncrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& plain) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // The 32 spare bytes cover the padding, which adds a whole block to full blocks: a 48-byte
  // message becomes 64 bytes with AES and 56 with triple DES.
  Bytes out(plain.size() + 32);
  int length = 0;
  int tail = 0;
  EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(context, out.data(), &length, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(context, out.data() + length, &tail);
  EVP_CIPHER_CTX_free(context);
  out.resize(static_cast<size_t>(length + tail));
  return out;
}

inline Bytes randomBytes(size_t count) {
  Bytes out(count);
  RAND_bytes(out.data(), static_cast<int>(count));
  return out;
}

}  // namespace harness
