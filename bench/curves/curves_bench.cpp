// The own curve arithmetic next to OpenSSL on the same inputs: P-256 ECDH as the session
// challenge's fallback runs it, and a brainpoolP256r1 scalar multiplication as PACE runs it.
// After the runs, the ratio own / OpenSSL of each pair is printed.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchRatios.h"
#include "crypto/CryptoECC.h"
#include "crypto/EccP256.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Turns a failed call into a std::runtime_error carrying the short label, so setup or an iteration
// stops at the first failure instead of timing a broken result.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

EVP_PKEY* makeP256Key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "keygen");
  return key;
}

// Pads d on the left to a fixed 32 big-endian bytes, so a scalar whose top byte is zero still
// fills the full width; BN_clear_free wipes the copy before freeing it.
Bytes privateScalar(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1, "priv");
  Bytes out(32);
  BN_bn2binpad(d, out.data(), 32);
  BN_clear_free(d);
  return out;
}

// Takes the public key in OpenSSL's default uncompressed form, a 0x04 prefix then X and Y, which
// is why exactly 65 bytes are required.
Bytes publicPoint(EVP_PKEY* key) {
  Bytes out(65);
  size_t length = 0;
  check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length) == 1 &&
            length == 65,
        "pub");
  return out;
}

// Each benchmark run gets two fresh keys, its own and the peer's, freed when the run's setup goes
// out of scope.
struct P256Pair {
  EVP_PKEY* own = makeP256Key();
  EVP_PKEY* peer = makeP256Key();
  ~P256Pair() {
    EVP_PKEY_free(own);
    EVP_PKEY_free(peer);
  }
};

// The scalar and the peer point are turned into bytes once, before the loop, so only the raw ECDH
// itself is timed.
void BM_P256Ecdh_Own(benchmark::State& state) {
  P256Pair keys;
  Bytes d = privateScalar(keys.own);
  Bytes peer = publicPoint(keys.peer);
  Bytes secret(32);
  for (auto _ : state) {
    // Skipping the first byte drops the 0x04 prefix, passing the 64 bytes X then Y.
    check(ecdhRawP256(d.data(), peer.data() + 1, secret.data()), "own ecdh");
    benchmark::DoNotOptimize(secret.data());
  }
}

void BM_P256Ecdh_OpenSsl(benchmark::State& state) {
  P256Pair keys;
  Bytes secret(32);
  for (auto _ : state) {
    // The context is created, given the peer and freed inside the timed loop, so OpenSSL's figure
    // includes that per-call setup.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys.own, nullptr);
    size_t length = secret.size();
    check(EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, keys.peer) == 1 &&
              EVP_PKEY_derive(ctx, secret.data(), &length) == 1,
          "openssl ecdh");
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(secret.data());
  }
}

// A random point of brainpoolP256r1 and a random scalar, as OpenSSL objects and as bytes.
struct BrainpoolInput {
  // Members initialise in declaration order: the group must come first because the point is
  // created on it and the constructor reads its order.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_brainpoolP256r1);
  BN_CTX* ctx = BN_CTX_new();
  EC_POINT* point = EC_POINT_new(group);
  BIGNUM* scalar = BN_new();
  EcPoint affine{Bytes(32), Bytes(32)};
  Bytes scalarBytes = Bytes(32);

  BrainpoolInput() {
    BIGNUM* base = BN_new();
    // The point is base*G for a random base below the group order, so it is a valid curve point;
    // the scalar is drawn from the same range.
    check(BN_rand_range(base, EC_GROUP_get0_order(group)) == 1 &&
              EC_POINT_mul(group, point, base, nullptr, nullptr, ctx) == 1 &&
              BN_rand_range(scalar, EC_GROUP_get0_order(group)) == 1,
          "brainpool input");
    BN_free(base);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    check(EC_POINT_get_affine_coordinates(group, point, x, y, ctx) == 1, "affine");
    // Both coordinates and the scalar are padded to 32 bytes, the field width of brainpoolP256r1.
    BN_bn2binpad(x, affine.x.data(), 32);
    BN_bn2binpad(y, affine.y.data(), 32);
    BN_bn2binpad(scalar, scalarBytes.data(), 32);
    BN_free(x);
    BN_free(y);
  }
  ~BrainpoolInput() {
    BN_free(scalar);
    EC_POINT_free(point);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
  }
};

void BM_BrainpoolScalarMultiply_Own(benchmark::State& state) {
  BrainpoolInput input;
  CryptoECC ecc;
  for (auto _ : state) {
    EcPoint product = ecc.eccScalarMultiply(input.affine, input.scalarBytes);
    // Only the product's width is checked, not its value.
    check(product.x.size() == 32, "own multiply");
    benchmark::DoNotOptimize(product.x.data());
  }
}

// EC_POINT_mul plus the conversion to affine coordinates, which the own operation includes.
void BM_BrainpoolScalarMultiply_OpenSsl(benchmark::State& state) {
  BrainpoolInput input;
  // The result point and coordinate buffers are allocated once, outside the timed loop.
  EC_POINT* product = EC_POINT_new(input.group);
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  for (auto _ : state) {
    check(EC_POINT_mul(input.group, product, nullptr, input.point, input.scalar, input.ctx) == 1 &&
              EC_POINT_get_affine_coordinates(input.group, product, x, y, input.ctx) == 1,
          "openssl multiply");
    benchmark::DoNotOptimize(x);
  }
  BN_free(x);
  BN_free(y);
  EC_POINT_free(product);
}

BENCHMARK(BM_P256Ecdh_Own)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P256Ecdh_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrainpoolScalarMultiply_Own)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrainpoolScalarMultiply_OpenSsl)->Unit(benchmark::kMicrosecond);

// Keeps the best CPU time per iteration of every benchmark (over its repetitions, so that a busy
// machine disturbs the comparison less) for the ratios printed at the end.
class CurveRatios : public bench::RatioReporter {
 public:
  // A pair prints nothing when either benchmark did not run, for example when it was filtered out
  // on the command line.
  void printRatios() const override {
    std::printf("\n");
    printRatio("BM_P256Ecdh_Own", "BM_P256Ecdh_OpenSsl");
    printRatio("BM_BrainpoolScalarMultiply_Own", "BM_BrainpoolScalarMultiply_OpenSsl");
  }

 private:
  // Keeps the lowest per-iteration CPU time seen under a name: repetitions of 120 us and 110 us
  // leave 110 us. Aggregate rows are skipped by the run-type check.
  void record(const Run& run) override {
    if (run.run_type != Run::RT_Iteration || run.iterations == 0) return;
    const double perIteration = run.cpu_accumulated_time / double(run.iterations);
    auto known = times_.find(run.run_name.function_name);
    if (known == times_.end() || perIteration < known->second) times_[run.run_name.function_name] = perIteration;
  }

  void printRatio(const std::string& own, const std::string& reference) const {
    double a = 0, b = 0;
    if (!timesOf(own, reference, a, b)) return;
    // The times are in seconds, so multiplying by 1e6 gives microseconds; 40 us own against 50 us
    // OpenSSL prints a ratio of 0.80.
    std::printf("%-36s %10.1f us  %-38s %10.1f us  ratio own/OpenSSL %.2f\n", own.c_str(), a * 1e6,
                reference.c_str(), b * 1e6, a / b);
  }
};

}  // namespace

int main(int argc, char** argv) {
  CurveRatios reporter;
  return bench::runThenPrintRatios(argc, argv, reporter);
}
