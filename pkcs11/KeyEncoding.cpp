/*
 * Builds and reads the DER the module handles on the host. Small hand-written encoders cover
 * lengths, tag-length-value and INTEGER, and a bounded header reader parses input. OpenSSL is used
 * to parse public keys and ECDSA signatures and to verify. Public keys arrive as
 * SubjectPublicKeyInfo bytes and are decoded into an EVP_PKEY held by a unique_ptr, so every
 * return path frees it. Readers answer empty, false or nullopt on input they cannot place.
 */
#include "pkcs11/KeyEncoding.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/cng/LibraryContext.h"

namespace p11 {

namespace {

// Short form below 0x80; otherwise 0x80 plus the count of big-endian length bytes. Example: 300 is
// 0x012C, written 82 01 2C.
void appendLength(Bytes& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
    return;
  }
  Bytes digits;
  // Each pass puts the low byte in front, so the digits end most significant first with no leading
  // zero.
  for (size_t rest = length; rest > 0; rest >>= 8) digits.insert(digits.begin(), static_cast<unsigned char>(rest));
  out.push_back(static_cast<unsigned char>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

Bytes tagged(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes derInteger(const Bytes& value) {
  Bytes content = value;
  // DER INTEGERs are signed: a leading 00 keeps a top-bit value positive, and an empty value
  // becomes the single byte 00, so the INTEGER encodes zero.
  if (content.empty() || (content[0] & 0x80)) content.insert(content.begin(), 0x00);
  return tagged(0x02, content);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey publicKeyOf(const Bytes& subjectPublicKeyInfo) {
  const unsigned char* cursor = subjectPublicKeyInfo.data();
  return Pkey(platform::cng::decodePublicKeyInfo(&cursor, static_cast<long>(subjectPublicKeyInfo.size())));
}

// Reads one DER header at `at`: tag, content start and length; false when it does not fit.
bool readHeader(const unsigned char* data, size_t length, size_t at, unsigned char& tag, size_t& start,
                size_t& contentLength) {
  // A header needs at least a tag byte and one length byte.
  if (at + 2 > length) return false;
  tag = data[at];
  size_t cursor = at + 1;
  unsigned char first = data[cursor++];
  if (first < 0x80) {
    contentLength = first;
  } else {
    size_t digits = first & 0x7F;
    // Indefinite length (0x80 alone) and lengths of more than four bytes are refused, which keeps
    // contentLength within 32 bits in the shift loop.
    if (digits == 0 || digits > 4 || cursor + digits > length) return false;
    contentLength = 0;
    for (size_t i = 0; i < digits; ++i) contentLength = (contentLength << 8) | data[cursor++];
  }
  start = cursor;
  // Compared as length - start so a large contentLength cannot overflow an addition. Example: at
  // 0, bytes 30 82 01 00 give start 4 and length 256, accepted only if at least 260 bytes are
  // present.
  return contentLength <= length - start;
}

}  // namespace

Bytes buildRsaPublicKeyInfo(const Bytes& modulus, const Bytes& exponent) {
  static const Bytes algorithm = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  Bytes key = tagged(0x30, concat({derInteger(modulus), derInteger(exponent)}));
  key.insert(key.begin(), 0x00);  // no unused bits
  return tagged(0x30, concat({algorithm, tagged(0x03, key)}));
}

Bytes ecPointOctetString(const Bytes& subjectPublicKeyInfo) {
  const unsigned char* cursor = subjectPublicKeyInfo.data();
  X509_PUBKEY* parsed = d2i_X509_PUBKEY(nullptr, &cursor, static_cast<long>(subjectPublicKeyInfo.size()));
  if (parsed == nullptr) return {};
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* point = nullptr;
  int pointLength = 0;
  Bytes out;
  if (X509_PUBKEY_get0_param(&algorithm, &point, &pointLength, nullptr, parsed) == 1 &&
      OBJ_obj2nid(algorithm) == NID_X9_62_id_ecPublicKey && pointLength > 0) {
    // The point is borrowed from `parsed`, so it is copied into `out` before the free below.
    out = tagged(0x04, Bytes(point, point + pointLength));
  }
  X509_PUBKEY_free(parsed);
  return out;
}

size_t ecFieldBytes(const Bytes& subjectPublicKeyInfo) {
  Pkey key = publicKeyOf(subjectPublicKeyInfo);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return 0;
  // Bits are rounded up to whole bytes: 521 bits gives 66.
  return static_cast<size_t>((EVP_PKEY_get_bits(key.get()) + 7) / 8);
}

Bytes rawEcdsaSignature(const Bytes& signature, size_t fieldBytes) {
  if (fieldBytes == 0) return {};
  // An input exactly twice the field width is taken as raw r||s without parsing; any other length
  // must parse as DER.
  if (signature.size() == 2 * fieldBytes) return signature;
  const unsigned char* cursor = signature.data();
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size()));
  if (parsed == nullptr) return {};
  Bytes raw(2 * fieldBytes);
  // BN_bn2binpad left-pads each value with zeros to the field width and fails when the value is
  // wider, so an oversized r or s yields empty.
  const bool fits = BN_bn2binpad(ECDSA_SIG_get0_r(parsed), raw.data(), static_cast<int>(fieldBytes)) > 0 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), raw.data() + fieldBytes, static_cast<int>(fieldBytes)) > 0;
  ECDSA_SIG_free(parsed);
  return fits ? raw : Bytes();
}

bool verifyEcdsa(const Bytes& subjectPublicKeyInfo, const Bytes& digest, const Bytes& rawSignature) {
  Pkey key = publicKeyOf(subjectPublicKeyInfo);
  const size_t field = ecFieldBytes(subjectPublicKeyInfo);
  // The raw form must be exactly two field widths, for example 64 bytes for a 32-byte field.
  if (!key || field == 0 || rawSignature.size() != 2 * field || digest.empty()) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(rawSignature.data(), static_cast<int>(field), nullptr);
  BIGNUM* s = BN_bin2bn(rawSignature.data() + field, static_cast<int>(field), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only on success, so on any failure here they are
  // freed one by one.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  // OpenSSL verifies a DER signature, so the raw pair is encoded again; i2d allocates `der`, which
  // OPENSSL_free releases below.
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  bool valid = false;
  EVP_PKEY_CTX* context = platform::cng::newKeyContext(key.get());
  if (derLength > 0 && context != nullptr && EVP_PKEY_verify_init(context) == 1)
    valid = EVP_PKEY_verify(context, der, static_cast<size_t>(derLength), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(context);
  OPENSSL_free(der);
  return valid;
}

bool rsaPkcs1BlockHolds(const Bytes& subjectPublicKeyInfo, const Bytes& data, const Bytes& signature) {
  Pkey key = publicKeyOf(subjectPublicKeyInfo);
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return false;
  const int modulusBytes = EVP_PKEY_get_size(key.get());
  // A signature is exactly as long as the modulus; a shorter one would open as if zero-padded.
  if (modulusBytes <= 0 || signature.size() != static_cast<size_t>(modulusBytes)) return false;
  // The recovered content can be no longer than the modulus; recoveredLength comes back as the
  // actual content length.
  Bytes recovered(static_cast<size_t>(modulusBytes));
  size_t recoveredLength = recovered.size();
  EVP_PKEY_CTX* context = platform::cng::newKeyContext(key.get());
  // With PKCS #1 v1.5 padding set, OpenSSL strips the block padding and returns only the content.
  const bool opened = context != nullptr && EVP_PKEY_verify_recover_init(context) == 1 &&
                      EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                      EVP_PKEY_verify_recover(context, recovered.data(), &recoveredLength, signature.data(),
                                              signature.size()) == 1;
  EVP_PKEY_CTX_free(context);
  if (!opened) return false;
  recovered.resize(recoveredLength);
  // The comparison is over the whole length, so any extra or missing byte fails.
  return recovered == data;
}

std::optional<Bytes> digestInfoHash(const unsigned char* data, size_t length) {
  unsigned char tag = 0;
  size_t start = 0, content = 0;
  // The outer SEQUENCE must span the input exactly, so trailing bytes are refused.
  if (!readHeader(data, length, 0, tag, start, content) || tag != 0x30 || start + content != length)
    return std::nullopt;
  size_t algorithmStart = 0, algorithmLength = 0;
  // The algorithm identifier is skipped unread; only its length is used to find the next element.
  if (!readHeader(data, length, start, tag, algorithmStart, algorithmLength) || tag != 0x30) return std::nullopt;
  size_t hashStart = 0, hashLength = 0;
  // The OCTET STRING must end at the input's end and be non-empty.
  if (!readHeader(data, length, algorithmStart + algorithmLength, tag, hashStart, hashLength) || tag != 0x04 ||
      hashStart + hashLength != length || hashLength == 0)
    return std::nullopt;
  return Bytes(data + hashStart, data + hashStart + hashLength);
}

}  // namespace p11
