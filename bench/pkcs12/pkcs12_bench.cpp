// The own PKCS #12 reader against OpenSSL's PKCS12_parse on the same files: one file with the
// modern defaults (PBES2 AES-256-CBC with HMAC-SHA-256, SHA-256 MAC) and one with the legacy
// defaults (40-bit RC2 certificates, 3DES key, SHA-1 MAC), each with 2048 iterations and an
// RSA-2048 key. After the runs, the ratio own / OpenSSL of each pair is printed.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchRatios.h"
#include "crypto/pkcs12/Pkcs12Compat.h"

namespace {

// Used both to build the files and to parse them on both paths.
const char kPassword[] = "bench password";

struct TestFiles {
  std::vector<unsigned char> modern;
  std::vector<unsigned char> legacy;  // empty without OpenSSL's legacy provider
};

// Generates an RSA-2048 key. The bit count is passed as size_t because EVP_PKEY_Q_keygen reads it
// as a variadic argument of that type.
EVP_PKEY* makeRsaKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); }

// A self-signed certificate: the issuer is the subject CN=bench, it is valid for one year from
// now, and version value 2 means X.509 v3.
X509* makeCertificate(EVP_PKEY* key) {
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  return certificate;
}

// Takes ownership of p12 and frees it. A null p12 gives an empty vector, which both runners report
// as a skipped row. The first i2d_PKCS12 call, with nullptr, only returns the encoded length.
std::vector<unsigned char> encode(PKCS12* p12) {
  std::vector<unsigned char> out;
  if (p12 == nullptr) return out;
  out.resize(static_cast<size_t>(i2d_PKCS12(p12, nullptr)));
  unsigned char* cursor = out.data();
  i2d_PKCS12(p12, &cursor);
  PKCS12_free(p12);
  return out;
}

// Built once on first use; a function-local static is initialised thread-safely. Both files hold
// the same key and certificate. "default" is loaded explicitly because loading any provider
// explicitly stops OpenSSL from loading the default one on its own, and RC2 needs "legacy".
const TestFiles& files() {
  static const TestFiles made = [] {
    TestFiles f;
    OSSL_PROVIDER_load(nullptr, "default");
    const bool legacy = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
    EVP_PKEY* key = makeRsaKey();
    X509* certificate = makeCertificate(key);
    // AES-256-CBC for both the key and the certificates (PBES2), with 2048 iterations for
    // encryption and for the MAC. PKCS12_set_mac then replaces the MAC with one over SHA-256.
    PKCS12* modern = PKCS12_create_ex(kPassword, nullptr, key, certificate, nullptr, NID_aes_256_cbc,
                                      NID_aes_256_cbc, 2048, 2048, 0, nullptr, nullptr);
    if (modern != nullptr) PKCS12_set_mac(modern, kPassword, -1, nullptr, 0, 2048, EVP_sha256());
    f.modern = encode(modern);
    if (legacy) {
      PKCS12* old = PKCS12_create_ex(kPassword, nullptr, key, certificate, nullptr,
                                     NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC, 2048,
                                     2048, 0, nullptr, nullptr);
      if (old != nullptr) PKCS12_set_mac(old, kPassword, -1, nullptr, 0, 2048, EVP_sha1());
      f.legacy = encode(old);
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    return f;
  }();
  return made;
}

void runOwn(benchmark::State& state, const std::vector<unsigned char>& pfx) {
  if (pfx.empty()) {
    state.SkipWithError("file not available");
    return;
  }
  for (auto _ : state) {
    // A fresh result on each pass, so no iteration reuses buffers filled by the one before.
    P12ParseResult result;
    if (!pkcs12CompatParse(pfx.data(), pfx.size(), kPassword, result)) state.SkipWithError("own parse failed");
    benchmark::DoNotOptimize(result.keyBlob.data());
  }
}

void runOpenSsl(benchmark::State& state, const std::vector<unsigned char>& pfx) {
  if (pfx.empty()) {
    state.SkipWithError("file not available");
    return;
  }
  for (auto _ : state) {
    // d2i_PKCS12 advances the cursor it is given, so the cursor is reset from pfx on every
    // iteration.
    const unsigned char* cursor = pfx.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(pfx.size()));
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (p12 == nullptr || PKCS12_parse(p12, kPassword, &key, &certificate, &others) != 1) {
      state.SkipWithError("PKCS12_parse failed");
    }
    EVP_PKEY_free(key);
    X509_free(certificate);
    sk_X509_pop_free(others, X509_free);
    PKCS12_free(p12);
  }
}

void BM_Modern_Own(benchmark::State& state) { runOwn(state, files().modern); }
void BM_Modern_OpenSsl(benchmark::State& state) { runOpenSsl(state, files().modern); }
void BM_Legacy_Own(benchmark::State& state) { runOwn(state, files().legacy); }
void BM_Legacy_OpenSsl(benchmark::State& state) { runOpenSsl(state, files().legacy); }

BENCHMARK(BM_Modern_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Modern_OpenSsl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Legacy_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Legacy_OpenSsl)->Unit(benchmark::kMillisecond);

// Keeps the CPU time per iteration of every run so that the pairs can be compared at the end.
class Pkcs12Ratios : public bench::RatioReporter {
 public:
  void printRatios() const override {
    std::printf("\n");
    printRatio("BM_Modern_Own", "BM_Modern_OpenSsl");
    printRatio("BM_Legacy_Own", "BM_Legacy_OpenSsl");
  }

 private:
  // Stores CPU seconds per iteration, taken only from plain iteration runs that have iterations
  // and no error.
  void record(const Run& run) override {
    if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
      times_[run.benchmark_name()] = run.cpu_accumulated_time / double(run.iterations);
  }

  // Prints only when both runs were recorded. For example, own 12 ms and OpenSSL 10 ms gives a
  // ratio of 1.20; values above 1 mean the own reader is slower.
  void printRatio(const std::string& own, const std::string& reference) const {
    double a = 0, b = 0;
    if (!timesOf(own, reference, a, b)) return;
    std::printf("%-20s %9.3f ms  %-20s %9.3f ms  ratio own/OpenSSL %.2f\n", own.c_str(), a * 1e3, reference.c_str(),
                b * 1e3, a / b);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Pkcs12Ratios reporter;
  return bench::runThenPrintRatios(argc, argv, reporter);
}
