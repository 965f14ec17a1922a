// The token's RSA and EC key material straight on OpenSSL: algorithm names, keys
// rebuilt from the components a host imports, PKCS #1 v1.5 encryption.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "tests/emulator/EmulatorState.h"

namespace velqor::emulator {
namespace {

constexpr unsigned long kPublicExponent = 65537;

// One deleter overloaded for every OpenSSL type this file owns, so Owned<T> picks the matching
// free function; BIGNUMs are cleared before release because they may hold private key parts.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
template <typename T>
using Owned = std::unique_ptr<T, BnFree>;

Owned<BIGNUM> toBn(const Bytes& bytes) {
  // Reads the bytes as an unsigned big-endian number; an empty vector gives zero, and a null
  // result means allocation failed.
  return Owned<BIGNUM>(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

Owned<BIGNUM> newBn() { return Owned<BIGNUM>(BN_new()); }

Bytes bnBytes(const BIGNUM* n, size_t width = 0) {
  // Width 0 means the minimal length, which is empty for the value zero; a larger width pads on
  // the left, so 0x0100 at width 4 becomes 00 00 01 00.
  size_t size = width ? width : static_cast<size_t>(BN_num_bytes(n));
  Bytes out(size);
  if (size) BN_bn2binpad(n, out.data(), static_cast<int>(size));
  return out;
}

Bytes rsaParam(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  // OpenSSL allocates the BIGNUM it returns, so it is freed here; a missing parameter gives an
  // empty vector.
  if (!EVP_PKEY_get_bn_param(key, name, &value)) return {};
  Bytes out = bnBytes(value);
  BN_clear_free(value);
  return out;
}

// Builds the key from its parts (factors and CRT values may be null) and proves it
// with one private and one public operation.
crypto::PKey buildRsa(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                      const BIGNUM* dp, const BIGNUM* dq, const BIGNUM* qinv) {
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d))
    return nullptr;
  // The CRT set is added only when all five parts are present; if any of them is null the key is
  // built from n, e and d alone.
  if (p && q && dp && dq && qinv &&
      (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
       !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q) ||
       !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) ||
       !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) ||
       !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv)))
    return nullptr;
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_KEYPAIR asks for both halves, so the private exponent must be accepted along with the
  // public parts.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0)
    return nullptr;
  // From here the key is owned by result, so each early return below frees it.
  crypto::PKey result(key);
  // A wrong exponent guess or a broken component shows in a round trip.
  Bytes probe = crypto::randomBytes(16);
  std::optional<Bytes> sealed = rsaEncryptPkcs1(result.get(), probe);
  std::optional<Bytes> opened = sealed ? rsaDecryptPkcs1(result.get(), *sealed) : std::nullopt;
  // A failure in either direction, or a decrypted value that differs from the probe, rejects the
  // key.
  if (!opened || *opened != probe) return nullptr;
  return result;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

size_t rsaModulusBytesForAlgorithm(const std::string& name) {
  // A trailing _UNMASKED (9 characters) is stripped first, so RS256_UNMASKED maps like RS256, to
  // 256 bytes.
  std::string base = endsWith(name, "_UNMASKED") ? name.substr(0, name.size() - 9) : name;
  if (base == "RS128") return 128;
  if (base == "RS256") return 256;
  if (base == "RS384") return 384;
  if (base == "RS512") return 512;
  // 0 means not an RSA name; generateForAlgorithm relies on this to fall through to the curves.
  return 0;
}

std::string curveForAlgorithm(const std::string& name) {
  if (name == "ES256") return "P-256";
  if (name == "ES384") return "P-384";
  if (name == "ES521") return "P-521";
  return {};
}

std::string algorithmNameFor(EVP_PKEY* key) {
  int bits = EVP_PKEY_get_bits(key);
  // Names invert the two tables above: a 2048-bit RSA key gives RS256, and a P-521 key reports 521
  // bits and gives ES521. Any key that is not RSA is named as EC.
  if (crypto::isRsa(key)) return "RS" + std::to_string(bits / 8);
  return "ES" + std::to_string(bits);
}

crypto::PKey generateForAlgorithm(const std::string& name) {
  // RS128 becomes a 1024-bit key; a name in neither table gives null.
  if (size_t bytes = rsaModulusBytesForAlgorithm(name)) return crypto::generateRsaKey(static_cast<int>(bytes * 8));
  std::string curve = curveForAlgorithm(name);
  return curve.empty() ? nullptr : crypto::generateEcKey(curve);
}

crypto::PKey rsaFromModulusAndPrivateExponent(const Bytes& n, const Bytes& d) {
  Owned<BIGNUM> bn = toBn(n), bd = toBn(d), be = newBn();
  // Only n and d are known, so e is taken as 65537, and the round trip in buildRsa rejects the key
  // when that guess does not fit d. A zero d is refused before any build.
  if (!bn || !bd || !be || BN_is_zero(bd.get()) || !BN_set_word(be.get(), kPublicExponent)) return nullptr;
  return buildRsa(bn.get(), be.get(), bd.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

crypto::PKey rsaFromModulusAndPrime(const Bytes& n, const Bytes& p) {
  Owned<BN_CTX> ctx(BN_CTX_new());
  Owned<BIGNUM> bn = toBn(n), bp = toBn(p), bq = newBn(), rem = newBn(), be = newBn();
  Owned<BIGNUM> p1 = newBn(), q1 = newBn(), phi = newBn(), d = newBn(), dp = newBn(), dq = newBn(), qinv = newBn();
  if (!ctx || !bn || !bp || !bq || !rem || !be || !p1 || !q1 || !phi || !d || !dp || !dq || !qinv) return nullptr;
  // A prime of 0 or 1 is refused outright.
  if (BN_is_zero(bp.get()) || BN_is_one(bp.get()) || !BN_set_word(be.get(), kPublicExponent)) return nullptr;
  // p must divide n exactly and leave a cofactor other than 1, so p equal to n is refused.
  if (!BN_div(bq.get(), rem.get(), bn.get(), bp.get(), ctx.get()) || !BN_is_zero(rem.get()) ||
      BN_is_one(bq.get()))
    return nullptr;
  // d is the inverse of e modulo (p-1)(q-1). For n=33 and p=3 this gives q=11, phi=20, d=13, dp=1,
  // dq=3 and qinv=2, though a key that small then fails buildRsa's 16-byte round trip. Any failing
  // step, such as e sharing a factor with phi, returns null.
  bool ok = BN_sub(p1.get(), bp.get(), BN_value_one()) && BN_sub(q1.get(), bq.get(), BN_value_one()) &&
            BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) &&
            BN_mod_inverse(d.get(), be.get(), phi.get(), ctx.get()) &&
            BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) && BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) &&
            BN_mod_inverse(qinv.get(), bq.get(), bp.get(), ctx.get());
  if (!ok) return nullptr;
  return buildRsa(bn.get(), be.get(), d.get(), bp.get(), bq.get(), dp.get(), dq.get(), qinv.get());
}

Bytes rsaModulus(EVP_PKEY* key) { return rsaParam(key, OSSL_PKEY_PARAM_RSA_N); }
Bytes rsaPublicExponent(EVP_PKEY* key) { return rsaParam(key, OSSL_PKEY_PARAM_RSA_E); }

Bytes reportedPublicKey(EVP_PKEY* key) {
  // RSA keys are reported as the bare modulus, left-padded to the key's byte size; any other key
  // as its DER public key.
  if (!crypto::isRsa(key)) return crypto::publicKeyDer(key);
  Bytes modulus = rsaModulus(key);
  size_t width = static_cast<size_t>(EVP_PKEY_get_size(key));
  if (modulus.size() < width) modulus.insert(modulus.begin(), width - modulus.size(), 0);
  return modulus;
}

std::optional<Bytes> rsaDecryptPkcs1(EVP_PKEY* key, const Bytes& ciphertext) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  // The first call only sizes the output; the second writes it and sets len to the real length,
  // which the resize then keeps.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ciphertext.data(), ciphertext.size()) <= 0)
    return std::nullopt;
  Bytes out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ciphertext.data(), ciphertext.size()) <= 0) return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<Bytes> rsaEncryptPkcs1(EVP_PKEY* key, const Bytes& plaintext) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  // PKCS #1 v1.5 encryption fails for plaintext longer than the modulus size minus 11 bytes, which
  // gives nullopt.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plaintext.data(), plaintext.size()) <= 0)
    return std::nullopt;
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plaintext.data(), plaintext.size()) <= 0) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace velqor::emulator
