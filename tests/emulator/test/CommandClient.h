// The USB command set as a minimal host sends it, on top of MiniClient: the claim
// place of the list and certificate commands, password claims, answer lookups.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <string>

#include "tests/emulator/test/MiniClient.h"

namespace velqor::emulator::testing {

// Returns the 32-byte SHA-256 of the text; the returned length is not checked.
inline Bytes sha256Of(const std::string& text) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// PKCS#1 v1.5 encryption under a credential's public key, for the token to decrypt.
inline Bytes rsaEncrypt(const Bytes& spkiDer, const Bytes& plain) {
  Key key = keyFromDer(spkiDer);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  size_t len = 0;
  Bytes out;
  // The first EVP_PKEY_encrypt, with a null output, only reports the maximum size. The second
  // writes the ciphertext, and the resize trims to the length actually written. If any step fails,
  // the result is empty.
  if (EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) > 0) {
    out.resize(len);
    EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size());
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Claim 28 set to 1 and claim 30 holding the password's SHA-256. The plain password is never sent.
inline ClaimList passwordClaims(const std::string& password) {
  return {Claim::int32(28, 1), Claim::blob(30, sha256Of(password))};
}

inline ClaimList withPassword(ClaimList claims, const std::string& password) {
  // An empty password adds no claims at all. Callers that use passwordClaims directly, such as
  // writeObject, always send both claims.
  if (password.empty()) return claims;
  ClaimList p = passwordClaims(password);
  claims.insert(claims.end(), p.begin(), p.end());
  return claims;
}

// Product 49 and up, or firmware 1.5.0 and later: claims of the list and certificate
// commands travel in the header.
inline bool headerPlace(const TokenProfile& p) {
  // For example, product 33 on 1.4.6 puts claims in the payload, while 33 on 1.5.0 or 49 on any
  // firmware puts them in the header.
  return p.productId >= 49 || compareFirmware(p.firmware, "1.5.0") >= 0;
}

// Keeps the token only to read its profile, so each call decides the claims' place from the
// current product and firmware. The token must outlive the client.
class CommandClient {
 public:
  CommandClient(TokenEmulator& token, const std::string& issuer = "client") : token_(token), mini_(token, issuer) {}

  MiniClient& mini() { return mini_; }
  int32_t challenge() { return mini_.challenge(); }

  // Claims in the payload (encrypted), command id in the header.
  Reply payloadCommand(const std::string& name, int32_t id, ClaimList payload, uint8_t hid = kHidClaimsInterface) {
    SendOptions opt;
    opt.hid = hid;
    return mini_.send(name, id, {}, std::move(payload), opt);
  }

  // Claims in the place the token's product and firmware ask for.
  Reply placedCommand(const std::string& name, int32_t id, ClaimList claims, ClaimList payloadExtra = {}) {
    SendOptions opt;
    opt.hid = kHidClaimsInterface;
    // Under header placement, payloadExtra (usually the password claims) stays in the encrypted
    // payload. Otherwise it is appended after the claims, and everything goes in the payload.
    if (headerPlace(token_.profile())) return mini_.send(name, id, std::move(claims), std::move(payloadExtra), opt);
    claims.insert(claims.end(), payloadExtra.begin(), payloadExtra.end());
    return mini_.send(name, id, {}, std::move(claims), opt);
  }

  // Looks up an answer claim in the same place that placedCommand used for the request.
  const Claim* placed(const Reply& r, uint16_t tag) const {
    return headerPlace(token_.profile()) ? r.header(tag) : r.inPayload(tag);
  }

  // --- key pairs ---
  Reply generateKeyPair(const std::string& algorithm, const std::string& label, uint32_t usage,
                        const Bytes& objectId, const std::string& password = "") {
    // Key generation always sends its claims in the payload. The object id goes last, and only
    // when one is given.
    ClaimList p{Claim::int32(140, 0), Claim::text(183, algorithm), Claim::text(207, label), Claim::uint32(36, usage)};
    p = withPassword(p, password);
    if (!objectId.empty()) p.push_back(Claim::blob(220, objectId));
    return payloadCommand("makeCredential", 79, p);
  }
  // Listing uses id 78 with claim 28 set to 0, while details use id 81 with the key id in claim
  // 71. Both share the command name.
  Reply listCredentials() { return placedCommand("getCredentialList", 78, {Claim::int32(28, 0)}); }
  Reply keyDetails(const Bytes& id) { return placedCommand("getCredentialList", 81, {Claim::blob(71, id)}); }
  Reply decrypt(const Bytes& id, const Bytes& ciphertext, const std::string& password, int32_t commandId = 92) {
    ClaimList p{Claim::blob(71, id), Claim::blob(52, ciphertext), Claim::int32(140, 0)};
    ClaimList pw = passwordClaims(password);
    p.insert(p.end(), pw.begin(), pw.end());
    // Id 92 goes over the claims interface, and any other id, such as 15, over kHidClaims. The
    // password claims are always added, even for an empty password.
    return payloadCommand("decrypt", commandId, p, commandId == 92 ? kHidClaimsInterface : kHidClaims);
  }

  // --- certificates ---
  Reply listCertificates() { return placedCommand("getCertificateList", 97, {}); }
  Reply readChunk(const Bytes& id, int32_t index) {
    return placedCommand("getCertificate", 84, {Claim::blob(216, id), Claim::int32(199, index)});
  }
  // Reads one object whole the way a host does: chunk after chunk until the announced length.
  int32_t readCertificate(const Bytes& id, Bytes& out, int maxRounds = 8) {
    out.clear();
    // The total comes from claim 200 of chunk 0. Reading stops once the collected bytes reach it.
    // -701 means a claim was missing, and -702 means maxRounds ran out, which happens past 8192
    // bytes with 1024-byte chunks.
    size_t total = 0;
    for (int i = 0; i < maxRounds; ++i) {
      Reply r = readChunk(id, i);
      if (r.code != 0) return r.code;
      if (i == 0) {
        const Claim* length = placed(r, 200);
        if (!length) return -701;
        total = length->number;
      }
      const Claim* chunk = placed(r, 50);
      if (!chunk) return -701;
      out.insert(out.end(), chunk->bytes.begin(), chunk->bytes.end());
      if (out.size() >= total) return 0;
    }
    return -702;
  }
  // Writes one object in 1024-byte chunks; returns the code and the object's id.
  int32_t writeObject(const Bytes& bytes, const std::string& label, const Bytes& objectId, Bytes& idOut,
                      const std::string& password = "12345678") {
    idOut.clear();
    // For example, 2500 bytes go as chunks 0, 1 and 2 of 1024, 1024 and 452 bytes. Empty input
    // sends nothing and returns 0 with an empty id.
    for (size_t offset = 0, i = 0; offset < bytes.size(); offset += 1024, ++i) {
      size_t n = std::min<size_t>(1024, bytes.size() - offset);
      ClaimList claims;
      if (i == 0) {
        // Only chunk 0 describes the object: its total size, claim 140, the label, the text claim
        // 221 and the optional object id.
        claims = {Claim::int32(200, static_cast<int32_t>(bytes.size())), Claim::int32(140, 0),
                  Claim::text(207, label), Claim::text(221, "CN=Test;2026-01-01")};
        if (!objectId.empty()) claims.push_back(Claim::blob(220, objectId));
      } else {
        claims = {Claim::blob(216, idOut)};
      }
      claims.push_back(Claim::int32(199, static_cast<int32_t>(i)));
      claims.push_back(Claim::blob(50, Bytes(bytes.begin() + static_cast<long>(offset),
                                             bytes.begin() + static_cast<long>(offset + n))));
      // The password claims travel as payloadExtra, so they stay in the payload even when the
      // other claims go in the header.
      Reply r = placedCommand("setCertificate", 83, claims, passwordClaims(password));
      if (r.code != 0) return r.code;
      if (i == 0) {
        const Claim* id = placed(r, 216);
        if (!id) return -701;
        idOut = id->bytes;
      }
    }
    return 0;
  }

  // --- data block ---
  Reply readBlock(uint32_t block = 0) {
    // Reads and writes go under the name makeCredential with no separate command id. Claim 41 in
    // the header, 55 for a read and 54 for a write, selects the operation, and claim 193 gives the
    // block number.
    return sendWithId(Claim::uint32(41, 55), "makeCredential", {Claim::uint32(193, block)});
  }
  Reply writeBlock(const Bytes& block, uint32_t number = 0) {
    return sendWithId(Claim::uint32(41, 54), "makeCredential", {Claim::uint32(193, number), Claim::blob(194, block)});
  }

  // --- passwords ---
  Reply so(const std::string& name, int32_t id, const std::string& soPassword, uint8_t hid = kHidClaimsInterface,
           ClaimList before = {}) {
    // The administrator password's SHA-256 goes in claim 58, after any claims the caller supplied,
    // and everything is sent in the payload.
    before.push_back(Claim::blob(58, sha256Of(soPassword)));
    return payloadCommand(name, id, before, hid);
  }
  Reply changeUserPassword(const std::string& current, const std::string& next) {
    // Claim 29 holds the current password's hash, and the new password follows as the usual
    // claim-28/30 pair.
    ClaimList p{Claim::blob(29, sha256Of(current))};
    ClaimList pw = passwordClaims(next);
    p.insert(p.end(), pw.begin(), pw.end());
    return payloadCommand("changeTokenPin", 37, p, kHidClaims);
  }
  Reply deviceInfo() { return mini_.send("getDeviceInfo", 1); }

 private:
  // Data-block commands carry claim 41 as an unsigned number.
  Reply sendWithId(const Claim& id, const std::string& name, const ClaimList& payload) {
    SendOptions opt;
    opt.hid = kHidClaims;
    return mini_.send(name, std::nullopt, {id}, payload, opt);
  }

  TokenEmulator& token_;
  MiniClient mini_;
};

}  // namespace velqor::emulator::testing
