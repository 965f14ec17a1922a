// A deliberately small host written straight on OpenSSL, used to prove the
// emulated token right on its own (the real host is tested against it elsewhere).
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/emulator/TokenEmulator.h"

namespace velqor::emulator::testing {

using Bytes = std::vector<uint8_t>;

// Lets Key release an EVP_PKEY through unique_ptr.
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Makes a fresh P-256 key pair; Key holds null if generation fails.
inline Key newP256() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1")); }

// i2d_PUBKEY allocates der itself, so the bytes are copied into the vector and der is freed with
// OPENSSL_free.
inline Bytes spki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

inline Key keyFromDer(const Bytes& der) {
  // d2i_PUBKEY advances the pointer it is given, so a local copy is passed; a parse failure gives
  // an empty Key.
  const unsigned char* p = der.data();
  return Key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// The fixed RFC 5480 prefix that turns X || Y into a P-256 SubjectPublicKeyInfo.
inline Bytes xyToSpki(const Bytes& xy) {
  // The raw coordinates follow the prefix unchanged, so the result parses only when xy is as long
  // as the prefix declares, as with the 64-byte key claims the token sends.
  Bytes out{0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
            0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  out.insert(out.end(), xy.begin(), xy.end());
  return out;
}

inline Bytes derive(EVP_PKEY* mine, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  size_t len = 0;
  Bytes out;
  // The first EVP_PKEY_derive call only asks for the secret's length, and the second fills it. Any
  // failed step returns an empty vector, and ctx is freed on every path.
  if (EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
      EVP_PKEY_derive(ctx, nullptr, &len) > 0) {
    out.resize(len);
    if (EVP_PKEY_derive(ctx, out.data(), &len) <= 0) out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

inline Bytes ecdsaSha256(EVP_PKEY* key, const Bytes& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // EVP_DigestSign with an EC key gives a DER signature whose length varies, so the buffer sized
  // by the first call is trimmed to the length the second call writes.
  EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size());
  Bytes sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

inline Bytes random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// encrypt: true seals (output ct||tag), false opens (input ct||tag); nullopt on failure.
inline std::optional<Bytes> gcm(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& in) {
  // A sealed input shorter than the 16-byte tag cannot be opened.
  if (!encrypt && in.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  size_t bodyLen = encrypt ? in.size() : in.size() - 16;
  Bytes out(bodyLen + 16);
  int len = 0, total = 0;
  // AES-256-GCM needs a 32-byte key. The IV length is set from iv before the key and IV go in, and
  // aad is fed with a null output before the body.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), encrypt) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &total, in.data(), static_cast<int>(bodyLen)) == 1;
  if (ok && !encrypt)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(in.data() + bodyLen)) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + total, &len) == 1;
  total += len;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  // Sealing 20 bytes yields 36, the body plus the tag; opening those 36 yields the 20 bytes again.
  out.resize(static_cast<size_t>(total) + (encrypt ? 16 : 0));
  return out;
}

inline uint32_t clockSeconds(int64_t offsetSeconds = 0) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  // Counts whole seconds since a fixed point given in milliseconds, shifts them by offsetSeconds
  // and cuts them to 32 bits. buildMessage puts the result in claim 6, and clockOffset in
  // SendOptions moves it.
  return static_cast<uint32_t>((ms - 1672511400000LL) / 1000 + offsetSeconds);
}

struct Reply {
  // status stays 0xFF when the token gave no bytes at all. code stays -1 when the answer has no
  // claim 13, and payloadOpened is true only when claims 9, 10 and 14 were present and opened with
  // the session key.
  uint8_t status = 0xFF;
  bool parsed = false;
  WireToken token;
  int32_t code = -1;
  bool payloadOpened = false;
  ClaimList payload;
  const Claim* header(uint16_t tag) const { return findClaim(token.claims, tag); }
  const Claim* inPayload(uint16_t tag) const { return findClaim(payload, tag); }
};

struct SendOptions {
  std::optional<bool> sign;       // default: the token's signing rule
  std::optional<uint8_t> hid;     // default: 0x90 below 1.3, else 0xD6
  int64_t clockOffset = 0;
  bool skipPadByte = false;
};

class MiniClient {
 public:
  // Registers a fresh P-256 identity with the token under the issuer name. The client keeps a
  // reference, so the token must outlive it.
  MiniClient(TokenEmulator& token, std::string issuer) : token_(token), issuer_(std::move(issuer)), identity_(newP256()) {
    token_.registerIssuer(issuer_, spki(identity_.get()));
  }

  EVP_PKEY* identity() const { return identity_.get(); }
  const Bytes& sessionKey() const { return session_; }
  void setSessionKey(Bytes key) { session_ = std::move(key); }

  Bytes buildMessage(uint8_t hid, const std::string& name, std::optional<int32_t> id, ClaimList header,
                     const ClaimList& payload, const SendOptions& opt) {
    const TokenProfile& p = token_.profile();
    ClaimList claims;
    // Claims go out in this order: 41 if an id is given, then the caller's header claims, then
    // issuer, command name, serial, clock and the fixed claims 17 and 7.
    if (id) claims.push_back(Claim::int32(41, *id));
    claims.insert(claims.end(), header.begin(), header.end());
    claims.push_back(Claim::text(1, issuer_));
    claims.push_back(Claim::text(2, name));
    claims.push_back(Claim::text(3, p.serial));
    claims.push_back(Claim::uint32(6, clockSeconds(opt.clockOffset)));
    claims.push_back(Claim::uint32(17, 123));
    claims.push_back(Claim::text(7, "0f8fad5b-d9cb-469f-a165-70867728950e"));
    if (!payload.empty()) {
      // The payload is sealed with the current session key under a random IV and AAD, so
      // challenge() must run first; claim 8 marks that a payload is present.
      Bytes iv = random(16), aad = random(16);
      Bytes sealed = *gcm(true, session_, iv, aad, encodePayloadPlaintext(payload, p.byteOrder));
      claims.push_back(Claim::uint32(8, 1));
      claims.push_back(Claim::blob(9, iv));
      claims.push_back(Claim::blob(14, aad));
      claims.push_back(Claim::blob(10, sealed));
    }
    WireToken t;
    t.byteOrder = p.byteOrder;
    t.claims = claims;
    bool sign = opt.sign.value_or(requiresSignedRequests(p));
    // The token is encoded once with the signed flag and no signature, and that encoding's signed
    // portion is signed with the identity key. The token is then encoded again with the signature
    // in place.
    t.signedFlag = sign ? 2 : 0;
    Bytes encoded = encodeToken(t);
    if (sign) {
      t.signature = ecdsaSha256(identity_.get(), signedPortion(encoded));
      encoded = encodeToken(t);
    }
    Bytes message;
    // The legacy command byte wants the prefix ahead of the token; the pad byte, when the
    // profile's rule asks for one, comes after everything else.
    if (hid == kHidClaimsLegacy) message.push_back(kLegacyPrefix);
    message.insert(message.end(), encoded.begin(), encoded.end());
    if (!opt.skipPadByte && expectsPadByte(p, message.size())) message.push_back(0);
    return message;
  }

  // firmwareNumber keeps only major and minor, so "1.10.0" reads as 1.1 and gets the legacy byte.
  uint8_t defaultHid() const { return firmwareNumber(token_.profile().firmware) < 1.3 ? kHidClaimsLegacy : kHidClaims; }

  Reply send(const std::string& name, std::optional<int32_t> id, ClaimList header = {}, ClaimList payload = {},
             SendOptions opt = {}) {
    uint8_t hid = opt.hid.value_or(defaultHid());
    return readReply(token_.handle(hid, buildMessage(hid, name, id, std::move(header), payload, opt)));
  }

  Reply readReply(const Bytes& raw) {
    Reply r;
    // Stops early on no bytes or a non-zero status byte, leaving parsed false; the token starts
    // after the status byte.
    if (raw.empty()) return r;
    r.status = raw[0];
    if (r.status != 0) return r;
    r.parsed = decodeToken(raw.data() + 1, raw.size() - 1, r.token);
    if (!r.parsed) return r;
    if (const Claim* code = r.header(13)) r.code = code->asInt32();
    const Claim* sealed = r.header(10);
    const Claim* iv = r.header(9);
    const Claim* aad = r.header(14);
    if (sealed && iv && aad) {
      std::optional<Bytes> plain = gcm(false, session_, iv->bytes, aad->bytes, sealed->bytes);
      r.payloadOpened = plain && decodePayloadPlaintext(*plain, r.token.byteOrder, r.payload);
    }
    return r;
  }

  // Runs the session challenge in the form the token's firmware asks for; returns the reply's code.
  int32_t challenge() {
    const TokenProfile& p = token_.profile();
    Key ephemeral = newP256();
    Bytes hostKey = spki(ephemeral.get());
    // Below firmware 1.2, the session is first derived from the key in the device certificate,
    // claim 50. When the challenge answer holds claim 45, the session is derived again from that
    // key.
    if (firmwareNumber(p.firmware) < 1.2) {
      Reply cert = send("getDeviceCertificate", std::nullopt);
      if (const Claim* c = cert.header(50)) {
        const unsigned char* ptr = c->bytes.data();
        X509* x = d2i_X509(nullptr, &ptr, static_cast<long>(c->bytes.size()));
        if (x) {
          Key tokenKey(X509_get_pubkey(x));
          session_ = derive(ephemeral.get(), tokenKey.get());
          X509_free(x);
        }
      }
      Reply r = send("challenge", std::nullopt, {Claim::blob(45, hostKey)});
      if (r.code != 0) return r.code;
      if (const Claim* k = r.header(45)) session_ = derive(ephemeral.get(), keyFromDer(xyToSpki(k->bytes)).get());
      return 0;
    }
    // Newer firmware gets the host key in both claims 20 and 45 with id 2, and the token's key is
    // read back from claim 20; -702 marks an answer without it.
    Reply r = send("challenge", 2, {Claim::blob(20, hostKey), Claim::blob(45, hostKey)});
    if (r.code != 0) return r.code;
    const Claim* k = r.header(20);
    if (!k) return -702;
    Key tokenKey = keyFromDer(xyToSpki(k->bytes));
    // Profiles with a static session key derive from the client's registered identity key instead
    // of the ephemeral one.
    session_ = derive(usesStaticSessionKey(p) ? identity_.get() : ephemeral.get(), tokenKey.get());
    return 0;
  }

  Reply sign(const Bytes& credentialId, const Bytes& hash, const std::string& password = "") {
    // Claim 71 is the credential, 123 the hash, and 140 is 0; a password adds claim 28 = 1 and the
    // password's SHA-256 digest in claim 30. Signing always goes through kHidClaimsInterface with
    // id 82.
    ClaimList payload{Claim::blob(71, credentialId), Claim::blob(123, hash), Claim::int32(140, 0)};
    if (!password.empty()) {
      payload.push_back(Claim::int32(28, 1));
      Bytes digest(32);
      unsigned int len = 0;
      EVP_Digest(password.data(), password.size(), digest.data(), &len, EVP_sha256(), nullptr);
      payload.push_back(Claim::blob(30, digest));
    }
    SendOptions opt;
    opt.hid = kHidClaimsInterface;
    return send("sign", 82, {}, payload, opt);
  }

 private:
  TokenEmulator& token_;
  std::string issuer_;
  Key identity_;
  Bytes session_;
};

}  // namespace velqor::emulator::testing
