// C_Sign through the PKCS #11 module against velqor_signHash called directly and against SoftHSM2
// (a token this benchmark initialises), RSA-2048 and P-256, on one thread and on four threads over
// two emulated tokens (one emulator process each, on one virtual HID bus). One run; the ratios are
// printed at the end. The program starts the emulators, then runs itself again with the virtual
// bus library in place of hidapi's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchRatios.h"
#include "bench/BenchRelaunch.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/Pkcs11Api.h"
#include "tests/pkcs11/BusEmulator.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

// Serial numbers of the two emulated tokens. The same index names the same token on every path:
// the emulator's `--token` spec, the device name given to velqor_signHash, and the SoftHSM2 token
// label.
const char* const kSerials[2] = {"BENCHP11A", "BENCHP11B"};
const char* const kSoftHsmPath = "/usr/lib/softhsm/libsofthsm2.so";
// The 64 bytes that every signature covers: the first three set, the rest zero. Mechanisms that
// hash and signHashDirectly both run SHA-256 over all 64 bytes, so every path hashes the same
// input.
CK_BYTE kData[64] = {1, 2, 3};

// ---- The module ----

struct ModuleKeys {
  // Per token index, the slot and the private-key handles found by runBenchmarks after its login.
  // signThrough falls back to these handles when its own session finds no key.
  CK_SLOT_ID slot[2] = {};
  CK_OBJECT_HANDLE rsa[2] = {}, ec[2] = {};
};
ModuleKeys g_module;

// Returns the first private key of the given type that the session can see, or 0 when the search
// yields none; callers treat 0 as "not found". At most one object is fetched, so when a token
// holds several keys of one type, the token's order decides which is used.
CK_OBJECT_HANDLE findKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_KEY_TYPE type) {
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE entries[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_KEY_TYPE, &type, sizeof type}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG count = 0;
  p11->C_FindObjectsInit(session, entries, 2);
  p11->C_FindObjects(session, &key, 1, &count);
  p11->C_FindObjectsFinal(session);
  return count ? key : 0;
}

// Each benchmark thread opens its own session on token thread_index % 2. With 4 threads, threads 0
// and 2 use token 0 and threads 1 and 3 use token 1; with 1 thread, only token 0 is measured. Each
// iteration times a whole C_SignInit plus C_Sign pair.
void signThrough(benchmark::State& state, CK_FUNCTION_LIST_PTR p11, const CK_SLOT_ID* slots,
                 const CK_OBJECT_HANDLE* keys, CK_MECHANISM_TYPE type) {
  const int token = state.thread_index() % 2;
  CK_SESSION_HANDLE session = 0;
  p11->C_OpenSession(slots[token], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  CK_MECHANISM mechanism{type, nullptr, 0};
  // The key as this session finds it (SoftHSM2's handles from the set-up session do not serve).
  CK_OBJECT_HANDLE key = findKey(p11, session, type == CKM_SHA256_RSA_PKCS ? CKK_RSA : CKK_EC);
  // For the module, the handle found during runBenchmarks' set-up is used when this session's own
  // search returns 0.
  if (key == 0) key = keys[token];
  for (auto _ : state) {
    // 512 bytes holds an RSA-2048 signature (256 bytes) or a P-256 one. `length` is reset on each
    // pass because C_Sign writes the produced length back into it.
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    CK_RV rv = p11->C_SignInit(session, &mechanism, key);
    if (rv == CKR_OK) rv = p11->C_Sign(session, kData, sizeof kData, signature, &length);
    if (rv != CKR_OK) {
      std::fprintf(stderr, "signing answered 0x%lx\n", rv);
      state.SkipWithError("C_SignInit or C_Sign failed");
      break;
    }
  }
  p11->C_CloseSession(session);
  // One item per signature, so the items_per_second that Ratios::record reads is signatures per
  // second.
  state.SetItemsProcessed(state.iterations());
}

// ---- velqor_signHash directly ----

struct DirectKeys {
  // Filled by runBenchmarks: the instance comes from velqor_createInstance, and rsa/ec are the key
  // pairs listed for each token.
  void* instance = nullptr;
  VelqorKeyPair rsa[2], ec[2];
};
DirectKeys g_direct;

// Uses the same token choice as signThrough. The SHA-256 runs inside the timed loop, so the
// measured work is hash plus sign, like the module's CKM_*_SHA256 mechanisms. The PIN is passed on
// every call, and any nonzero return ends this thread's loop.
void signHashDirectly(benchmark::State& state, bool rsa) {
  const int token = state.thread_index() % 2;
  const VelqorKeyPair& pair = rsa ? g_direct.rsa[token] : g_direct.ec[token];
  for (auto _ : state) {
    unsigned char digest[32];
    SHA256(kData, sizeof kData, digest);  // what the module hashes before the token signs
    unsigned char signature[1024];
    int length = sizeof signature;
    if (velqor_signHash(kSerials[token], pair.credentialId, "12345678", digest, 32, signature, &length, false,
                        g_direct.instance) != 0) {
      state.SkipWithError("velqor_signHash failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- SoftHSM2 ----

struct SoftHsm {
  // The SoftHSM2 function list, plus, per token index, the slot and private-key handles made by
  // prepareSoftHsm.
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  CK_SLOT_ID slot[2] = {};
  CK_OBJECT_HANDLE rsa[2] = {}, ec[2] = {};
};
SoftHsm g_softhsm;

// Writes a config with a file-backed token directory under `folder`, initialises two tokens
// labelled with kSerials, sets the user PIN, and generates an RSA-2048 and an EC key pair on each.
// One logged-in session per token is left open. Returns false at the first step that reports
// failure, and runBenchmarks then registers no SoftHSM2 rows.
bool prepareSoftHsm(const std::string& folder) {
  std::filesystem::create_directories(folder + "/tokens");
  std::ofstream(folder + "/softhsm2.conf") << "directories.tokendir = " << folder << "/tokens\nobjectstore.backend = file\n";
  ::setenv("SOFTHSM2_CONF", (folder + "/softhsm2.conf").c_str(), 1);
  // RTLD_LOCAL keeps SoftHSM2's C_* names from clashing with the module's. Both libraries are
  // reached only through their function lists.
  void* library = ::dlopen(kSoftHsmPath, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "SoftHSM2: %s\n", ::dlerror());
    return false;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
  if (!getList || getList(&g_softhsm.p11) != CKR_OK) return false;
  // Several threads call it: it must lock for itself.
  CK_C_INITIALIZE_ARGS arguments{};
  arguments.flags = CKF_OS_LOCKING_OK;
  if (CK_RV rv = g_softhsm.p11->C_Initialize(&arguments); rv != CKR_OK) {
    std::fprintf(stderr, "SoftHSM2: C_Initialize answered 0x%lx\n", rv);
    return false;
  }
  CK_FUNCTION_LIST_PTR p11 = g_softhsm.p11;
  // The SO PIN has 11 characters and the user PIN 8. The lengths 11 and 8 are passed below because
  // sizeof would also count each array's terminating NUL.
  CK_UTF8CHAR so[] = "so-pin-1234", pin[] = "12345678";
  // Both tokens first: SoftHSM2 initialises no token while a session is open.
  CK_SLOT_ID tokenSlots[2] = {};
  // Each pass takes the last listed slot whose token lacks CKF_TOKEN_INITIALIZED; `free` stays 0
  // if no such slot is listed.
  for (int token = 0; token < 2; ++token) {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    p11->C_GetSlotList(CK_FALSE, slots, &count);
    CK_SLOT_ID free = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info;
      if (p11->C_GetTokenInfo(slots[i], &info) == CKR_OK && !(info.flags & CKF_TOKEN_INITIALIZED)) free = slots[i];
    }
    // A PKCS #11 token label is 32 bytes, padded with spaces and not NUL-terminated. For example,
    // "BENCHP11A" fills 9 bytes and 23 spaces follow. The match below compares all 32 bytes.
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, kSerials[token], std::strlen(kSerials[token]));
    if (CK_RV rv = p11->C_InitToken(free, so, 11, label); rv != CKR_OK) {
      std::fprintf(stderr, "SoftHSM2: C_InitToken answered 0x%lx\n", rv);
      return false;
    }
    // Initialising moves the token to a new slot id.
    count = 8;
    // CK_TRUE lists only slots holding a token. The newly initialised token is then found by its
    // label.
    p11->C_GetSlotList(CK_TRUE, slots, &count);
    CK_SLOT_ID slot = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info;
      if (p11->C_GetTokenInfo(slots[i], &info) == CKR_OK && std::memcmp(info.label, label, 32) == 0) slot = slots[i];
    }
    tokenSlots[token] = slot;
  }
  // For each token: log in as SO to set the user PIN, log out, then log in as the user who will
  // own the keys.
  for (int token = 0; token < 2; ++token) {
    const CK_SLOT_ID slot = tokenSlots[token];
    CK_SESSION_HANDLE session = 0;
    p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    p11->C_Login(session, CKU_SO, so, 11);
    p11->C_InitPIN(session, pin, 8);
    p11->C_Logout(session);
    if (CK_RV rv = p11->C_Login(session, CKU_USER, pin, 8); rv != CKR_OK) {
      std::fprintf(stderr, "SoftHSM2: C_Login answered 0x%lx\n", rv);
      return false;
    }
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    // The RSA public exponent as big-endian bytes, three of them as the attribute length says.
    CK_BYTE exponent[] = {1, 0, 1};
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE rsaPublic[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                                {CKA_PUBLIC_EXPONENT, exponent, 3}, {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE ecPublic[] = {{CKA_TOKEN, &yes, 1}, {CKA_EC_PARAMS, p256, sizeof p256}, {CKA_VERIFY, &yes, 1}};
    // CKA_TOKEN makes the keys persistent objects, so the sessions signThrough opens later can
    // find them with findKey. CKA_PRIVATE hides them from sessions of a token with no user logged
    // in.
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}, ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    // publicKey is overwritten by the EC generation; only the private-key handles are kept.
    if (p11->C_GenerateKeyPair(session, &rsaGen, rsaPublic, 4, privateTemplate, 3, &publicKey,
                               &g_softhsm.rsa[token]) != CKR_OK ||
        p11->C_GenerateKeyPair(session, &ecGen, ecPublic, 3, privateTemplate, 3, &publicKey, &g_softhsm.ec[token]) !=
            CKR_OK) {
      std::fprintf(stderr, "SoftHSM2: key generation failed\n");
      return false;
    }
    g_softhsm.slot[token] = slot;  // the session stays open: the login lasts while one does
  }
  return true;
}

// ---- Ratios ----

class Ratios : public bench::RatioReporter {
 public:
  // Throughputs are stored, so direct / module is the module's time relative to velqor_signHash.
  // For example, module 400/s and direct 500/s prints 1.250, meaning the module takes 1.25 times
  // as long. A line is printed only when timesOf succeeds for both names.
  void printRatios() const override {
    std::printf("\n");
    for (const char* key : {"RSA-2048", "P-256"}) {
      for (const char* threads : {"threads:1", "threads:4"}) {
        double module = 0, direct = 0, softhsm = 0;
        // Google Benchmark's run names, for example "ModuleSign/RSA-2048/real_time/threads:4":
        // UseRealTime adds "/real_time" and Threads adds "/threads:N".
        const std::string suffix = std::string("/") + key + "/real_time/" + threads;
        if (timesOf("ModuleSign" + suffix, "SignHashDirect" + suffix, module, direct))
          std::printf("%-9s %s  module / velqor_signHash: %.3f (module %.0f/s, velqor_signHash %.0f/s)\n", key,
                      threads, direct / module, module, direct);
        if (timesOf("ModuleSign" + suffix, "SoftHsm2Sign" + suffix, module, softhsm))
          std::printf("%-9s %s  module / SoftHSM2 time: %.2f\n", key, threads, softhsm / module);
      }
      double one = 0, four = 0;
      const std::string base = std::string("ModuleSign/") + key + "/real_time/threads:";
      if (timesOf(base + "4", base + "1", four, one))
        std::printf("%-9s module 4 threads / 1 thread throughput: %.2fx\n", key, four / one);
      const std::string directBase = std::string("SignHashDirect/") + key + "/real_time/threads:";
      if (timesOf(directBase + "4", directBase + "1", four, one))
        std::printf("%-9s velqor_signHash 4 threads / 1 thread throughput: %.2fx\n", key, four / one);
    }
  }

 protected:
  // Kept as throughput (signatures per second, all threads together).
  void record(const Run& run) override {
    // The rate produced by SetItemsProcessed, taken over all threads of the run.
    auto items = run.counters.find("items_per_second");
    if (items != run.counters.end()) times_[run.benchmark_name()] = items->second;
  }
};

// Runs only in the relaunched process, where the emulators' tokens are visible. Set-up goes in
// order: the module, then the direct instance, then SoftHSM2, then registration. After the runs,
// each library is finalised before its state is released.
int runBenchmarks(int argc, char** argv) {
  // The module, loaded as clients load it (its C_* names stay out of the global scope, where they
  // would stand in for SoftHSM2's own), with a login on each token.
  void* moduleLibrary = ::dlopen(VELQOR_PKCS11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  auto getModuleList =
      moduleLibrary ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(moduleLibrary, "C_GetFunctionList")) : nullptr;
  CK_FUNCTION_LIST_PTR module = nullptr;
  // C_Initialize is called with no arguments, so no locking callbacks or flags are passed to the
  // module.
  if (!getModuleList || getModuleList(&module) != CKR_OK || module->C_Initialize(nullptr) != CKR_OK) return 1;
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  // Slots with a token present: one per emulator process is expected, two in all.
  module->C_GetSlotList(CK_TRUE, slots, &count);
  if (count != 2) {
    std::fprintf(stderr, "expected two tokens, found %lu\n", count);
    return 1;
  }
  // Each login session stays open. A PKCS #11 login holds for all of the application's sessions on
  // that token while any session remains, so the sessions signThrough opens later are logged in.
  for (int token = 0; token < 2; ++token) {
    g_module.slot[token] = slots[token];
    CK_SESSION_HANDLE session = 0;
    CK_UTF8CHAR pin[] = "12345678";
    module->C_OpenSession(slots[token], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    module->C_Login(session, CKU_USER, pin, 8);
    g_module.rsa[token] = findKey(module, session, CKK_RSA);
    g_module.ec[token] = findKey(module, session, CKK_EC);
  }
  // velqor_signHash on an instance of its own.
  velqor_createInstance(&g_direct.instance);
  // Key pairs with algorithm at most 4 go to the rsa entry and all others to ec; when several
  // match, the last one listed wins.
  for (int token = 0; token < 2; ++token) {
    velqor_getConnectedDeviceList(false, g_direct.instance);
    velqor_initDevice(kSerials[token], false, g_direct.instance);
    for (const VelqorKeyPair& pair : velqor_getKeyPairList(kSerials[token], g_direct.instance))
      (pair.algorithm <= 4 ? g_direct.rsa[token] : g_direct.ec[token]) = pair;
  }
  // Holds SoftHSM2's token directory while the benchmarks run. It is declared before the
  // finalisation at the end, so it outlives SoftHSM2's use of it.
  tests::TempFolder softhsmFolder;
  const bool withSoftHsm = prepareSoftHsm(softhsmFolder.path());
  if (!withSoftHsm) std::fprintf(stderr, "SoftHSM2 could not be prepared; its rows are left out\n");

  // Each family is registered once with 1 thread and once with 4. The arguments after the function
  // are bound to it, and the slot and key arrays are passed as pointers to the globals filled
  // above.
  for (int threads : {1, 4}) {
    benchmark::RegisterBenchmark("ModuleSign/RSA-2048", signThrough, module, g_module.slot, g_module.rsa,
                                 CKM_SHA256_RSA_PKCS)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("ModuleSign/P-256", signThrough, module, g_module.slot, g_module.ec,
                                 CKM_ECDSA_SHA256)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("SignHashDirect/RSA-2048", signHashDirectly, true)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("SignHashDirect/P-256", signHashDirectly, false)->Threads(threads)->UseRealTime();
    if (withSoftHsm) {
      benchmark::RegisterBenchmark("SoftHsm2Sign/RSA-2048", signThrough, g_softhsm.p11, g_softhsm.slot, g_softhsm.rsa,
                                   CKM_SHA256_RSA_PKCS)->Threads(threads)->UseRealTime();
      // Debian's SoftHSM2 (2.6) has no CKM_ECDSA_SHA256: ECDSA over the 64 bytes as given (no
      // hash), which favours SoftHSM2 slightly.
      benchmark::RegisterBenchmark("SoftHsm2Sign/P-256", signThrough, g_softhsm.p11, g_softhsm.slot, g_softhsm.ec,
                                   CKM_ECDSA)->Threads(threads)->UseRealTime();
    }
  }
  Ratios reporter;
  const int result = bench::runThenPrintRatios(argc, argv, reporter);
  module->C_Finalize(nullptr);
  if (withSoftHsm) g_softhsm.p11->C_Finalize(nullptr);  // SoftHSM2 crashes in exit when left initialised
  velqor_releaseInstance(g_direct.instance);
  return result;
}

// The parent process starts two emulators on one bus folder. The first makes an issuer PFX at the
// given path; the second reads that file with the same password. The test bed is then pointed at
// the home, the registry and the virtual bus library, and the program relaunches itself. The
// emulators are stopped in reverse order once the child has finished.
int startEmulatorsAndRunAgain(char** argv) {
  tests::TempFolder home, registry;
  std::filesystem::create_directories(home.path() + "/client-security");
  // Both token specs differ only in the serial number.
  testbed::EmulatorProcess first(
      VELQOR_EMULATOR_PROGRAM,
      {"--make-issuer", "jfddqtctr-b9", home.path() + "/client-security/velqor-dsc.pfx", "Kol$ve%83", "--token",
       std::string("door=hid,serial=") + kSerials[0] + ",product=49,interface=0,firmware=1.5.0,keys=rsa-2048+ec-p256"});
  if (!first.start()) {
    std::fprintf(stderr, "the emulator did not start\n");
    return 1;
  }
  // The second token comes from a second emulator process on the same bus folder.
  pkcs11_test::BusEmulator second;
  if (!second.start(VELQOR_EMULATOR_PROGRAM, first.busFolder(),
                    {"--issuer-pfx", "jfddqtctr-b9", home.path() + "/client-security/velqor-dsc.pfx", "Kol$ve%83",
                     "--token", std::string("door=hid,serial=") + kSerials[1] +
                                    ",product=49,interface=0,firmware=1.5.0,keys=rsa-2048+ec-p256"})) {
    std::fprintf(stderr, "the second emulator did not start\n");
    return 1;
  }
  bench::pointCoreAtTestBed(home.path(), registry.path(), VELQOR_HIDBUS_LIBRARY_DIR);
  ::setenv("VELQOR_BENCH_WITH_EMULATOR", "1", 1);
  int status = bench::runSelfAgain(argv);
  second.stop();
  first.stop();
  return status;
}

}  // namespace

// The environment variable separates the relaunched child, which benchmarks, from the first
// process, which sets up the emulators.
int main(int argc, char** argv) {
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR")) return runBenchmarks(argc, argv);
  return startEmulatorsAndRunAgain(argv);
}
