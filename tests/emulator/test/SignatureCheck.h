// OpenSSL as the oracle for signatures the emulated token makes.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "tests/emulator/test/MiniClient.h"

namespace velqor::emulator::testing {

inline const EVP_MD* mdForLength(size_t n) {
  switch (n) {
    case 16: return EVP_md5();
    case 20: return EVP_sha1();
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: return nullptr;
  }
}

// An ordinary PKCS #1 v1.5 signature over the hash, DigestInfo chosen by the hash length.
inline bool verifyRsaHash(const Bytes& spkiDer, const Bytes& hash, const Bytes& signature) {
  Key key = keyFromDer(spkiDer);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx, mdForLength(hash.size())) > 0 &&
            EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// What the PKCS #1 v1.5 signature carries (the bytes after the padding).
inline Bytes rsaRecover(const Bytes& spkiDer, const Bytes& signature) {
  Key key = keyFromDer(spkiDer);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  Bytes out(signature.size());
  size_t len = out.size();
  bool ok = EVP_PKEY_verify_recover_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_verify_recover(ctx, out.data(), &len, signature.data(), signature.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(len);
  return out;
}

// ECDSA over the digest, the signature given as r || s of equal halves.
inline bool verifyEcRaw(const Bytes& spkiDer, const Bytes& digest, const Bytes& raw) {
  if (raw.empty() || raw.size() % 2) return false;
  size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  Key key = keyFromDer(spkiDer);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  bool ok = derLen > 0 && EVP_PKEY_verify_init(ctx) > 0 &&
            EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

inline Bytes digestOf(const EVP_MD* md, const std::string& text) {
  Bytes out(EVP_MD_get_size(md));
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, md, nullptr);
  return out;
}

}  // namespace velqor::emulator::testing
