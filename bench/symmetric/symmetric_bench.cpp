// The own GCM (16-byte nonce, as the token protocol uses it) and the own AES-CMAC against OpenSSL's,
// side by side at 64 B, 2 KiB and 64 KiB; the ratios (own time / OpenSSL time) are printed at the end.
#include "bench/BenchRatios.h"
#include "crypto/CryptoAES.h"
#include "crypto/CryptoCMAC.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Random contents, because only the lengths affect the timings.
Bytes randomBytes(size_t length) {
  Bytes bytes(length);
  RAND_bytes(bytes.data(), static_cast<int>(length));
  return bytes;
}

// Bytes processed is iterations × message size, which turns the table into throughput: 1000
// iterations at 2048 B give 2,048,000 bytes.
void setBytes(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * state.range(0)); }

// A 32-byte key, a 16-byte AAD and a nonce of the captured length. The output holds the ciphertext
// followed by a 16-byte tag. A nonzero return marks the run as failed.
void OwnGcm(benchmark::State& state, size_t nonceLength) {
  const Bytes key = randomBytes(32), nonce = randomBytes(nonceLength), aad = randomBytes(16);
  const Bytes plaintext = randomBytes(state.range(0));
  Bytes out(plaintext.size() + 16);
  CryptoAES aes;
  for (auto _ : state) {
    uint64_t length = 0;
    if (aes.aesEncrypt(4, 0, plaintext.data(), plaintext.size(), out.data(), out.size(), &length, key.data(),
                       nonce.data(), static_cast<int>(nonce.size()), aad.data(), 16) != 0)
      state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state);
}

// The context is created and freed inside the loop, so its setup counts in every iteration. The IV
// length is set before the second EncryptInit supplies the key and nonce. The tag goes after the
// ciphertext, the same layout as OwnGcm's output.
void OpenSslGcm(benchmark::State& state, size_t nonceLength) {
  const Bytes key = randomBytes(32), nonce = randomBytes(nonceLength), aad = randomBytes(16);
  const Bytes plaintext = randomBytes(state.range(0));
  Bytes out(plaintext.size() + 16);
  for (auto _ : state) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(context, nullptr, &length, aad.data(), 16);
    EVP_EncryptUpdate(context, out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(context, out.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
    EVP_CIPHER_CTX_free(context);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state);
}

// A 16-byte key for AES-128. Any tag that is not 16 bytes long marks the run as failed.
void OwnCmac(benchmark::State& state) {
  Bytes key = randomBytes(16), message = randomBytes(state.range(0));
  for (auto _ : state) {
    Bytes tag = CryptoCMAC::getCMAC(key, message);
    if (tag.size() != 16) state.SkipWithError("CMAC failed");
    benchmark::DoNotOptimize(tag.data());
  }
  setBytes(state);
}

// The MAC is fetched once, outside the loop, while a context is made, keyed and freed in each
// iteration. The cipher parameter names AES-128-CBC as CMAC's block cipher.
void OpenSslCmac(benchmark::State& state) {
  const Bytes key = randomBytes(16), message = randomBytes(state.range(0));
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  unsigned char tag[16];
  for (auto _ : state) {
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    size_t length = 0;
    EVP_MAC_init(context, key.data(), key.size(), params);
    EVP_MAC_update(context, message.data(), message.size());
    EVP_MAC_final(context, tag, &length, sizeof tag);
    EVP_MAC_CTX_free(context);
    benchmark::DoNotOptimize(tag);
  }
  EVP_MAC_free(mac);
  setBytes(state);
}

// Each size becomes the last part of a run's name, such as "OwnGcm/nonce16/2048", which printRatio
// rebuilds from a prefix and a size.
void sizes(benchmark::internal::Benchmark* benchmark) { benchmark->Arg(64)->Arg(2048)->Arg(65536); }

BENCHMARK_CAPTURE(OwnGcm, nonce16, 16)->Apply(sizes);
BENCHMARK_CAPTURE(OpenSslGcm, nonce16, 16)->Apply(sizes);
// The 12-byte nonce case is compared with OpenSSL's at 12 bytes, a separate pair from the 16-byte
// one.
BENCHMARK_CAPTURE(OwnGcm, nonce12_platform_route, 12)->Apply(sizes);
BENCHMARK_CAPTURE(OpenSslGcm, nonce12, 12)->Apply(sizes);
BENCHMARK(OwnCmac)->Apply(sizes);
BENCHMARK(OpenSslCmac)->Apply(sizes);

// Keeps each run's time per iteration so that the ratios can be printed after the table.
class SymmetricRatios : public bench::RatioReporter {
 public:
  // For each size, three lines: GCM with 16-byte nonces, GCM with 12-byte nonces, and CMAC.
  void printRatios() const override {
    std::printf("\nRatio own / OpenSSL (time per operation; > 1 means the own code is slower)\n");
    for (const char* size : {"64", "2048", "65536"}) {
      printRatio("GCM, 16-byte nonce, own GCM", "OwnGcm/nonce16/", "OpenSslGcm/nonce16/", size);
      printRatio("GCM, 12-byte nonce, platform route", "OwnGcm/nonce12_platform_route/", "OpenSslGcm/nonce12/", size);
      printRatio("AES-128-CMAC, own", "OwnCmac/", "OpenSslCmac/", size);
    }
  }

 private:
  // A single run, or the median of repeated runs, in nanoseconds.
  void record(const Run& run) override {
    const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    // Converts to nanoseconds, so the printed times and their ratios share one unit whatever unit
    // a run reports in: 2.5 µs is stored as 2500.
    if ((single || median) && run.iterations > 0)
      times_[run.run_name.str()] = run.GetAdjustedRealTime() * multiplierToNs(run.time_unit);
  }

  // Nanoseconds, and any unit not listed, keep a factor of 1.
  static double multiplierToNs(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }

  // Prints nothing if either run is missing. An own time of 1200 ns against 800 ns prints a ratio
  // of 1.50.
  void printRatio(const char* label, const std::string& own, const std::string& reference, const char* size) const {
    double mine = 0, theirs = 0;
    if (!timesOf(own + size, reference + size, mine, theirs)) return;
    std::printf("  %-36s %6s B: %9.1f ns vs %9.1f ns  ratio %.2f\n", label, size, mine, theirs, mine / theirs);
  }
};

}  // namespace

// The benchmarks are registered by the BENCHMARK macros above, before main runs.
int main(int argc, char** argv) {
  SymmetricRatios reporter;
  return bench::runThenPrintRatios(argc, argv, reporter);
}
