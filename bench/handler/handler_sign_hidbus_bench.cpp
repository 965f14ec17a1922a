// velqor_signHash through the core library as a caller loads it, over the virtual HID bus to the
// emulator program (HID framing, the emulator in another process), beside the private-key
// operation alone. The program starts the emulator, then runs itself again with the virtual bus
// library in place of hidapi's.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchEmulatedTokens.h"
#include "handler/VelqorDSCLibrary.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes sha256(const std::string& text) {
  Bytes digest(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

void signOnToken(benchmark::State& state, std::string serial, VelqorKeyPair pair) {
  Bytes hash = sha256("benchmark");
  unsigned char signature[1024];
  for (auto _ : state) {
    int length = sizeof signature;
    int code = velqor_signHash(serial.c_str(), pair.credentialId, "12345678", hash.data(), 32, signature, &length,
                               pair.ownCredential, nullptr);
    if (code != 0) state.SkipWithError(("velqor_signHash answered " + std::to_string(code)).c_str());
  }
}

void privateKeyOperationAlone(benchmark::State& state, bool rsa) {
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  Bytes hash = sha256("benchmark");
  unsigned char signature[1024];
  for (auto _ : state) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    size_t length = sizeof signature;
    EVP_PKEY_sign_init(context);
    if (rsa) EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
    EVP_PKEY_sign(context, signature, &length, hash.data(), hash.size());
    EVP_PKEY_CTX_free(context);
  }
  EVP_PKEY_free(key);
}

int runBenchmarks(int argc, char** argv) {
  velqor_init(0, nullptr, 0);
  for (const std::string& serial : velqor_getConnectedDeviceList(false, nullptr)) {
    TokenInfo info = velqor_getTokenInfo(serial.c_str(), nullptr);
    velqor_initDevice(serial.c_str(), false, nullptr);
    for (const VelqorKeyPair& pair : velqor_getKeyPairList(serial.c_str(), nullptr)) {
      std::string name = "HidBusSignHash/" + serial + "/firmware:" + info.firmwareVersion + "/" +
                         (pair.algorithm <= 4 ? "RSA-2048" : "P-256");
      benchmark::RegisterBenchmark(name.c_str(), signOnToken, serial, pair)->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RegisterBenchmark("PrivateKeyOperationAlone/RSA-2048", privateKeyOperationAlone, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("PrivateKeyOperationAlone/P-256", privateKeyOperationAlone, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Two tokens of the card family on the HID bus: one that takes unsigned requests (firmware 1.5.0)
// and one that requires signed requests (1.4.6), each with an RSA-2048 and a P-256 key.
int startEmulatorAndRunAgain(char** argv) {
  const std::string keys = ",product=49,interface=0,keys=rsa-2048+ec-p256";
  return bench::runAgainBesideEmulator(argv, VELQOR_EMULATOR_PROGRAM, VELQOR_HIDBUS_LIBRARY_DIR,
                                       {"door=hid,serial=BENCH150" + keys + ",firmware=1.5.0",
                                        "door=hid,serial=BENCH146" + keys + ",firmware=1.4.6"});
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("VELQOR_BENCH_WITH_EMULATOR")) return runBenchmarks(argc, argv);
  return startEmulatorAndRunAgain(argv);
}
