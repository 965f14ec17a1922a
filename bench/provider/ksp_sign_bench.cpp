// SignHash through the key storage function table of the built provider module, next to
// velqor_signHash called directly, and a CryptoAPI hash-and-sign (CPCreateHash, CPHashData,
// CPSignHash through the module's exports) next to hashing plus velqor_signHash, on the same
// emulated RSA-2048 token on the virtual HID bus; the ratios are printed at the end. The program starts the emulator, then runs itself again
// with the virtual bus library in place of hidapi's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchRatios.h"
#include "bench/BenchEmulatedTokens.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/wintypes/Ncrypt.h"
#include "platform/wintypes/Wincrypt.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

using Bytes = std::vector<unsigned char>;
// The serial handed to the emulator in startEmulatorAndRunAgain; every velqor call names the token
// by it, so both must match. The PIN is used by velqor_signHash and CPSetProvParam, and the key
// storage path gets the same digits as a separate UTF-16 string.
constexpr const char* kSerial = "KSPBENCH";
constexpr const char* kPin = "12345678";

// The 32-byte buffer is SHA-256's digest length, the same 32 that both signers are given as the
// hash length; the length EVP_Digest writes is not read.
Bytes sha256(const std::string& text) {
  Bytes digest(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Upper-case hex, two characters per byte, high nibble first: the bytes 0x0A 0xFF give "0AFF".
// Applied to the first 16 bytes of a credential id, it names the key for OpenKey and the container
// for CPAcquireContext.
std::string hexText(const unsigned char* data, size_t length) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < length; ++i) out += std::string{digits[data[i] >> 4], digits[data[i] & 15]};
  return out;
}

// Handles opened in runBenchmarks and freed there after the run, the key before the provider.
struct Provider {
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
  NCRYPT_PROV_HANDLE provider = 0;
  NCRYPT_KEY_HANDLE key = 0;
};

// The hash is made once, before the loop, so each iteration times only SignHash with PKCS#1
// padding over SHA-256. A failing status marks the run as errored, and Reporter::record then
// leaves its time out.
void signThroughTable(benchmark::State& state, Provider* p) {
  Bytes hash = sha256("benchmark");
  BCRYPT_PKCS1_PADDING_INFO padding{u"SHA256"};
  // Room beyond the 256 bytes of an RSA-2048 signature.
  BYTE signature[512];
  for (auto _ : state) {
    DWORD length = 0;
    SECURITY_STATUS status = p->table->SignHash(p->provider, p->key, &padding, hash.data(), 32, signature,
                                                sizeof signature, &length, NCRYPT_PAD_PKCS1_FLAG);
    if (status != 0) state.SkipWithError("SignHash failed");
  }
}

// The pair is taken by value, so the registered benchmark keeps its own copy. The hash is made
// once, as in signThroughTable, so the two runs time the same work.
void signDirectly(benchmark::State& state, VelqorKeyPair pair) {
  Bytes hash = sha256("benchmark");
  unsigned char signature[1024];
  for (auto _ : state) {
    // The length is passed by pointer and is set to the buffer's size again before every call.
    int length = sizeof signature;
    int code = velqor_signHash(kSerial, pair.credentialId, kPin, hash.data(), 32, signature, &length,
                               pair.ownCredential, nullptr);
    if (code != 0) state.SkipWithError("velqor_signHash failed");
  }
}

// The module's CryptoAPI entry points a hash-and-sign uses, and a context on the key's container.
struct CryptoApi {
  // Filled by openCryptoApi from the module's exports of the same names.
  BOOL (*CPAcquireContext)(HCRYPTPROV*, LPCSTR, DWORD, VTableProvStruc*) = nullptr;
  BOOL (*CPSetProvParam)(HCRYPTPROV, DWORD, const BYTE*, DWORD) = nullptr;
  BOOL (*CPCreateHash)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) = nullptr;
  BOOL (*CPHashData)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD) = nullptr;
  BOOL (*CPSignHash)(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) = nullptr;
  BOOL (*CPDestroyHash)(HCRYPTPROV, HCRYPTHASH) = nullptr;
  BOOL (*CPReleaseContext)(HCRYPTPROV, DWORD) = nullptr;
  // Set by CPAcquireContext and released in runBenchmarks once the benchmarks have run.
  HCRYPTPROV context = 0;
};

const std::string kMessage = "benchmark message hashed and signed";

// Each iteration creates a hash, feeds it kMessage, signs it and destroys it. The && chain stops
// at the first call that fails, and the hash is destroyed whenever CPCreateHash gave a handle,
// even if a later step failed.
void hashAndSignThroughCryptoApi(benchmark::State& state, CryptoApi* api) {
  BYTE signature[512];
  for (auto _ : state) {
    HCRYPTHASH hash = 0;
    DWORD length = sizeof signature;
    bool ok = api->CPCreateHash(api->context, CALG_SHA_256, 0, 0, &hash) &&
              api->CPHashData(api->context, hash, reinterpret_cast<const BYTE*>(kMessage.data()),
                              static_cast<DWORD>(kMessage.size()), 0) &&
              api->CPSignHash(api->context, hash, AT_SIGNATURE, nullptr, 0, signature, &length);
    if (hash) api->CPDestroyHash(api->context, hash);
    if (!ok) state.SkipWithError("CPSignHash failed");
  }
}

// Unlike signDirectly, this hashes inside the loop, so the comparison with the CryptoAPI path
// counts hashing on both sides.
void hashAndSignDirectly(benchmark::State& state, VelqorKeyPair pair) {
  unsigned char signature[1024];
  for (auto _ : state) {
    Bytes hash = sha256(kMessage);
    int length = sizeof signature;
    int code = velqor_signHash(kSerial, pair.credentialId, kPin, hash.data(), 32, signature, &length,
                               pair.ownCredential, nullptr);
    if (code != 0) state.SkipWithError("velqor_signHash failed");
  }
}

// TAKE turns the member's name into a string, so each field is looked up under its own name. The
// context is then acquired on the container and given the PIN as its signature PIN. Any failure
// returns false.
bool openCryptoApi(void* module, const std::string& container, CryptoApi& api) {
#define TAKE(name) api.name = reinterpret_cast<decltype(api.name)>(::dlsym(module, #name))
  TAKE(CPAcquireContext);
  TAKE(CPSetProvParam);
  TAKE(CPCreateHash);
  TAKE(CPHashData);
  TAKE(CPSignHash);
  TAKE(CPDestroyHash);
  TAKE(CPReleaseContext);
#undef TAKE
  static char vtable;
  return api.CPAcquireContext && api.CPReleaseContext &&
         api.CPAcquireContext(&api.context, container.c_str(), 0, reinterpret_cast<VTableProvStruc*>(&vtable)) &&
         api.CPSetProvParam(api.context, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0);
}

class Reporter : public bench::RatioReporter {
 public:
  void printRatios() const override {
    double table = 0;
    double direct = 0;
    if (timesOf("KspSignHash/RSA-2048", "VelqorSignHash/RSA-2048", table, direct)) {
      std::printf("SignHash through the function table / velqor_signHash: %.3f (%.1f%% added)\n", table / direct,
                  (table / direct - 1) * 100);
    }
    double cryptoApi = 0;
    double hashed = 0;
    if (timesOf("CspHashAndSign/RSA-2048", "HashThenVelqorSignHash/RSA-2048", cryptoApi, hashed)) {
      std::printf("CPCreateHash + CPHashData + CPSignHash / hashing + velqor_signHash: %.3f (%.1f%% added)\n",
                  cryptoApi / hashed, (cryptoApi / hashed - 1) * 100);
    }
  }

 protected:
  // Keeps a single run, or the median of repetitions, and skips errored runs. Times stay in the
  // runs' own unit, which is microseconds for all four, so each ratio needs no conversion.
  void record(const Run& run) override {
    const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if ((single || median) && run.iterations > 0 && !run.error_occurred) {
      times_[run.run_name.str()] = run.GetAdjustedRealTime();
    }
  }
};

// Setup order: load the module, get its table, open the provider, start the token, list its keys,
// open the first key and set its PIN, then open a CryptoAPI context on the same key. Any setup
// failure returns 1 before anything is run. After the run, everything is released in reverse.
int runBenchmarks(int argc, char** argv) {
  void* module = ::dlopen(VELQOR_CSP_LIBRARY_PATH, RTLD_NOW);
  auto get = module ? reinterpret_cast<GetKeyStorageInterfaceFn>(::dlsym(module, "GetKeyStorageInterface")) : nullptr;
  Provider p;
  if (!get || get(nullptr, &p.table, 0) != 0 || p.table->OpenProvider(&p.provider, nullptr, 0) != 0) {
    std::fprintf(stderr, "the provider module could not be opened\n");
    return 1;
  }
  velqor_initDevice(kSerial, false, nullptr);
  std::vector<VelqorKeyPair> pairs = velqor_getKeyPairList(kSerial, nullptr);
  if (pairs.empty()) {
    std::fprintf(stderr, "the token lists no key\n");
    return 1;
  }
  std::u16string name;
  // Each ASCII hex character is widened to char16_t because OpenKey takes a UTF-16 name.
  for (char c : hexText(pairs[0].credentialId, 16)) name.push_back(static_cast<char16_t>(c));
  std::u16string pin = u"12345678";
  // The byte count includes the terminating null: (8 digits + 1) × 2 = 18 bytes.
  if (p.table->OpenKey(p.provider, &p.key, name.c_str(), 0, 0) != 0 ||
      p.table->SetKeyProperty(p.provider, p.key, u"SmartCardPin", reinterpret_cast<BYTE*>(&pin[0]),
                              static_cast<DWORD>((pin.size() + 1) * 2), 0) != 0) {
    std::fprintf(stderr, "the key could not be opened with the PIN\n");
    return 1;
  }
  // &p and &api point to this function's locals. They stay valid because runThenPrintRatios runs
  // the benchmarks before this function returns.
  benchmark::RegisterBenchmark("KspSignHash/RSA-2048", signThroughTable, &p)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("VelqorSignHash/RSA-2048", signDirectly, pairs[0])->Unit(benchmark::kMicrosecond);
  CryptoApi api;
  if (!openCryptoApi(module, hexText(pairs[0].credentialId, 16), api)) {
    std::fprintf(stderr, "the CryptoAPI context could not be opened with the PIN\n");
    return 1;
  }
  benchmark::RegisterBenchmark("CspHashAndSign/RSA-2048", hashAndSignThroughCryptoApi, &api)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("HashThenVelqorSignHash/RSA-2048", hashAndSignDirectly, pairs[0])
      ->Unit(benchmark::kMicrosecond);
  Reporter reporter;
  int result = bench::runThenPrintRatios(argc, argv, reporter);
  api.CPReleaseContext(api.context, 0);
  p.table->FreeKey(p.provider, p.key);
  p.table->FreeProvider(p.provider);
  return result;
}

// The emulated token has a HID door, the serial kSerial and one RSA-2048 key, which matches the
// benchmark names.
int startEmulatorAndRunAgain(char** argv) {
  return bench::runAgainBesideEmulator(
      argv, VELQOR_EMULATOR_PROGRAM, VELQOR_HIDBUS_LIBRARY_DIR,
      {std::string("door=hid,serial=") + kSerial + ",product=49,interface=0,firmware=1.5.0,keys=rsa-2048"});
}

}  // namespace

// With VELQOR_BENCH_WITH_EMULATOR set, this process is the run beside the emulator and benchmarks.
// Otherwise it starts the emulator and runs itself again.
int main(int argc, char** argv) {
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR")) return runBenchmarks(argc, argv);
  return startEmulatorAndRunAgain(argv);
}
