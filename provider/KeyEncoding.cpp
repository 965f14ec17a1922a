/*
 * Maps token algorithm codes to key sizes and CNG names, and builds RSA public keys in DER by
 * hand. decodeHexBytes turns text into big-endian numbers, encodeDerUnsignedInteger and
 * encodeDerTlv wrap them, and encodeRsaPublicKeyInfo nests the two INTEGERs inside the outer
 * structures. rsaPublicNumbers works the other way: it splits a held key into modulus and
 * exponent, reading DER through OpenSSL's parameter interface. Both rsaPublicNumbers and
 * publicKeyInfoFor tell a held key's form by its first byte alone.
 */
#include "provider/KeyEncoding.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/cng/LibraryContext.h"

namespace provider {

uint32_t keyBitsForAlgorithm(int32_t algorithm) {
  switch (algorithm) {
    case 1: return 1024;
    case 2: return 2048;
    case 3: return 3072;
    case 4: return 4096;
    case 5: return 256;
    case 6: return 384;
    case 7: return 521;
    default: return 0;
  }
}

const char16_t* algorithmNameForKey(int32_t algorithm) {
  switch (algorithm) {
    case 5: return u"ECDSA_P256";
    case 6: return u"ECDSA_P384";
    case 7: return u"ECDSA_P521";
    default: return u"RSA";
  }
}

// These are the same codes 5..7 that keyBitsForAlgorithm sizes as curves and algorithmNameForKey
// names as ECDSA.
bool isEcAlgorithm(int32_t algorithm) { return algorithm >= 5 && algorithm <= 7; }

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}
}  // namespace

Bytes decodeHexBytes(const std::string& text) {
  std::string digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
  // The padding goes at the front so the value is kept: "abc" becomes "0abc", which gives 0A BC
  // instead of losing a digit. Empty text gives no bytes.
  if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
  Bytes out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(16 * hexValue(digits[i]) + hexValue(digits[i + 1])));
  }
  return out;
}

Bytes encodeDerLength(uint64_t length) {
  // Values below 128 use the short form. Larger values use the long form: 300 is 0x012C, so the
  // digits are 01 2C and the count byte 0x82 makes 82 01 2C. Zero gives the single byte 00.
  if (length < 128) return {static_cast<uint8_t>(length)};
  Bytes digits;
  for (uint64_t rest = length; rest != 0; rest >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(rest));
  digits.insert(digits.begin(), static_cast<uint8_t>(0x80 + digits.size()));
  return digits;
}

Bytes encodeDerTlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  Bytes length = encodeDerLength(content.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes encodeDerUnsignedInteger(const Bytes& bigEndian) {
  size_t first = 0;
  while (first < bigEndian.size() && bigEndian[first] == 0) ++first;
  Bytes content(bigEndian.begin() + static_cast<long>(first), bigEndian.end());
  // For example, 00 00 80 strips to 80, whose top bit would read as negative, so 00 80 is encoded
  // and the result is 02 02 00 80. An all-zero or empty input becomes 02 01 00.
  if (content.empty() || content[0] >= 0x80) content.insert(content.begin(), 0x00);
  return encodeDerTlv(0x02, content);
}

Bytes encodeRsaPublicKeyInfo(const Bytes& modulus, const Bytes& exponent) {
  Bytes numbers = encodeDerUnsignedInteger(modulus);
  Bytes e = encodeDerUnsignedInteger(exponent);
  numbers.insert(numbers.end(), e.begin(), e.end());
  // The leading 00 is the BIT STRING's count of unused bits, and the RSAPublicKey SEQUENCE follows
  // it.
  Bytes bitString{0x00};
  Bytes rsaPublicKey = encodeDerTlv(0x30, numbers);
  bitString.insert(bitString.end(), rsaPublicKey.begin(), rsaPublicKey.end());
  static const Bytes kRsaEncryption{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                    0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  Bytes body = kRsaEncryption;
  Bytes wrapped = encodeDerTlv(0x03, bitString);
  body.insert(body.end(), wrapped.begin(), wrapped.end());
  // kRsaEncryption is copied in unchanged ahead of the bit string, and the outer SEQUENCE wraps
  // both.
  return encodeDerTlv(0x30, body);
}

Bytes buildRsaPublicKeyInfo(const std::string& modulusHex, const std::string& exponentHex) {
  return encodeRsaPublicKeyInfo(decodeHexBytes(modulusHex), decodeHexBytes(exponentHex));
}

namespace {
Bytes bignumBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  // On failure the result is empty, which makes rsaPublicNumbers report false. BN_num_bytes gives
  // the minimal length, so the copy has no leading zero bytes.
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, out.data());
  BN_free(number);
  return out;
}
}  // namespace

bool rsaPublicNumbers(const Bytes& publicKey, RsaPublicNumbers& out) {
  if (publicKey.empty()) return false;
  if (publicKey[0] != 0x30) {
    size_t first = 0;
    while (first + 1 < publicKey.size() && publicKey[first] == 0) ++first;
    out.modulus.assign(publicKey.begin() + static_cast<long>(first), publicKey.end());
    out.exponent = {0x01, 0x00, 0x01};
    return true;
  }
  const unsigned char* cursor = publicKey.data();
  EVP_PKEY* key = platform::cng::decodePublicKeyInfo(&cursor, static_cast<long>(publicKey.size()));
  if (!key) return false;
  bool rsa = EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
  if (rsa) {
    out.modulus = bignumBytes(key, OSSL_PKEY_PARAM_RSA_N);
    out.exponent = bignumBytes(key, OSSL_PKEY_PARAM_RSA_E);
  }
  // The key is freed on both paths before the result is judged. A DER key that is not RSA leaves
  // out untouched.
  EVP_PKEY_free(key);
  return rsa && !out.modulus.empty() && !out.exponent.empty();
}

Bytes publicKeyInfoFor(const Bytes& publicKey) {
  if (!publicKey.empty() && publicKey[0] == 0x30) return publicKey;
  return encodeRsaPublicKeyInfo(publicKey, {0x01, 0x00, 0x01});
}

}  // namespace provider
