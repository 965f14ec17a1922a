/*
 * Emulates the chip's key store: key objects indexed by reference, each created empty from an
 * 11-byte description. An object is then filled by loading (RSA modulus and private exponent, or
 * EC curve parameters checked against a named curve) or by on-chip generation.
 * setSignatureEnvironment and setDecipherEnvironment pick the key, and for signing the algorithm,
 * that later sign and decipher calls use; remove and clear drop those picks. RSA work is raw
 * modular exponentiation with PKCS#1 v1.5 type 1 padding built here, while EC signing uses OpenSSL
 * ECDSA and returns r || s.
 */
#include "tests/emulator/chip/ChipKeys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "tests/support/Hex.h"

namespace velqor::chip {

namespace {

// Status create answers when the reference is already taken.
constexpr uint16_t kAlreadyExists = 0x6A89;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// hashLength is the exact hash size sign accepts for this algorithm reference.
struct Algorithm {
  uint8_t reference;
  uint8_t keyType;
  size_t hashLength;
  const char* digestInfo;  // RSA only: the DigestInfo prefix in hex
};

// Maps each algorithm reference to its key type and required hash length; RSA entries also carry
// the hex prefix placed before the hash.
const Algorithm kAlgorithms[] = {
    {0x0A, kKeyTypeRsa, 20, "3021300906052B0E03021A05000414"},
    {0x27, kKeyTypeRsa, 28, "302D300D06096086480165030402040500041C"},
    {0x28, kKeyTypeRsa, 32, "3031300D060960864801650304020105000420"},
    {0x29, kKeyTypeRsa, 48, "3041300D060960864801650304020205000430"},
    {0x2A, kKeyTypeRsa, 64, "3051300D060960864801650304020305000440"},
    {0x11, kKeyTypeEc, 20, ""},
    {0x25, kKeyTypeEc, 28, ""},
    {0x21, kKeyTypeEc, 32, ""},
    {0x22, kKeyTypeEc, 48, ""},
    {0x26, kKeyTypeEc, 64, ""},
};

const Algorithm* findAlgorithm(uint8_t reference) {
  for (const Algorithm& algorithm : kAlgorithms) {
    if (algorithm.reference == reference) return &algorithm;
  }
  return nullptr;
}

// Only 256, 384 and 521 bits are supported; anything else gives NID_undef, which create rejects.
int curveOfSize(uint16_t bits) {
  switch (bits) {
    case 256: return NID_X9_62_prime256v1;
    case 384: return NID_secp384r1;
    case 521: return NID_secp521r1;
    default: return NID_undef;
  }
}

// Any other nid, including NID_undef, maps to "P-521".
const char* curveName(int nid) {
  switch (nid) {
    case NID_X9_62_prime256v1: return "P-256";
    case NID_secp384r1: return "P-384";
    default: return "P-521";
  }
}

// Rounds bits up to whole bytes: 256 gives 32, and 521 gives 66.
size_t fieldLength(uint16_t bits) { return (bits + 7) / 8; }

// Big-endian, left-padded with zeros; a number too large for length gives empty.
Bytes padded(const BIGNUM* number, size_t length) {
  Bytes out(length);
  if (BN_bn2binpad(number, out.data(), static_cast<int>(length)) < 0) return {};
  return out;
}

// A length of 0 keeps the number's own minimal width, as used for the public exponent. The value
// is wiped on free because this also reads the private exponent.
Bytes bnParam(const EVP_PKEY* key, const char* name, size_t length) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return {};
  Bytes out = length ? padded(value, length) : padded(value, static_cast<size_t>(BN_num_bytes(value)));
  BN_clear_free(value);
  return out;
}

// The record the host sends for a curve: 0C, p, a, b, G, n (each with a 2-byte length), 00 01,
// and a private-key field.
Bytes curveRecord(int nid, size_t length) {
  // Field lengths all use length, the byte width of the curve's field.
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  Number p(BN_new(), BN_free), a(BN_new(), BN_free), b(BN_new(), BN_free);
  if (!group || EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1) return {};
  // Uncompressed point size: 65 bytes for P-256, 133 for P-521.
  Bytes generator(2 * length + 1);
  if (EC_POINT_point2oct(group.get(), EC_GROUP_get0_generator(group.get()), POINT_CONVERSION_UNCOMPRESSED,
                         generator.data(), generator.size(), nullptr) != generator.size()) {
    return {};
  }
  Bytes record = {kKeyTypeEc};
  // Each field gets a big-endian two-byte length, so a 32-byte p becomes 00 20 followed by 32
  // bytes.
  auto field = [&record](const Bytes& value) {
    record.push_back(static_cast<uint8_t>(value.size() >> 8));
    record.push_back(static_cast<uint8_t>(value.size()));
    record.insert(record.end(), value.begin(), value.end());
  };
  field(padded(p.get(), length));
  field(padded(a.get(), length));
  field(padded(b.get(), length));
  field(generator);
  field(padded(EC_GROUP_get0_order(group.get()), length));
  return record;
}

// Returns base^exponent mod modulus, padded to the modulus width. A base not below the modulus, or
// any OpenSSL failure, gives empty.
Bytes modExp(const Bytes& base, const Bytes& exponent, const Bytes& modulus) {
  Number b(BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr), BN_free);
  Number e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr), BN_clear_free);
  Number m(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr), BN_free);
  Number r(BN_new(), BN_free);
  BN_CTX* ctx = BN_CTX_new();
  bool ok = b && e && m && r && ctx && BN_cmp(b.get(), m.get()) < 0 &&
            BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx) == 1;
  BN_CTX_free(ctx);
  return ok ? padded(r.get(), modulus.size()) : Bytes{};
}

}  // namespace

// security holds the top two bits of the description's first byte (0x80 or 0xC0). hasKey is set by
// an RSA load or by generation, parametersLoaded by an EC load, and ec holds the generated EC key.
struct ChipKeyObject {
  uint8_t security = 0x80;
  uint8_t type = kKeyTypeRsa;
  uint16_t bits = 0;
  bool parametersLoaded = false;
  bool hasKey = false;
  Bytes modulus;
  Bytes privateExponent;
  Bytes publicExponent;  // empty for a loaded key
  Pkey ec{nullptr, EVP_PKEY_free};
};

// Defined here, where ChipKeyObject is complete, so the map's unique_ptrs can delete it.
ChipKeys::ChipKeys() = default;
ChipKeys::~ChipKeys() = default;

// Also forgets the environment, whose references would otherwise name slots that are gone.
void ChipKeys::clear() {
  objects_.clear();
  forgetEnvironment();
}

void ChipKeys::forgetEnvironment() {
  signKey_.reset();
  signAlgorithm_ = 0;
  decipherKey_.reset();
}

// Non-owning pointer, null for an unknown reference; it stops being valid when the slot is
// replaced or removed.
ChipKeyObject* ChipKeys::object(uint8_t reference) {
  auto found = objects_.find(reference);
  return found == objects_.end() ? nullptr : found->second.get();
}

const ChipKeyObject* ChipKeys::object(uint8_t reference) const {
  auto found = objects_.find(reference);
  return found == objects_.end() ? nullptr : found->second.get();
}

// Data is 00 followed by the reference. Selections naming the removed key are dropped, so a later
// key created at the same reference is not used without a new environment.
uint16_t ChipKeys::remove(const Bytes& data) {
  if (data.size() != 2 || data[0] != 0x00) return sw::kWrongData;
  if (!objects_.erase(data[1])) return sw::kReferenceNotFound;
  if (signKey_ == data[1]) signKey_.reset();
  if (decipherKey_ == data[1]) decipherKey_.reset();
  return sw::kSuccess;
}

// The first byte holds the reference in its low six bits and the security in its top two; for
// example, 0x85 gives reference 5 with security 0x80. Bytes 2-3 are the big-endian bit size, so 08
// 00 means 2048, and bytes 4-10 are not read.
uint16_t ChipKeys::create(const Bytes& description) {
  if (description.size() != 11) return sw::kWrongLength;
  const uint8_t reference = description[0] & 0x3F;
  const uint8_t security = description[0] & 0xC0;
  const uint8_t type = description[1];
  const uint16_t bits = static_cast<uint16_t>(description[2] << 8 | description[3]);
  if (reference < kFirstKeyReference || reference > kLastKeyReference || (security != 0x80 && security != 0xC0)) {
    return sw::kWrongData;
  }
  const bool rsa = type == kKeyTypeRsa && (bits == 1024 || bits == 2048 || bits == 3072 || bits == 4096);
  const bool ec = type == kKeyTypeEc && curveOfSize(bits) != NID_undef;
  if (!rsa && !ec) return sw::kWrongData;
  // create never replaces an existing object, while install does.
  if (object(reference)) return kAlreadyExists;
  auto key = std::make_unique<ChipKeyObject>();
  key->security = security;
  key->type = type;
  key->bits = bits;
  objects_[reference] = std::move(key);
  return sw::kSuccess;
}

uint16_t ChipKeys::load(uint8_t p2, const Bytes& data) {
  // Only the low six bits of P2 name the key.
  ChipKeyObject* key = object(p2 & 0x3F);
  if (!key) return sw::kReferenceNotFound;
  if (data.empty() || data[0] != key->type) return sw::kWrongData;
  if (key->type == kKeyTypeRsa) {
    // 05, n length, n, d length, d
    const size_t k = key->bits / 8;
    if (data.size() < 3) return sw::kWrongData;
    const size_t nLength = static_cast<size_t>(data[1] << 8 | data[2]);
    if (nLength != k || data.size() < 5 + nLength) return sw::kWrongData;
    const size_t dLength = static_cast<size_t>(data[3 + nLength] << 8 | data[4 + nLength]);
    // d may be shorter than the modulus but must exactly fill the rest of the data.
    if (dLength == 0 || dLength > k || data.size() != 5 + nLength + dLength) return sw::kWrongData;
    key->modulus.assign(data.begin() + 3, data.begin() + 3 + static_cast<long>(nLength));
    key->privateExponent.assign(data.begin() + 5 + static_cast<long>(nLength), data.end());
    // With no public exponent stored, publicKeyInfo answers empty for a loaded RSA key.
    key->publicExponent.clear();
    // The leading byte must have its top bit set, so the modulus is exactly bits long.
    if (!(key->modulus[0] & 0x80)) return sw::kWrongData;  // a modulus of the object's full size
    key->hasKey = true;
    return sw::kSuccess;
  }
  // EC loading only checks the data and sets a flag; the private-key field's length is checked but
  // its bytes are not kept. For P-256 the record is 1 + 4 × (2 + 32) + (2 + 65) = 204 bytes, so
  // data must be 204 + 2 + 2 + 32 = 240 bytes.
  const size_t length = fieldLength(key->bits);
  const Bytes expected = curveRecord(curveOfSize(key->bits), length);
  // The record up to and including the order, then 00 01, then the private-key field.
  if (expected.empty() || data.size() != expected.size() + 2 + 2 + length ||
      !std::equal(expected.begin(), expected.end(), data.begin()) || data[expected.size()] != 0x00 ||
      data[expected.size() + 1] != 0x01 || data[expected.size() + 2] != static_cast<uint8_t>(length >> 8) ||
      data[expected.size() + 3] != static_cast<uint8_t>(length)) {
    return sw::kWrongData;
  }
  key->parametersLoaded = true;
  return sw::kSuccess;
}

// EC keys need their parameters loaded first, while RSA keys can be generated directly. On
// success, the answer is the new public key with 9000.
Bytes ChipKeys::generate(uint8_t reference) {
  ChipKeyObject* key = object(reference);
  if (!key) return answer(sw::kReferenceNotFound);
  if (key->type == kKeyTypeEc && !key->parametersLoaded) return answer(sw::kConditionsOfUse);
  if (!install(reference, key->security, key->type, key->bits)) return answer(sw::kConditionsOfUse);
  return answer(publicKey(reference), sw::kSuccess);
}

// Builds a fresh object and replaces the slot, discarding anything loaded before, but keeps
// parametersLoaded true for EC. RSA n and d are padded to bits/8 bytes, while e keeps its minimal
// width.
bool ChipKeys::install(uint8_t reference, uint8_t security, uint8_t type, uint16_t bits) {
  auto key = std::make_unique<ChipKeyObject>();
  key->security = security;
  key->type = type;
  key->bits = bits;
  key->parametersLoaded = type == kKeyTypeEc;
  if (type == kKeyTypeRsa) {
    Pkey pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), EVP_PKEY_free);
    if (!pair) return false;
    key->modulus = bnParam(pair.get(), OSSL_PKEY_PARAM_RSA_N, bits / 8);
    key->privateExponent = bnParam(pair.get(), OSSL_PKEY_PARAM_RSA_D, bits / 8);
    key->publicExponent = bnParam(pair.get(), OSSL_PKEY_PARAM_RSA_E, 0);
  } else {
    key->ec.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveName(curveOfSize(bits))));
    if (!key->ec) return false;
  }
  key->hasKey = true;
  objects_[reference] = std::move(key);
  return true;
}

bool ChipKeys::holdsKey(uint8_t reference) const {
  const ChipKeyObject* key = object(reference);
  return key && key->hasKey;
}

// RSA returns the modulus. EC returns the uncompressed point, whose buffer is 1 + 2 × field bytes
// (65 for P-256).
Bytes ChipKeys::publicKey(uint8_t reference) const {
  const ChipKeyObject* key = object(reference);
  if (!key || !key->hasKey) return {};
  if (key->type == kKeyTypeRsa) return key->modulus;
  Bytes point(1 + 2 * fieldLength(key->bits));
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key->ec.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1) {
    return {};
  }
  point.resize(length);
  return point;
}

// Gives DER SubjectPublicKeyInfo. The first i2d_PUBKEY call only measures the length, and the
// second writes into the buffer. EC duplicates the generated key, while RSA builds a public key
// from n and e.
Bytes ChipKeys::publicKeyInfo(uint8_t reference) const {
  const ChipKeyObject* key = object(reference);
  if (!key || !key->hasKey) return {};
  Pkey pub(nullptr, EVP_PKEY_free);
  if (key->type == kKeyTypeEc) {
    pub.reset(EVP_PKEY_dup(key->ec.get()));
  } else {
    if (key->publicExponent.empty()) return {};
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    Number n(BN_bin2bn(key->modulus.data(), static_cast<int>(key->modulus.size()), nullptr), BN_free);
    Number e(BN_bin2bn(key->publicExponent.data(), static_cast<int>(key->publicExponent.size()), nullptr), BN_free);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* made = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &made, EVP_PKEY_PUBLIC_KEY, params);
    pub.reset(made);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
  }
  if (!pub) return {};
  int length = i2d_PUBKEY(pub.get(), nullptr);
  if (length <= 0) return {};
  Bytes der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  i2d_PUBKEY(pub.get(), &out);
  return der;
}

// Data is 91 02, the algorithm reference, then the key with its top bit masked off. The old
// selection is dropped first, so a failure leaves none. Whether the key holds material is checked
// only at sign.
uint16_t ChipKeys::setSignatureEnvironment(const Bytes& data) {
  signKey_.reset();
  if (data.size() != 4 || data[0] != 0x91 || data[1] != 0x02) return sw::kWrongData;
  const Algorithm* algorithm = findAlgorithm(data[2]);
  const ChipKeyObject* key = object(data[3] & 0x7F);
  if (!key) return sw::kReferenceNotFound;
  if (!algorithm || algorithm->keyType != key->type) return sw::kWrongData;
  signKey_ = static_cast<uint8_t>(data[3] & 0x7F);
  signAlgorithm_ = data[2];
  return sw::kSuccess;
}

// Data is 83 01 followed by the reference, and only RSA keys qualify.
uint16_t ChipKeys::setDecipherEnvironment(const Bytes& data) {
  decipherKey_.reset();
  if (data.size() != 3 || data[0] != 0x83 || data[1] != 0x01) return sw::kWrongData;
  const ChipKeyObject* key = object(data[2]);
  if (!key) return sw::kReferenceNotFound;
  if (key->type != kKeyTypeRsa) return sw::kWrongData;
  decipherKey_ = data[2];
  return sw::kSuccess;
}

// For a 256-byte modulus and a 51-byte DigestInfo, the block is 00 01, then 202 bytes of FF, then
// 00, then the DigestInfo. The + 11 check keeps room for 00 01, at least eight FF bytes, and the
// 00 separator.
Bytes ChipKeys::sign(const Bytes& hash) {
  if (!signKey_) return answer(sw::kConditionsOfUse);
  const ChipKeyObject* key = object(*signKey_);
  const Algorithm* algorithm = findAlgorithm(signAlgorithm_);
  if (!key || !key->hasKey || !algorithm) return answer(sw::kConditionsOfUse);
  if (hash.size() != algorithm->hashLength) return answer(sw::kWrongLength);
  if (key->type == kKeyTypeRsa) {
    Bytes digestInfo = test_hex::fromHex(algorithm->digestInfo);
    digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
    const size_t k = key->modulus.size();
    if (digestInfo.size() + 11 > k) return answer(sw::kWrongLength);
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[k - digestInfo.size() - 1] = 0x00;
    std::copy(digestInfo.begin(), digestInfo.end(), block.end() - static_cast<long>(digestInfo.size()));
    Bytes signature = modExp(block, key->privateExponent, key->modulus);
    return signature.empty() ? answer(sw::kConditionsOfUse) : answer(signature, sw::kSuccess);
  }
  // EC signs the given hash directly. The DER signature is then split into r and s, each padded to
  // the field length, giving 64 bytes for P-256 and 132 for P-521.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key->ec.get(), nullptr);
  Bytes der(256);
  size_t length = der.size();
  bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der.data(), &length, hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return answer(sw::kConditionsOfUse);
  const unsigned char* in = der.data();
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(length));
  if (!signature) return answer(sw::kConditionsOfUse);
  const size_t field = fieldLength(key->bits);
  Bytes raw = padded(ECDSA_SIG_get0_r(signature), field);
  Bytes s = padded(ECDSA_SIG_get0_s(signature), field);
  ECDSA_SIG_free(signature);
  raw.insert(raw.end(), s.begin(), s.end());
  return answer(raw, sw::kSuccess);
}

// Objects with security 0xC0 refuse deciphering, and the cryptogram must be exactly as long as the
// modulus. This is raw RSA with no padding removed, and a cryptogram not below the modulus gives
// 6A80.
Bytes ChipKeys::decipher(const Bytes& cryptogram) {
  if (!decipherKey_) return answer(sw::kConditionsOfUse);
  const ChipKeyObject* key = object(*decipherKey_);
  if (!key || !key->hasKey || key->security == 0xC0) return answer(sw::kConditionsOfUse);
  if (cryptogram.size() != key->modulus.size()) return answer(sw::kWrongLength);
  Bytes plain = modExp(cryptogram, key->privateExponent, key->modulus);
  return plain.empty() ? answer(sw::kWrongData) : answer(plain, sw::kSuccess);
}

}  // namespace velqor::chip
