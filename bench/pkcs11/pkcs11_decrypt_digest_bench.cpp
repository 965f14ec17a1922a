// C_Decrypt (RSA-2048, PKCS #1 v1.5) through the PKCS #11 module against velqor_decrypt called
// directly and against SoftHSM2; C_Digest (SHA-256 of 64 bytes and of 64 KiB) through the module
// against SoftHSM2 and OpenSSL (EVP_Digest, and a kept context). One thread, one emulated HID token; the ratios are printed at the
// end. The program starts the emulator, then runs itself again with the virtual bus library in
// place of hidapi's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchRatios.h"
#include "bench/BenchEmulatedTokens.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/Pkcs11Api.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

// The same serial names the emulated token in startEmulatorAndRunAgain, picks the module's slot
// and is passed to the direct velqor_ calls.
const char* const kSerial = "BENCHDEC1";
// A fixed library path; when it cannot be loaded, prepareSoftHsm fails and the SoftHSM2 rows are
// left out.
const char* const kSoftHsmPath = "/usr/lib/softhsm/libsofthsm2.so";
using Bytes = std::vector<unsigned char>;

// One PKCS #11 library as the benchmarks see it: its function list, a logged-in session, the RSA
// key handles and a ciphertext that is decrypted again on each iteration.
struct Target {
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
  Bytes cipher;  // made with the public key through the same interface
};
// Globals, so that the registrations can pass a pointer to one of them as the benchmark's extra
// argument.
Target g_module, g_softhsm;

struct Direct {
  void* instance = nullptr;
  VelqorKeyPair rsa;
} g_direct;

// Finds the first RSA object of the given class in the session; C_FindObjects is asked for at most
// one handle.
CK_OBJECT_HANDLE findKey(const Target& target, CK_OBJECT_CLASS objectClass) {
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_ATTRIBUTE entries[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG count = 0;
  target.p11->C_FindObjectsInit(target.session, entries, 2);
  target.p11->C_FindObjects(target.session, &key, 1, &count);
  target.p11->C_FindObjectsFinal(target.session);
  // Zero stands for "not found", which the caller prints when no ciphertext could be made.
  return count ? key : 0;
}

// The 32-byte message (7, 7, 7, then zeros) is encrypted with PKCS #1 v1.5; the 512-byte buffer is
// cut to the length the library writes, 256 bytes for RSA-2048. An empty result means failure.
Bytes encryptWith(const Target& target) {
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  CK_BYTE message[32] = {7, 7, 7};
  Bytes cipher(512);
  CK_ULONG length = cipher.size();
  if (target.p11->C_EncryptInit(target.session, &mechanism, target.publicKey) != CKR_OK ||
      target.p11->C_Encrypt(target.session, message, sizeof message, cipher.data(), &length) != CKR_OK)
    return {};
  cipher.resize(length);
  return cipher;
}

void decryptThrough(benchmark::State& state, Target* target) {
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  for (auto _ : state) {
    CK_BYTE plain[512];
    CK_ULONG length = sizeof plain;
    // A one-part C_Decrypt ends the operation, so the init is repeated on every iteration and its
    // cost is in the figure; the first failure prints its code and stops the run.
    CK_RV rv = target->p11->C_DecryptInit(target->session, &mechanism, target->privateKey);
    if (rv == CKR_OK) rv = target->p11->C_Decrypt(target->session, target->cipher.data(), target->cipher.size(), plain, &length);
    if (rv != CKR_OK) {
      std::fprintf(stderr, "decryption answered 0x%lx\n", rv);
      state.SkipWithError("C_DecryptInit or C_Decrypt failed");
      break;
    }
  }
  // Items per iteration make the framework report items_per_second, which is the counter Ratios
  // reads.
  state.SetItemsProcessed(state.iterations());
}

void decryptDirectly(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char* plain = nullptr;
    int length = 0;
    // Decrypts the module's ciphertext, made with the token's public key, straight through the
    // core with the instance and key pair set up in runBenchmarks.
    if (velqor_decrypt(kSerial, g_direct.rsa.credentialId, "12345678", g_module.cipher.data(),
                       static_cast<int>(g_module.cipher.size()), &plain, &length, g_direct.rsa.ownCredential,
                       g_direct.instance) != 0) {
      state.SkipWithError("velqor_decrypt failed");
      break;
    }
    // The returned plaintext is released with delete[] inside the loop, so its release is timed as
    // well.
    delete[] plain;
  }
  state.SetItemsProcessed(state.iterations());
}

void digestThrough(benchmark::State& state, Target* target) {
  // The input is range(0) bytes of 0x5A, built once outside the timed loop.
  Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
  for (auto _ : state) {
    CK_BYTE digest[64];
    CK_ULONG length = sizeof digest;
    CK_RV rv = target->p11->C_DigestInit(target->session, &mechanism);
    if (rv == CKR_OK) rv = target->p11->C_Digest(target->session, data.data(), data.size(), digest, &length);
    if (rv != CKR_OK) {
      state.SkipWithError("C_DigestInit or C_Digest failed");
      break;
    }
  }
  // Bytes per second are derived from the size: 1000 iterations of the 65536-byte case count
  // 65,536,000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

void digestWithOpenssl(benchmark::State& state) {
  Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    // Keeps the digest from being optimised away, since nothing else reads it.
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations());
}

// OpenSSL at its cheapest: the digest fetched once and one context kept, as the module does;
// EVP_Digest above fetches at each call.
void digestWithOpensslKeptContext(benchmark::State& state) {
  Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  // The digest is fetched and the context made once, outside the loop; both are freed after it.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned char digest[32];
    unsigned int length = 0;
    if (EVP_DigestInit_ex(context, sha256, nullptr) != 1 || EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context, digest, &length) != 1) {
      state.SkipWithError("EVP_Digest* failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(sha256);
  state.SetItemsProcessed(state.iterations());
}

CK_FUNCTION_LIST_PTR load(const char* path) {
  // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps the two modules' C_ functions out
  // of the global namespace so they cannot collide. A missing library, a missing symbol or a
  // failing call all give null.
  void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  auto getList = library ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList")) : nullptr;
  CK_FUNCTION_LIST_PTR list = nullptr;
  if (!getList || getList(&list) != CKR_OK) return nullptr;
  return list;
}

bool prepareModule() {
  g_module.p11 = load(VELQOR_PKCS11_MODULE_PATH);
  // C_Initialize must succeed before any slot is listed.
  if (!g_module.p11 || g_module.p11->C_Initialize(nullptr) != CKR_OK) return false;
  // The machine's pcscd may show other cards beside the emulated token: the slot is chosen by serial.
  CK_SLOT_ID slots[8], slot = 0;
  CK_ULONG count = 8;
  CK_UTF8CHAR pin[] = "12345678";
  // CK_TRUE lists only slots with a token present, at most eight.
  if (g_module.p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return false;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info{};
    // The serial field is fixed-width and blank-padded, not null-terminated, so the whole field is
    // copied and checked for a kSerial prefix; a later match replaces an earlier one, and with
    // none the slot stays 0.
    if (g_module.p11->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
        std::string(reinterpret_cast<char*>(info.serialNumber), sizeof info.serialNumber).rfind(kSerial, 0) == 0)
      slot = slots[i];
  }
  g_module.p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_module.session);
  // The PIN length excludes the array's terminating null.
  if (CK_RV rv = g_module.p11->C_Login(g_module.session, CKU_USER, pin, 8); rv != CKR_OK) {
    std::fprintf(stderr, "module: C_Login answered 0x%lx\n", rv);
    return false;
  }
  g_module.privateKey = findKey(g_module, CKO_PRIVATE_KEY);
  g_module.publicKey = findKey(g_module, CKO_PUBLIC_KEY);
  g_module.cipher = encryptWith(g_module);
  // Printing both handles shows which lookup found nothing, since a missing key is 0.
  if (g_module.cipher.empty()) std::fprintf(stderr, "module: no ciphertext (keys %lu/%lu)\n", g_module.privateKey, g_module.publicKey);
  return !g_module.cipher.empty();
}

bool prepareSoftHsm(const std::string& folder) {
  std::filesystem::create_directories(folder + "/tokens");
  // SOFTHSM2_CONF is set before the library is loaded and initialised, so its token store sits in
  // the temporary folder rather than the machine's own.
  std::ofstream(folder + "/softhsm2.conf") << "directories.tokendir = " << folder << "/tokens\nobjectstore.backend = file\n";
  ::setenv("SOFTHSM2_CONF", (folder + "/softhsm2.conf").c_str(), 1);
  CK_FUNCTION_LIST_PTR p11 = g_softhsm.p11 = load(kSoftHsmPath);
  if (!p11 || p11->C_Initialize(nullptr) != CKR_OK) return false;
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  // CK_FALSE lists every slot, including the empty one the new token is initialised in; the label
  // is 32 spaces, as PKCS #11 labels are blank-padded.
  p11->C_GetSlotList(CK_FALSE, slots, &count);
  CK_UTF8CHAR so[] = "so-pin-1234", pin[] = "12345678", label[32];
  std::fill(std::begin(label), std::end(label), ' ');
  if (count == 0 || p11->C_InitToken(slots[0], so, 11, label) != CKR_OK) return false;
  // The count is reset to the array's size because the first listing overwrote it; only slots
  // holding a token are taken this time.
  count = 4;
  p11->C_GetSlotList(CK_TRUE, slots, &count);
  if (count == 0) return false;
  p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_softhsm.session);
  // The SO login exists only to set the user PIN; only the final user login is checked.
  p11->C_Login(g_softhsm.session, CKU_SO, so, 11);
  p11->C_InitPIN(g_softhsm.session, pin, 8);
  p11->C_Logout(g_softhsm.session);
  if (p11->C_Login(g_softhsm.session, CKU_USER, pin, 8) != CKR_OK) return false;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 2048;
  CK_BYTE exponent[] = {1, 0, 1};
  // A 2048-bit modulus with exponent bytes 1, 0, 1 (65537); the public half may encrypt and the
  // private half is private and may decrypt.
  CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, 3},
                                   {CKA_ENCRYPT, &yes, 1}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_PRIVATE, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
  CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  if (p11->C_GenerateKeyPair(g_softhsm.session, &generation, publicTemplate, 3, privateTemplate, 2,
                             &g_softhsm.publicKey, &g_softhsm.privateKey) != CKR_OK)
    return false;
  g_softhsm.cipher = encryptWith(g_softhsm);
  return !g_softhsm.cipher.empty();
}

// Rates are stored per name, so other / module equals module time over the other's time: at 40/s
// for the module and 50/s direct, it prints 1.250.
class Ratios : public bench::RatioReporter {
 public:
  void printRatios() const override {
    std::printf("\n");
    double module = 0, other = 0;
    if (timesOf("ModuleDecrypt/RSA-2048", "DecryptDirect/RSA-2048", module, other))
      std::printf("C_Decrypt RSA-2048: module %.0f/s, velqor_decrypt %.0f/s, module time / velqor_decrypt time %.3f\n",
                  module, other, other / module);
    if (timesOf("ModuleDecrypt/RSA-2048", "SoftHsm2Decrypt/RSA-2048", module, other))
      std::printf("C_Decrypt RSA-2048: SoftHSM2 %.0f/s, module time / SoftHSM2 time %.2f\n", other, other / module);
    // These strings match the "/64" and "/65536" suffixes that Arg adds to the digest benchmarks'
    // names.
    for (const char* size : {"64", "65536"}) {
      const std::string suffix = std::string("/") + size;
      if (timesOf("ModuleDigest" + suffix, "OpensslDigest" + suffix, module, other))
        std::printf("SHA-256 %5s B: module %.0f/s, OpenSSL %.0f/s, module time / OpenSSL time %.2f\n", size, module,
                    other, other / module);
      if (timesOf("ModuleDigest" + suffix, "OpensslKeptContextDigest" + suffix, module, other))
        std::printf("SHA-256 %5s B: OpenSSL with a kept context %.0f/s, module time / its time %.2f\n", size, other,
                    other / module);
      if (timesOf("ModuleDigest" + suffix, "SoftHsm2Digest" + suffix, module, other))
        std::printf("SHA-256 %5s B: SoftHSM2 %.0f/s, module time / SoftHSM2 time %.2f\n", size, other, other / module);
    }
  }

 protected:
  void record(const Run& run) override {
    auto items = run.counters.find("items_per_second");
    // Only runs carrying an items_per_second counter are stored; a later row with the same name
    // replaces an earlier one.
    if (items != run.counters.end()) times_[run.benchmark_name()] = items->second;
  }
};

int runBenchmarks(int argc, char** argv) {
  if (!prepareModule()) {
    std::fprintf(stderr, "the module could not be prepared\n");
    return 1;
  }
  // The direct path gets its own instance, lists the devices and initialises the token before
  // reading its key pairs; the pair whose algorithm field is 2 is kept, the last one if there are
  // several.
  velqor_createInstance(&g_direct.instance);
  velqor_getConnectedDeviceList(false, g_direct.instance);
  velqor_initDevice(kSerial, false, g_direct.instance);
  for (const VelqorKeyPair& pair : velqor_getKeyPairList(kSerial, g_direct.instance))
    if (pair.algorithm == 2) g_direct.rsa = pair;
  tests::TempFolder softhsmFolder;
  // SoftHSM2 is optional: a failed setup only drops its registrations.
  const bool withSoftHsm = prepareSoftHsm(softhsmFolder.path());
  if (!withSoftHsm) std::fprintf(stderr, "SoftHSM2 could not be prepared; its rows are left out\n");

  benchmark::RegisterBenchmark("ModuleDecrypt/RSA-2048", decryptThrough, &g_module);
  benchmark::RegisterBenchmark("DecryptDirect/RSA-2048", decryptDirectly);
  if (withSoftHsm) benchmark::RegisterBenchmark("SoftHsm2Decrypt/RSA-2048", decryptThrough, &g_softhsm);
  // Named "<which>/<bytes>" by the argument.
  for (int size : {64, 65536}) {
    // Each benchmark is registered once per size, so each size is its own run.
    benchmark::RegisterBenchmark("ModuleDigest", digestThrough, &g_module)->Arg(size);
    benchmark::RegisterBenchmark("OpensslDigest", digestWithOpenssl)->Arg(size);
    benchmark::RegisterBenchmark("OpensslKeptContextDigest", digestWithOpensslKeptContext)->Arg(size);
    if (withSoftHsm) benchmark::RegisterBenchmark("SoftHsm2Digest", digestThrough, &g_softhsm)->Arg(size);
  }
  Ratios reporter;
  const int result = bench::runThenPrintRatios(argc, argv, reporter);
  // The libraries are finalised and the instance released only after every run and the ratio
  // printout.
  g_module.p11->C_Finalize(nullptr);
  if (withSoftHsm) g_softhsm.p11->C_Finalize(nullptr);
  velqor_releaseInstance(g_direct.instance);
  return result;
}

int startEmulatorAndRunAgain(char** argv) {
  // The emulator's token description is built from kSerial, so the slot search and the direct
  // calls find the token the emulator serves.
  return bench::runAgainBesideEmulator(
      argv, VELQOR_EMULATOR_PROGRAM, VELQOR_HIDBUS_LIBRARY_DIR,
      {std::string("door=hid,serial=") + kSerial + ",product=49,interface=0,firmware=1.5.0,keys=rsa-2048"});
}

}  // namespace

int main(int argc, char** argv) {
  // The variable marks the second run, which runs beside the emulator with the bus library in
  // place.
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR")) return runBenchmarks(argc, argv);
  return startEmulatorAndRunAgain(argv);
}
