// The card path through the test bed's pcscd to the emulator program's virtual chip (another
// process, populated with an RSA-2048 and a P-256 key): a PACE channel set up on a kept connection
// (no settle pause), a protected read of the DeviceInfo file, and velqor_signHash with each key.
// Beside them, the chip's own cryptography alone (PACE's five point multiplications; one private-key
// operation, on OpenSSL), the limit the host's CPU is measured against. Run under the test bed's
// lock:
//   flock /tmp/velqor-pcscd.lock build/bench/bench/card/bench_card
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/BenchRatios.h"
#include "card/PKCS11CCIDDeviceInterface.h"
#include "handler/PKSC11Handler.h"
#include "handler/VelqorDSCLibrary.h"
#include "tests/emulator/chip/ChipCrypto.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"
#include "tests/testbed/TestbedReaders.h"

namespace {

namespace chipcrypto = velqor::chip::crypto;

const char* const kSerial = "VKBENCH01";
const char* const kDerivationHex = "B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0";

const char* const kPassword = "794013";

std::unique_ptr<PKCS11CCIDDeviceInterface> card;
std::unique_ptr<PKSC11Handler> handler;

// The populated chip's keys: their ids are fixed by the token serial.
Bytes populatedKeyId(const std::string& algorithmName, uint8_t keyReference) {
  const std::string input = std::string(kSerial) + "key" + algorithmName;
  Bytes id = chipcrypto::sha256(Bytes(input.begin(), input.end()));
  id.resize(16);
  id[0] = keyReference;
  return id;
}

void paceOnKeptConnection(benchmark::State& state) {
  for (auto _ : state) {
    if (!card->enablePace(kSerial)) state.SkipWithError("PACE failed");
  }
}

void protectedDeviceInfoRead(benchmark::State& state) {
  for (auto _ : state) {
    if (card->getDeviceInfo(kSerial) == nullptr) state.SkipWithError("DeviceInfo read failed");
  }
}

// What the chip computes for one channel: the nonce, the mapping (b1*G, b1*P1, s*G, the sum), the
// agreement (b2*G', b2*P3), two keys and two tokens.
void chipPaceCryptographyAlone(benchmark::State& state) {
  const Bytes key(16, 0x11);
  const Bytes nonce(16, 0x22);
  const Bytes b1(32, 0x33);
  const Bytes b2(32, 0x44);
  const Bytes hostPoint = chipcrypto::brainpool::multiply(Bytes(32, 0x55),
                                                                       chipcrypto::brainpool::generator());
  for (auto _ : state) {
    Bytes encrypted = chipcrypto::aesBlock(key, nonce);
    Bytes p2 = chipcrypto::brainpool::multiply(b1, chipcrypto::brainpool::generator());
    Bytes mapped = chipcrypto::brainpool::add(
        chipcrypto::brainpool::multiply(nonce, chipcrypto::brainpool::generator()),
        chipcrypto::brainpool::multiply(b1, hostPoint));
    Bytes p4 = chipcrypto::brainpool::multiply(b2, mapped);
    Bytes shared = chipcrypto::brainpool::multiply(b2, hostPoint);
    Bytes enc = chipcrypto::sha1(shared);
    Bytes mac = chipcrypto::sha1(p4);
    benchmark::DoNotOptimize(chipcrypto::aesCmac(key, p4));
    benchmark::DoNotOptimize(chipcrypto::aesCmac(key, p2));
    benchmark::DoNotOptimize(encrypted);
    benchmark::DoNotOptimize(enc);
    benchmark::DoNotOptimize(mac);
  }
}

void signThroughTheExports(benchmark::State& state, const Bytes& id) {
  const Bytes hash(32, 0x5A);
  unsigned char signature[1024];
  int warmUp = sizeof signature;  // a channel the other benchmarks' PACE runs took away is set up again here
  velqor_signHash(kSerial, id.data(), kPassword, hash.data(), 32, signature, &warmUp, false, handler.get());
  for (auto _ : state) {
    int length = sizeof signature;
    if (velqor_signHash(kSerial, id.data(), kPassword, hash.data(), static_cast<int>(hash.size()), signature, &length,
                        false, handler.get()) != 0) {
      state.SkipWithError("velqor_signHash failed");
    }
  }
}
// Where the time of a signature goes: the card interface's own signing (VERIFY, MSE, PSO under
// secure messaging), and the handler's listing of the tokens that velqor_signHash runs first.
void signOnTheCardInterface(benchmark::State& state, const Bytes& id) {
  const Bytes hash(32, 0x5A);
  unsigned char* first = nullptr;
  int firstLength = 0;
  card->sign(kSerial, id.data(), 16, kPassword, hash.data(), 32, &first, &firstLength);
  delete[] first;
  for (auto _ : state) {
    unsigned char* signature = nullptr;
    int length = 0;
    if (card->sign(kSerial, id.data(), 16, kPassword, hash.data(), static_cast<int>(hash.size()), &signature,
                   &length) != 0) {
      state.SkipWithError("sign failed");
    }
    delete[] signature;
  }
}
void listThroughTheExports(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velqor_getConnectedDeviceList(false, handler.get()));
}
void signRsa2048Interface(benchmark::State& state) { signOnTheCardInterface(state, populatedKeyId("RS256", 0x25)); }
void signRsa2048(benchmark::State& state) { signThroughTheExports(state, populatedKeyId("RS256", 0x25)); }
void signP256(benchmark::State& state) { signThroughTheExports(state, populatedKeyId("ES256", 0x26)); }

// What the chip computes for one signature: the private-key operation over the hash.
void chipPrivateKeyOperation(benchmark::State& state, const char* type, const char* parameter) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{2048})
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, type, parameter),
      EVP_PKEY_free);
  const Bytes hash(32, 0x5A);
  unsigned char signature[1024];
  for (auto _ : state) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.get(), nullptr);
    size_t length = sizeof signature;
    bool ok = EVP_PKEY_sign_init(context) == 1;
    if (std::string(type) == "RSA") {
      ok = ok && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1;
    }
    ok = ok && EVP_PKEY_sign(context, signature, &length, hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(context);
    if (!ok) state.SkipWithError("OpenSSL signing failed");
  }
}
void chipRsa2048(benchmark::State& state) { chipPrivateKeyOperation(state, "RSA", nullptr); }
void chipP256(benchmark::State& state) { chipPrivateKeyOperation(state, "EC", "P-256"); }

BENCHMARK(paceOnKeptConnection)->Name("card/pace")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(protectedDeviceInfoRead)->Name("card/deviceinfo_read")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(chipPaceCryptographyAlone)->Name("chip/pace_cryptography")->Unit(benchmark::kMillisecond);
BENCHMARK(signRsa2048)->Name("card/sign_rsa2048")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(signP256)->Name("card/sign_p256")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(signRsa2048Interface)->Name("card/sign_rsa2048_interface")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(listThroughTheExports)->Name("card/list_tokens")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(chipRsa2048)->Name("chip/sign_rsa2048")->Unit(benchmark::kMillisecond);
BENCHMARK(chipP256)->Name("chip/sign_p256")->Unit(benchmark::kMillisecond);

class CardRatios : public bench::RatioReporter {
 public:
  void printRatios() const override {
    double host = 0;
    double chip = 0;
    if (timesOf("card/pace", "chip/pace_cryptography", host, chip)) {
      std::printf("PACE: host CPU per channel %.2f ms, chip cryptography alone %.2f ms, ratio %.2f (goal at most 4)\n",
                  host * 1e3, chip * 1e3, host / chip);
    }
    if (timesOf("card/deviceinfo_read", "chip/pace_cryptography", host, chip)) {
      std::printf("protected DeviceInfo read: host CPU %.3f ms\n", host * 1e3);
    }
    for (const char* key : {"rsa2048", "p256"}) {
      if (timesOf(std::string("card/sign_") + key, std::string("chip/sign_") + key, host, chip)) {
        std::printf("velqor_signHash %s: host CPU per signature %.3f ms, chip private-key operation alone %.3f ms, "
                    "ratio %.2f (goal for RSA-2048: at most 0.10)\n",
                    key, host * 1e3, chip * 1e3, host / chip);
      }
    }
    double part = 0;
    if (timesOf("card/sign_rsa2048_interface", "chip/sign_rsa2048", part, chip)) {
      std::printf("  RSA-2048 on the card interface alone (VERIFY, MSE, PSO): host CPU %.3f ms\n", part * 1e3);
    }
    if (timesOf("card/list_tokens", "chip/sign_rsa2048", part, chip)) {
      std::printf("  the handler's listing of the tokens that velqor_signHash runs first: host CPU %.3f ms\n", part * 1e3);
    }
  }

 protected:
  void record(const Run& run) override {
    if (run.run_type != Run::RT_Iteration || run.iterations == 0) return;
    const double perIteration = run.cpu_accumulated_time / double(run.iterations);
    auto known = times_.find(run.run_name.function_name);
    if (known == times_.end() || perIteration < known->second) times_[run.run_name.function_name] = perIteration;
  }
};

}  // namespace

int main(int argc, char** argv) {
  tests::TempFolder registry;
  std::ofstream(registry.path() + "/HKLM.reg")
      << "[Software\\Brelvane Scanworks\\Velqor]\n\"PaceKeyDerivationData\"=hex:b1,b2,b3,b4,b5,b6,b7,b8,b9,ba,bb,bc,"
         "bd,be,bf,c0\n";
  ::setenv("VELQOR_REGISTRY_DIR", registry.path().c_str(), 1);
  testbed::EmulatorProcess program(VELQOR_EMULATOR_PROGRAM,
                                   {"--chip", testbed::portOption(testbed::kChipReader, 0) + ",serial=MCXBENCH01,token=" + kSerial +
                                                  ",state=populated,derivation=" + kDerivationHex});
  if (!program.start()) {
    std::fprintf(stderr, "the emulator program did not start (is the test bed's pcscd running?)\n");
    return 1;
  }
  card = std::make_unique<PKCS11CCIDDeviceInterface>(platform::pcsc::systemApi(), CardEnvironment::system());
  // The handler lists the token on every signature; only the card path answers here.
  DeviceInterfaceFactory cardOnly;
  cardOnly.card = DeviceInterfaceFactory::production().card;
  handler = std::make_unique<PKSC11Handler>(cardOnly);
  handler->init(0, nullptr, 2);
  // The handler's card interface connects (and pauses to let the card settle) at its first use.
  const Bytes warmUpHash(32, 1);
  unsigned char warmUp[1024];
  int warmUpLength = sizeof warmUp;
  velqor_signHash(kSerial, populatedKeyId("RS256", 0x25).data(), kPassword, warmUpHash.data(), 32, warmUp,
                  &warmUpLength, false, handler.get());
  for (int i = 0; i < 200 && card->getConnectedDeviceList().empty(); ++i) ::usleep(50000);
  if (card->getDeviceInfo(kSerial) == nullptr) {  // connects once: the settle pause is paid here
    std::fprintf(stderr, "no channel to the virtual chip\n");
    return 1;
  }
  CardRatios reporter;
  int result = bench::runThenPrintRatios(argc, argv, reporter);
  handler.reset();
  card.reset();
  program.stop();
  return result;
}
