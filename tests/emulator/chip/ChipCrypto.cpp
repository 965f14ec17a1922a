/*
 * Wraps OpenSSL for the chip: AES-128-CBC with padding disabled, CMAC, SHA digests, ISO 7816-4
 * padding, and brainpoolP256r1 arithmetic on 65-byte uncompressed points. Point operations decode
 * and check their inputs, compute with OpenSSL objects owned by unique_ptrs holding the matching
 * free function, and re-encode the result. Each failure path returns empty bytes, so callers
 * detect errors by checking for emptiness.
 */
#include "tests/emulator/chip/ChipCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace velqor::chip::crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using Group = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Inputs are rejected before OpenSSL unless key and IV are 16 bytes and data is non-empty whole
// blocks. With padding off, the output is exactly as long as the input; the extra block in out is
// only slack for the final call.
Bytes aesCbc(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
  if (key.size() != 16 || iv.size() != 16 || data.empty() || data.size() % 16 != 0) return {};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    return {};
  }
  // Without this, encrypting would add a padding block and decrypting would demand and strip one.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(data.size() + 16);
  int length = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &length, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + length, &tail) != 1) {
    return {};
  }
  out.resize(static_cast<size_t>(length + tail));
  return out;
}

// The buffer starts at the largest digest size and shrinks to the real length: 20 bytes for SHA-1,
// 32 for SHA-256.
Bytes digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) return {};
  out.resize(length);
  return out;
}

// Function-local static, built once on first use and shared by every point operation.
const EC_GROUP* curve() {
  static const Group group(EC_GROUP_new_by_curve_name(NID_brainpoolP256r1), EC_GROUP_free);
  return group.get();
}

// Accepts only 65 bytes starting with 04 that lie on the curve and are not at infinity; anything
// else gives a null pointer.
Point decode(const Bytes& encoded) {
  Point point(EC_POINT_new(curve()), EC_POINT_free);
  if (!point || encoded.size() != 65 || encoded[0] != 0x04 ||
      EC_POINT_oct2point(curve(), point.get(), encoded.data(), encoded.size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(curve(), point.get(), nullptr) != 1 || EC_POINT_is_at_infinity(curve(), point.get())) {
    return Point(nullptr, EC_POINT_free);
  }
  return point;
}

// Infinity has no uncompressed encoding and gives empty bytes; otherwise exactly 65 bytes must be
// written.
Bytes encode(const EC_POINT* point) {
  if (EC_POINT_is_at_infinity(curve(), point)) return {};
  Bytes out(65);
  if (EC_POINT_point2oct(curve(), point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) != 65) {
    return {};
  }
  return out;
}

}  // namespace

Bytes aesCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data) { return aesCbc(key, iv, data, true); }
Bytes aesCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data) { return aesCbc(key, iv, data, false); }
// CBC over one block with a zero IV equals plain block encryption; a block that is not 16 bytes
// gives empty.
Bytes aesBlock(const Bytes& key, const Bytes& block) { return aesCbc(key, Bytes(16, 0), block, true); }

// Mac and context are freed on every path after they are fetched. The chained conditions in ok
// skip the remaining steps as soon as one fails.
Bytes aesCmac(const Bytes& key, const Bytes& data) {
  if (key.size() != 16) return {};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  if (!mac) return {};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A mutable array because the parameter constructor takes char*; the length 0 lets OpenSSL
  // measure the string itself.
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  Bytes out(16);
  size_t length = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 && EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok || length != 16) return {};
  return out;
}

Bytes sha1(const Bytes& data) { return digest(EVP_sha1(), data); }
Bytes sha256(const Bytes& data) { return digest(EVP_sha256(), data); }

// Different sizes return false without comparing any bytes.
bool equalConstantTime(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Always adds at least one byte: 15 bytes become 16, and 16 bytes become 32.
Bytes pad(const Bytes& data) {
  Bytes out = data;
  out.push_back(0x80);
  while (out.size() % 16 != 0) out.push_back(0x00);
  return out;
}

// Trailing zeros are skipped; then a 0x80 must precede them, with fewer than 16 zeros. For
// example, AB 80 followed by fourteen 00 gives {AB}. Empty or all-zero input fails. Data that is
// only 80 00… gives empty bytes with ok true, so callers must check ok rather than emptiness.
Bytes unpad(const Bytes& data, bool& ok) {
  size_t end = data.size();
  while (end > 0 && data[end - 1] == 0x00) --end;
  ok = end > 0 && data[end - 1] == 0x80 && data.size() - end < 16;
  if (!ok) return {};
  return Bytes(data.begin(), data.begin() + static_cast<long>(end - 1));
}

namespace brainpool {

Bytes generator() { return encode(EC_GROUP_get0_generator(curve())); }

// The scalar is read big-endian. A result at infinity, such as from scalar zero, comes back empty
// through encode.
Bytes multiply(const Bytes& scalar, const Bytes& encoded) {
  Point point = decode(encoded);
  Number k(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr), BN_free);
  Point result(EC_POINT_new(curve()), EC_POINT_free);
  if (!point || !k || !result || EC_POINT_mul(curve(), result.get(), nullptr, point.get(), k.get(), nullptr) != 1) {
    return {};
  }
  return encode(result.get());
}

// A point plus its negation is infinity, which gives empty bytes.
Bytes add(const Bytes& a, const Bytes& b) {
  Point first = decode(a);
  Point second = decode(b);
  Point result(EC_POINT_new(curve()), EC_POINT_free);
  if (!first || !second || !result || EC_POINT_add(curve(), result.get(), first.get(), second.get(), nullptr) != 1) {
    return {};
  }
  return encode(result.get());
}

// Applies exactly the checks decode uses.
bool isValidPoint(const Bytes& point) { return decode(point) != nullptr; }

}  // namespace brainpool

}  // namespace velqor::chip::crypto
