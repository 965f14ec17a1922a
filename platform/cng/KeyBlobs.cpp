/*
 * Converts between the CNG key-blob byte layouts and OpenSSL keys. Imports bound-check the header
 * (viewRsaBlob for RSA, importEccBlob for EC), turn each big-endian field into a BIGNUM and push
 * them through an OSSL_PARAM builder into buildKey. EC keys and private RSA keys that fail
 * keyIsConsistent are then refused, and the rest are wrapped with makeKeyHandle. Exports read the
 * key's parameters back with getBn and write a little-endian header followed by fields left-padded
 * to fixed widths. The kEccMagics table serves both directions, so a curve, usage and kind map to
 * one magic and back.
 */
#include "platform/cng/KeyBlobs.h"

#include "platform/cng/LibraryContext.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>

#include <memory>

namespace platform::cng {

// These names are compared by content in sameBlobType, so callers may pass their own copies of
// them.
const char16_t kEccPublicBlobType[] = u"ECCPUBLICBLOB";
const char16_t kEccPrivateBlobType[] = u"ECCPRIVATEBLOB";
const char16_t kRsaPublicBlobType[] = u"RSAPUBLICBLOB";
const char16_t kRsaPrivateBlobType[] = u"RSAPRIVATEBLOB";
const char16_t kRsaFullPrivateBlobType[] = u"RSAFULLPRIVATEBLOB";

namespace {

// These deleters release each OpenSSL object on every early return; BN_clear_free also zeroes the
// number, which matters because Bn holds private fields.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Reads four bytes least significant first: bytes 01 02 00 00 give 0x201, which is 513.
uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of readLe32, writing the least significant byte first.
void appendLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads a big-endian field into a new BIGNUM, returning null on failure; leading zero bytes are
// allowed. The int cast holds because every caller's length is bounded by viewRsaBlob or by the EC
// table.
Bn bnFrom(const uint8_t* bytes, size_t length) { return Bn(BN_bin2bn(bytes, static_cast<int>(length), nullptr)); }

// Appends n big-endian at exactly `width` bytes; false when it does not fit.
bool appendPadded(std::vector<uint8_t>& out, const BIGNUM* n, size_t width) {
  // out grows before the write, so on failure it keeps width extra bytes; the exporters then wipe
  // and drop the whole buffer. BN_bn2binpad left-pads with zeros, so a 31-byte X is written as 32
  // bytes, and it returns -1 when the number needs more than width bytes.
  size_t start = out.size();
  out.resize(start + width);
  return BN_bn2binpad(n, out.data() + start, static_cast<int>(width)) == static_cast<int>(width);
}

// Null when the key lacks the parameter (a public key asked for its private part) or the query
// fails; the result is owned and cleared on release.
Bn getBn(const EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) return nullptr;
  return Bn(n);
}

// Each row pairs an EC magic with its curve's coordinate size in bytes, its OpenSSL group name,
// the usage recorded on import and whether the magic belongs to a private blob.
struct EccMagicInfo {
  uint32_t magic;
  size_t coordinateBytes;
  const char* group;
  KeyUsage usage;
  bool privateBlob;
};

// Searched by magic on import and by size, usage and kind on export, so the two directions stay
// inverse; each combination appears once.
constexpr EccMagicInfo kEccMagics[] = {
    {kEcdhP256PublicMagic, 32, "prime256v1", KeyUsage::Ecdh, false},
    {kEcdhP256PrivateMagic, 32, "prime256v1", KeyUsage::Ecdh, true},
    {kEcdhP384PublicMagic, 48, "secp384r1", KeyUsage::Ecdh, false},
    {kEcdhP384PrivateMagic, 48, "secp384r1", KeyUsage::Ecdh, true},
    {kEcdhP521PublicMagic, 66, "secp521r1", KeyUsage::Ecdh, false},
    {kEcdhP521PrivateMagic, 66, "secp521r1", KeyUsage::Ecdh, true},
    {kEcdsaP256PublicMagic, 32, "prime256v1", KeyUsage::Ecdsa, false},
    {kEcdsaP256PrivateMagic, 32, "prime256v1", KeyUsage::Ecdsa, true},
    {kEcdsaP384PublicMagic, 48, "secp384r1", KeyUsage::Ecdsa, false},
    {kEcdsaP384PrivateMagic, 48, "secp384r1", KeyUsage::Ecdsa, true},
    {kEcdsaP521PublicMagic, 66, "secp521r1", KeyUsage::Ecdsa, false},
    {kEcdsaP521PrivateMagic, 66, "secp521r1", KeyUsage::Ecdsa, true},
};

// Null for any magic not in the table, RSA magics included, which importEccBlob then refuses.
const EccMagicInfo* findEccMagic(uint32_t magic) {
  for (const auto& info : kEccMagics)
    if (info.magic == magic) return &info;
  return nullptr;
}

// The parameters are freed here, the builder stays the caller's, and the returned key belongs to
// the caller. selection decides whether private fields are read (EVP_PKEY_KEYPAIR) or only public
// ones.
EVP_PKEY* buildKey(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  PkeyCtx ctx(newKeyContext(type));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
    return nullptr;
  return key;
}

// A key that OpenSSL would take but that is not a valid key (point off the curve, private part
// that does not match) is refused here, as the platform refuses such blobs.
bool keyIsConsistent(EVP_PKEY* key, bool withPrivate) {
  PkeyCtx ctx(newKeyContext(key));
  if (!ctx) return false;
  // The public check covers the point or the modulus; the pairwise check, run only for private
  // keys, confirms that the private part yields that public part.
  if (EVP_PKEY_public_check(ctx.get()) != 1) return false;
  return !withPrivate || EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

// The magic must name the expected kind and cbKey must equal the curve's size. A P-256 private
// blob therefore needs cbKey 32 and at least 8 + 3·32 = 104 bytes; bytes past the fields are
// ignored.
KeyHandle importEccBlob(const uint8_t* blob, size_t length, bool privateBlob) {
  if (blob == nullptr || length < sizeof(EccKeyBlobHeader)) return nullptr;
  const EccMagicInfo* info = findEccMagic(readLe32(blob));
  size_t cbKey = readLe32(blob + 4);
  if (info == nullptr || info->privateBlob != privateBlob || cbKey != info->coordinateBytes) return nullptr;
  size_t fields = privateBlob ? 3 : 2;
  if (length < sizeof(EccKeyBlobHeader) + fields * cbKey) return nullptr;

  const uint8_t* x = blob + sizeof(EccKeyBlobHeader);
  // OpenSSL takes the public point as one octet string in uncompressed form, 0x04 then X then Y:
  // 65 bytes for P-256.
  std::vector<uint8_t> point(1 + 2 * cbKey);
  point[0] = 0x04;
  std::copy(x, x + 2 * cbKey, point.begin() + 1);

  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // d follows Y. It goes in as a number, so its leading zeros need not be kept.
  Bn d = privateBlob ? bnFrom(x + 2 * cbKey, cbKey) : nullptr;
  if (!bld || (privateBlob && !d) ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, info->group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (privateBlob && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1))
    return nullptr;
  EVP_PKEY* key = buildKey("EC", bld.get(), privateBlob ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
  if (key == nullptr) return nullptr;
  // The key holds its own copies of the fields. A key that fails the check is freed here because
  // no handle owns it yet.
  if (!keyIsConsistent(key, privateBlob)) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return makeKeyHandle(key, info->usage);
}

// Pointers into the caller's blob, not copies, so they are valid only while the blob is; the
// fields a kind lacks stay null.
struct RsaBlobView {
  uint32_t magic = 0;
  const uint8_t* e = nullptr;
  const uint8_t* n = nullptr;
  const uint8_t* p = nullptr;
  const uint8_t* q = nullptr;
  const uint8_t* dP = nullptr;
  const uint8_t* dQ = nullptr;
  const uint8_t* qInv = nullptr;
  const uint8_t* d = nullptr;
  size_t cbE = 0, cbN = 0, cbP = 0, cbQ = 0;
};

// The bitLength word at offset 4 is not read. The caps (e at most 8 bytes, n at most 2048) keep
// every length small enough that need cannot overflow and the int casts in bnFrom hold.
bool viewRsaBlob(const uint8_t* blob, size_t length, RsaBlobView& v) {
  if (blob == nullptr || length < sizeof(RsaKeyBlobHeader)) return false;
  v.magic = readLe32(blob);
  v.cbE = readLe32(blob + 8);
  v.cbN = readLe32(blob + 12);
  v.cbP = readLe32(blob + 16);
  v.cbQ = readLe32(blob + 20);
  if (v.cbE == 0 || v.cbN == 0 || v.cbE > 8 || v.cbN > 2048) return false;
  if (v.magic == kRsaPublicMagic) {
    // A public blob's prime lengths are ignored whatever the header says. The private kinds need
    // both primes non-empty and no longer than n.
    v.cbP = v.cbQ = 0;
  } else if (v.cbP == 0 || v.cbQ == 0 || v.cbP > v.cbN || v.cbQ > v.cbN) {
    return false;
  }
  // For a 2048-bit key with e = 65537 (cbE 3, cbN 256, cbP = cbQ = 128), need is 24 + 3 + 256 =
  // 283 bytes for RSA1, 539 for RSA2, and 539 + 128 + 128 + 128 + 256 = 1179 for RSA3.
  size_t need = sizeof(RsaKeyBlobHeader) + v.cbE + v.cbN;
  if (v.magic == kRsaPrivateMagic || v.magic == kRsaFullPrivateMagic) need += v.cbP + v.cbQ;
  if (v.magic == kRsaFullPrivateMagic) need += v.cbP + v.cbQ + v.cbP + v.cbN;
  // An unknown magic is refused here, before length is compared.
  if (v.magic != kRsaPublicMagic && v.magic != kRsaPrivateMagic && v.magic != kRsaFullPrivateMagic) return false;
  if (length < need) return false;
  // The fields follow the header back to back, in layout order, each at its header length.
  const uint8_t* at = blob + sizeof(RsaKeyBlobHeader);
  v.e = at, at += v.cbE;
  v.n = at, at += v.cbN;
  if (v.magic == kRsaPublicMagic) return true;
  v.p = at, at += v.cbP;
  v.q = at, at += v.cbQ;
  if (v.magic == kRsaPrivateMagic) return true;
  v.dP = at, at += v.cbP;
  v.dQ = at, at += v.cbQ;
  v.qInv = at, at += v.cbP;
  v.d = at;
  return true;
}

// Owning holders for every RSA number; the import and export paths fill only those their blob kind
// carries.
struct RsaNumbers {
  Bn n, e, d, p, q, dP, dQ, qInv;
};

// d = e^-1 mod lcm(p-1, q-1), dP = d mod (p-1), dQ = d mod (q-1), qInv = q^-1 mod p.
bool completeRsaPrivate(RsaNumbers& k) {
  // For example, with p = 5, q = 11 and e = 3: (4·10)/gcd 2 gives lambda 20, and d = 7 since 21
  // mod 20 = 1. Then dP = 3, dQ = 7, and qInv = 1 since 11 mod 5 = 1. The private outputs go into
  // secure-heap numbers.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new_ex(libraryContext()));
  Bn p1(BN_new()), q1(BN_new()), phi(BN_new()), g(BN_new()), lambda(BN_new()), rem(BN_new());
  k.d.reset(BN_secure_new());
  k.dP.reset(BN_secure_new());
  k.dQ.reset(BN_secure_new());
  k.qInv.reset(BN_secure_new());
  if (!ctx || !p1 || !q1 || !phi || !g || !lambda || !rem || !k.d || !k.dP || !k.dQ || !k.qInv) return false;
  if (!BN_sub(p1.get(), k.p.get(), BN_value_one()) || !BN_sub(q1.get(), k.q.get(), BN_value_one()) ||
      !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) || !BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_div(lambda.get(), rem.get(), phi.get(), g.get(), ctx.get()))
    return false;
  // Fails when e shares a factor with lambda, so that no d exists; the import is then refused.
  if (BN_mod_inverse(k.d.get(), k.e.get(), lambda.get(), ctx.get()) == nullptr) return false;
  return BN_mod(k.dP.get(), k.d.get(), p1.get(), ctx.get()) && BN_mod(k.dQ.get(), k.d.get(), q1.get(), ctx.get()) &&
         BN_mod_inverse(k.qInv.get(), k.q.get(), k.p.get(), ctx.get()) != nullptr;
}

// Runs before any private value is derived. Each prime must exceed 1 and their product must equal
// n exactly, so a swapped or truncated field is refused early.
bool primesMatchModulus(const RsaNumbers& k) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new_ex(libraryContext()));
  Bn product(BN_new());
  if (!ctx || !product || BN_cmp(k.p.get(), BN_value_one()) <= 0 || BN_cmp(k.q.get(), BN_value_one()) <= 0)
    return false;
  return BN_mul(product.get(), k.p.get(), k.q.get(), ctx.get()) && BN_cmp(product.get(), k.n.get()) == 0;
}

// A public build pushes only n and e. A private build also needs d and the CRT values, all filled
// by the caller.
EVP_PKEY* buildRsaKey(const RsaNumbers& k, bool withPrivate) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, k.n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, k.e.get()) != 1)
    return nullptr;
  if (withPrivate &&
      (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, k.d.get()) != 1 ||
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, k.p.get()) != 1 ||
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, k.q.get()) != 1 ||
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dP.get()) != 1 ||
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dQ.get()) != 1 ||
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qInv.get()) != 1))
    return nullptr;
  return buildKey("RSA", bld.get(), withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

// A private blob needs the private scalar. The magic comes from the key's coordinate size and
// usage, and 0 (no row) refuses the export. A P-384 private blob is 8 + 3·48 = 152 bytes.
std::vector<uint8_t> exportEccBlob(const KeyObject& key, bool privateBlob) {
  if (!key.isEc() || (privateBlob && !key.hasPrivateKey())) return {};
  size_t cbKey = key.ecCoordinateBytes();
  uint32_t magic = eccBlobMagic(cbKey, key.usage(), privateBlob);
  Bn x = getBn(key.evp(), OSSL_PKEY_PARAM_EC_PUB_X);
  Bn y = getBn(key.evp(), OSSL_PKEY_PARAM_EC_PUB_Y);
  Bn d = privateBlob ? getBn(key.evp(), OSSL_PKEY_PARAM_PRIV_KEY) : nullptr;
  if (magic == 0 || !x || !y || (privateBlob && !d)) return {};
  std::vector<uint8_t> out;
  out.reserve(sizeof(EccKeyBlobHeader) + 3 * cbKey);
  appendLe32(out, magic);
  appendLe32(out, static_cast<uint32_t>(cbKey));
  if (!appendPadded(out, x.get(), cbKey) || !appendPadded(out, y.get(), cbKey) ||
      (privateBlob && !appendPadded(out, d.get(), cbKey))) {
    wipe(out);
    return {};
  }
  return out;
}

enum class RsaBlobKind { Public, Private, Full };

std::vector<uint8_t> exportRsaBlob(const KeyObject& key, RsaBlobKind kind) {
  if (!key.isRsa()) return {};
  RsaNumbers k;
  k.n = getBn(key.evp(), OSSL_PKEY_PARAM_RSA_N);
  k.e = getBn(key.evp(), OSSL_PKEY_PARAM_RSA_E);
  if (!k.n || !k.e) return {};
  if (kind != RsaBlobKind::Public) {
    k.p = getBn(key.evp(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    k.q = getBn(key.evp(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    if (!k.p || !k.q) return {};
  }
  if (kind == RsaBlobKind::Full) {
    k.d = getBn(key.evp(), OSSL_PKEY_PARAM_RSA_D);
    k.dP = getBn(key.evp(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
    k.dQ = getBn(key.evp(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
    k.qInv = getBn(key.evp(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    if (!k.d || !k.dP || !k.dQ || !k.qInv) return {};
  }
  // Widths are the numbers' minimal byte lengths, so e = 65537 takes 3 bytes. cbP also sizes dP
  // and qInv, and cbQ sizes dQ; each of these is smaller than its prime and so fits.
  size_t cbE = BN_num_bytes(k.e.get()), cbN = BN_num_bytes(k.n.get());
  size_t cbP = k.p ? BN_num_bytes(k.p.get()) : 0, cbQ = k.q ? BN_num_bytes(k.q.get()) : 0;
  uint32_t magic = kind == RsaBlobKind::Public ? kRsaPublicMagic
                   : kind == RsaBlobKind::Private ? kRsaPrivateMagic
                                                  : kRsaFullPrivateMagic;
  std::vector<uint8_t> out;
  appendLe32(out, magic);
  // The bitLength word is the modulus size in bits, for example 2048.
  appendLe32(out, static_cast<uint32_t>(BN_num_bits(k.n.get())));
  appendLe32(out, static_cast<uint32_t>(cbE));
  appendLe32(out, static_cast<uint32_t>(cbN));
  appendLe32(out, static_cast<uint32_t>(cbP));
  appendLe32(out, static_cast<uint32_t>(cbQ));
  bool ok = appendPadded(out, k.e.get(), cbE) && appendPadded(out, k.n.get(), cbN);
  if (ok && kind != RsaBlobKind::Public) ok = appendPadded(out, k.p.get(), cbP) && appendPadded(out, k.q.get(), cbQ);
  if (ok && kind == RsaBlobKind::Full)
    ok = appendPadded(out, k.dP.get(), cbP) && appendPadded(out, k.dQ.get(), cbQ) &&
         appendPadded(out, k.qInv.get(), cbP) && appendPadded(out, k.d.get(), cbN);
  // A failure may leave private fields already written, so the partial buffer is wiped before it
  // is dropped.
  if (!ok) {
    wipe(out);
    return {};
  }
  return out;
}

}  // namespace

// Returns the first matching row; 0 for a size other than 32, 48 or 66, or for KeyUsage::Rsa.
uint32_t eccBlobMagic(size_t coordinateBytes, KeyUsage usage, bool privateBlob) {
  for (const auto& info : kEccMagics)
    if (info.coordinateBytes == coordinateBytes && info.usage == usage && info.privateBlob == privateBlob)
      return info.magic;
  return 0;
}

KeyHandle importEccPublicBlob(const uint8_t* blob, size_t length) { return importEccBlob(blob, length, false); }
KeyHandle importEccPrivateBlob(const uint8_t* blob, size_t length) { return importEccBlob(blob, length, true); }

// A public RSA key gets no check beyond what buildKey accepts. A null from buildRsaKey becomes a
// null handle through makeKeyHandle.
KeyHandle importRsaPublicBlob(const uint8_t* blob, size_t length) {
  RsaBlobView v;
  if (!viewRsaBlob(blob, length, v) || v.magic != kRsaPublicMagic) return nullptr;
  RsaNumbers k;
  k.e = bnFrom(v.e, v.cbE);
  k.n = bnFrom(v.n, v.cbN);
  if (!k.e || !k.n) return nullptr;
  return makeKeyHandle(buildRsaKey(k, false), KeyUsage::Rsa);
}

// Either RSA private type name leads here. The blob's magic, not the name, chooses between reading
// d and the CRT values (RSA3) and computing them (RSA2).
KeyHandle importRsaPrivateBlob(const uint8_t* blob, size_t length) {
  RsaBlobView v;
  if (!viewRsaBlob(blob, length, v) || v.magic == kRsaPublicMagic) return nullptr;
  RsaNumbers k;
  k.e = bnFrom(v.e, v.cbE);
  k.n = bnFrom(v.n, v.cbN);
  k.p = bnFrom(v.p, v.cbP);
  k.q = bnFrom(v.q, v.cbQ);
  if (!k.e || !k.n || !k.p || !k.q || !primesMatchModulus(k)) return nullptr;
  // RSA3 values are taken as written. The pairwise check below refuses those that do not fit n, e,
  // p and q.
  if (v.magic == kRsaFullPrivateMagic) {
    k.dP = bnFrom(v.dP, v.cbP);
    k.dQ = bnFrom(v.dQ, v.cbQ);
    k.qInv = bnFrom(v.qInv, v.cbP);
    k.d = bnFrom(v.d, v.cbN);
    if (!k.dP || !k.dQ || !k.qInv || !k.d) return nullptr;
  } else if (!completeRsaPrivate(k)) {
    return nullptr;
  }
  EVP_PKEY* key = buildRsaKey(k, true);
  if (key == nullptr) return nullptr;
  if (!keyIsConsistent(key, true)) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return makeKeyHandle(key, KeyUsage::Rsa);
}

// Compares up to each terminator, so a caller's own copy of a name matches; a null on either side
// matches nothing.
bool sameBlobType(const char16_t* a, const char16_t* b) {
  if (a == nullptr || b == nullptr) return false;
  return std::u16string(a) == std::u16string(b);
}

// Both RSA private names go to one importer, which reads the kind from the magic.
KeyHandle importKeyBlob(const char16_t* blobType, const uint8_t* blob, size_t length) {
  if (sameBlobType(blobType, kEccPublicBlobType)) return importEccPublicBlob(blob, length);
  if (sameBlobType(blobType, kEccPrivateBlobType)) return importEccPrivateBlob(blob, length);
  if (sameBlobType(blobType, kRsaPublicBlobType)) return importRsaPublicBlob(blob, length);
  if (sameBlobType(blobType, kRsaPrivateBlobType) || sameBlobType(blobType, kRsaFullPrivateBlobType))
    return importRsaPrivateBlob(blob, length);
  return nullptr;
}

std::vector<uint8_t> exportEccPublicBlob(const KeyObject& key) { return exportEccBlob(key, false); }
std::vector<uint8_t> exportEccPrivateBlob(const KeyObject& key) { return exportEccBlob(key, true); }
std::vector<uint8_t> exportRsaPublicBlob(const KeyObject& key) { return exportRsaBlob(key, RsaBlobKind::Public); }
std::vector<uint8_t> exportRsaPrivateBlob(const KeyObject& key) { return exportRsaBlob(key, RsaBlobKind::Private); }
std::vector<uint8_t> exportRsaFullPrivateBlob(const KeyObject& key) { return exportRsaBlob(key, RsaBlobKind::Full); }

// Each RSA private name gives its own kind here, so the name decides the output layout.
std::vector<uint8_t> exportKeyBlob(const KeyObject& key, const char16_t* blobType) {
  if (sameBlobType(blobType, kEccPublicBlobType)) return exportEccPublicBlob(key);
  if (sameBlobType(blobType, kEccPrivateBlobType)) return exportEccPrivateBlob(key);
  if (sameBlobType(blobType, kRsaPublicBlobType)) return exportRsaPublicBlob(key);
  if (sameBlobType(blobType, kRsaPrivateBlobType)) return exportRsaPrivateBlob(key);
  if (sameBlobType(blobType, kRsaFullPrivateBlobType)) return exportRsaFullPrivateBlob(key);
  return {};
}

// OPENSSL_cleanse overwrites the bytes before clear(); clear keeps the capacity, so the memory is
// not released here.
void wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace platform::cng
