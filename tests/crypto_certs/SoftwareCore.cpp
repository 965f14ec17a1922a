/*
 * Builds the in-memory core. calls() returns a Pkcs7CoreCalls whose lambdas capture this, so the
 * SoftwareCore must outlive every use of them. Hashing runs init, update, then final over an
 * EVP_MD_CTX handed back as the opaque handle. init raises liveStates and final frees the context
 * and lowers it, so a non-zero count after a test means a state was never finished. Each non-zero
 * injected *Result is returned in place of the real outcome, with bookkeeping such as
 * lastMechanism or lastPassword recorded first. Signing goes through the private sign with the
 * held OpenSSL key.
 */
#include "tests/crypto_certs/SoftwareCore.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/CryptoUtils.h"

namespace tests {

namespace {

// An unknown mechanism yields null, which initHash turns into -2 without creating a context.
const EVP_MD* digestOfMechanism(int mechanism) {
  switch (mechanism) {
    case 1: return EVP_sha1();
    case 3: return EVP_sha256();
    case 4: return EVP_sha384();
    case 5: return EVP_sha512();
    default: return nullptr;
  }
}

// Chooses the digest by hash length in bytes, 20, 32, 48 or 64; any other length gives null.
const EVP_MD* digestOfLength(int length) {
  switch (length) {
    case 20: return EVP_sha1();
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: return nullptr;
  }
}

}  // namespace

SoftwareCore::SoftwareCore(KeyPair key, bool ecDer) : key_(std::move(key)), ecDer_(ecDer) {}

Pkcs7CoreCalls SoftwareCore::calls() {
  Pkcs7CoreCalls core;
  core.initHash = [this](const char*, int mechanism, void** handle) {
    lastMechanism = mechanism;
    // An injected init failure returns before any context exists, so liveStates stays unchanged.
    if (initResult != 0) return initResult;
    const EVP_MD* md = digestOfMechanism(mechanism);
    if (!md) return -2;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    *handle = ctx;
    ++liveStates;
    return 0;
  };
  core.updateHash = [this](void* handle, const unsigned char* data, int length) {
    if (updateResult != 0) return updateResult;
    // OpenSSL returns 1 on success; any other result is reported as 27.
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(handle), data, static_cast<size_t>(length)) == 1 ? 0 : 27;
  };
  core.finalHash = [this](void* handle, unsigned char* digest, int* length) {
    auto* ctx = static_cast<EVP_MD_CTX*>(handle);
    unsigned int written = 0;
    // The caller's capacity in *length is checked against the digest size before finishing. The
    // context is freed and liveStates lowered on every path, including an injected finalResult or
    // a too-small buffer, so each final call releases its state.
    int ok = *length >= EVP_MD_CTX_get_size(ctx) && EVP_DigestFinal_ex(ctx, digest, &written) == 1;
    EVP_MD_CTX_free(ctx);
    --liveStates;
    if (finalResult != 0) return finalResult;
    if (!ok) return 27;
    *length = static_cast<int>(written);
    return 0;
  };
  core.getCertificateIssuer = [this](const unsigned char* certificate, int length) {
    // With emptyIssuer set the lookup returns no bytes, letting tests drive the builder with a
    // missing issuer.
    if (emptyIssuer) return Bytes();
    return CryptoUtils().getCertificateIssuer(certificate, static_cast<uint32_t>(length));
  };
  core.signHash = [this](const char*, const unsigned char*, const char* password, const unsigned char* hash,
                         int hashLength, unsigned char* signature, int* signatureLength) {
    ++signCalls;
    // A null password is recorded as "". The hash is kept even when signResult then makes the call
    // fail.
    lastPassword = password ? password : "";
    lastSignedHash.assign(hash, hash + hashLength);
    if (signResult != 0) return signResult;
    return sign(hash, hashLength, signature, signatureLength);
  };
  return core;
}

int SoftwareCore::sign(const unsigned char* hash, int hashLength, unsigned char* signature, int* signatureLength) {
  // The DER signature is first written into a 1024-byte scratch buffer; derLength goes in as its
  // capacity and comes back as the length written.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.pkey(), nullptr);
  int result = -1;
  Bytes der(1024);
  size_t derLength = der.size();
  if (ctx && EVP_PKEY_sign_init(ctx) == 1) {
    if (key_.isRsa()) {
      // The token wraps the hash in the DigestInfo of the algorithm its length names.
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
      EVP_PKEY_CTX_set_signature_md(ctx, digestOfLength(hashLength));
    }
    if (EVP_PKEY_sign(ctx, der.data(), &derLength, hash, static_cast<size_t>(hashLength)) == 1) result = 0;
  }
  EVP_PKEY_CTX_free(ctx);
  // A missing context, failed init or failed sign all come back as -701.
  if (result != 0) return -701;
  der.resize(derLength);
  // Unless ecDer_ is set, the DER ECDSA-Sig is split into r and s, each left-padded to the key
  // size in bytes. A 256-bit key gives 32+32 = 64 bytes, and a 521-bit key gives (521+7)/8 = 66
  // each, 132 in total.
  if (key_.isEc() && !ecDer_) {
    const unsigned char* cursor = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    int half = (key_.bits() + 7) / 8;
    Bytes raw(static_cast<size_t>(half) * 2);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), half);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + half, half);
    ECDSA_SIG_free(sig);
    der = raw;
  }
  // *signatureLength is only written, never read as a capacity, so the caller's buffer must
  // already hold the whole signature.
  std::copy(der.begin(), der.end(), signature);
  *signatureLength = static_cast<int>(der.size());
  return 0;
}

}  // namespace tests
