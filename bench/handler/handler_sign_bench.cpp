// One signature through PKSC11Handler::signHash (handler, request engine, claims token, AES-GCM
// session, the emulated token's checks and its private-key operation) beside the same key's
// private-key operation alone, for RSA-2048 and P-256 on a token that takes unsigned requests and
// one that requires signed requests. The loopback carries whole messages: no HID framing.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "tests/handler/EmulatedHandler.h"

namespace {

using handler_e2e::Bytes;
namespace emu = velqor::emulator;

struct Key {
  EVP_PKEY* pkey;
  Bytes der;  // PKCS #8
};

Key makeKey(bool rsa) {
  EVP_PKEY* pkey = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  unsigned char* der = nullptr;
  int length = i2d_PrivateKey(pkey, &der);
  Key key{pkey, Bytes(der, der + length)};
  OPENSSL_free(der);
  return key;
}

emu::TokenProfile profileFor(bool signedRequests) {
  return signedRequests ? emu::makeProfile(33, "1.4.6", 1) : emu::makeProfile(49, "1.5.0", 1);
}

void HandlerSignHash(benchmark::State& state) {
  bool rsa = state.range(0) == 1;
  handler_e2e::EmulatedHandler bed({profileFor(state.range(1) == 1)});
  Key key = makeKey(rsa);
  Bytes id = bed.token().importKey(key.der);
  bed.handler().init(0, nullptr, 2);
  Bytes hash = handler_e2e::digest(EVP_sha256(), "benchmark");
  unsigned char signature[PKSC11Handler::kMaxSignatureLength];
  for (auto _ : state) {
    int length = 0;
    int code = bed.handler().signHash(bed.serial(), id.data(), "12345678", hash.data(), 32, signature, &length, false);
    if (code != 0) state.SkipWithError("signHash failed");
    benchmark::DoNotOptimize(signature[0]);
  }
  EVP_PKEY_free(key.pkey);
}

void PrivateKeyOperationAlone(benchmark::State& state) {
  bool rsa = state.range(0) == 1;
  Key key = makeKey(rsa);
  Bytes hash = handler_e2e::digest(EVP_sha256(), "benchmark");
  unsigned char signature[PKSC11Handler::kMaxSignatureLength];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
    size_t length = sizeof(signature);
    EVP_PKEY_sign_init(ctx);
    if (rsa) {
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    }
    EVP_PKEY_sign(ctx, signature, &length, hash.data(), hash.size());
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(signature[0]);
  }
  EVP_PKEY_free(key.pkey);
}

// Arguments: key (1 RSA-2048, 0 P-256), token (1 signed requests, 0 unsigned).
BENCHMARK(HandlerSignHash)->ArgNames({"rsa", "signedRequests"})->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(PrivateKeyOperationAlone)->ArgName("rsa")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
