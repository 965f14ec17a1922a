// End to end over the loopback: session challenge, then "sign" of a SHA-256 hash with an RSA-2048
// and a P-256 key of the emulated token, the signature checked by OpenSSL, for every profile.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>

#include "tests/transport_protocol/ProtocolFixture.h"

namespace {

using namespace protocol_test;
using Bytes = std::vector<uint8_t>;

// Builds a fresh "sign" token on each attempt: command 82 in the header, the credential id under
// claim 71, the hash under claim 123 and claim 140 set to 0. A kResendRequest answer gets one more
// try with a new token; after two such answers the result is empty. Any other non-zero result is
// recorded as a test failure, but claim 182 is still looked for.
Bytes signOnToken(Bench& bench, const Bytes& credentialId, const Bytes& hash) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Token token(bench.device->issuer().c_str(), "sign", bench.record->serial.c_str(), bench.record->byteOrder);
    token.addInt32(token.headerClaims(), kTagCommandId, 82);
    token.addBytes(token.payloadClaims(), 71, credentialId.data(), static_cast<uint16_t>(credentialId.size()));
    token.addBytes(token.payloadClaims(), 123, hash.data(), static_cast<uint16_t>(hash.size()));
    token.addInt32(token.payloadClaims(), 140, 0);
    int result = bench.device->sendRequest(*bench.record, token, 82, hid_commands::kClaimsInterface);
    if (result == DeviceInterface::kResendRequest) continue;
    EXPECT_EQ(result, 0);
    auto signature = token.findElement(token.payloadClaims(), 182);
    // An empty result makes the callers' size checks fail instead of reading a claim that is not
    // there.
    if (!signature) return {};
    return Bytes(signature->bytes, signature->bytes + signature->length());
  }
  return {};
}

// d2i_PUBKEY reads a DER SubjectPublicKeyInfo and moves the cursor past it. It gives nullptr on
// bad input; a key it returns is freed by the caller with EVP_PKEY_free.
EVP_PKEY* publicKey(const Bytes& der) {
  const unsigned char* cursor = der.data();
  return d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
}

// The token answers ECDSA as r || s; OpenSSL verifies DER.
Bytes rawToDer(const Bytes& raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The 64 raw bytes split into two 32-byte big-endian halves, r then s; set0 hands both numbers
  // to sig, so ECDSA_SIG_free releases them. Callers check the size is 64 first.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With a null output pointer, i2d allocates the DER buffer itself. It is copied out and then
  // freed with OPENSSL_free.
  int length = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// RSA needs PKCS#1 v1.5 padding and SHA-256 set on the context, because the input is a digest and
// the signature holds its DigestInfo. EC keys verify the DER signature over the hash as given. A
// failure at any step gives false.
bool verifies(EVP_PKEY* key, const Bytes& hash, const Bytes& signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1;
  if (ok && EVP_PKEY_base_id(key) == EVP_PKEY_RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
  }
  ok = ok && EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

class LoopbackSign : public ::testing::TestWithParam<emu::TokenProfile> {};

TEST_P(LoopbackSign, SignaturesVerifyWithTheKeysPublicPart) {
  Bench bench(GetParam());
  ASSERT_TRUE(bench.record);
  const std::string message = "document to be signed on " + GetParam().serial;
  Bytes hash(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), hash.data());

  Bytes rsaId = bench.token.createRsaKey(2048);
  Bytes ecId = bench.token.createEcKey("P-256");
  ASSERT_EQ(rsaId.size(), 16u);
  ASSERT_EQ(ecId.size(), 16u);

  Bytes rsaSignature = signOnToken(bench, rsaId, hash);
  // 2048 bits make a 256-byte RSA signature.
  ASSERT_EQ(rsaSignature.size(), 256u);
  EVP_PKEY* rsa = publicKey(bench.token.credentialPublicKeyDer(rsaId));
  ASSERT_NE(rsa, nullptr);
  EXPECT_TRUE(verifies(rsa, hash, rsaSignature));
  // One flipped bit of the hash must fail to verify, showing a true result is not given for any
  // input.
  Bytes otherHash = hash;
  otherHash[0] ^= 1;
  EXPECT_FALSE(verifies(rsa, otherHash, rsaSignature));
  EVP_PKEY_free(rsa);

  Bytes ecSignature = signOnToken(bench, ecId, hash);
  // For P-256, r and s take 32 bytes each, so the signature is 64 bytes.
  ASSERT_EQ(ecSignature.size(), 64u);
  EVP_PKEY* ec = publicKey(bench.token.credentialPublicKeyDer(ecId));
  ASSERT_NE(ec, nullptr);
  EXPECT_TRUE(verifies(ec, hash, rawToDer(ecSignature)));
  EXPECT_FALSE(verifies(ec, otherHash, rawToDer(ecSignature)));
  EVP_PKEY_free(ec);

  EXPECT_EQ(bench.record->hasSession(), true);
}

INSTANTIATE_TEST_SUITE_P(Profiles, LoopbackSign, ::testing::ValuesIn(emu::standardProfiles()), profileName);

}  // namespace

namespace {

// Four threads sign five times each on one token, 20 signatures in all. Any result that is not 64
// bytes counts as a failure; the atomic counter is shared by all threads.
TEST(LoopbackSignThreads, ConcurrentCommandsOnOneTokenAllSucceed) {
  Bench bench(emu::makeProfile(33, "1.4.6", 1));
  Bytes id = bench.token.createEcKey("P-256");
  Bytes hash(32, 0x21);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (signOnToken(bench, id, hash).size() != 64) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
