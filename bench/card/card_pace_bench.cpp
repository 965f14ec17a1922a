// The card path through the test bed's pcscd to the emulator program's virtual chip (another
// process): a PACE channel set up on a kept connection (no settle pause), and a protected read of
// the DeviceInfo file standing in for a signature until card signing exists. Beside them, the
// chip's own PACE cryptography alone (five point multiplications, on OpenSSL), the limit the
// host's CPU per channel is measured against. Run under the test bed's lock:
//   flock /tmp/velqor-pcscd.lock build/bench/bench/card/bench_card
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "bench/BenchRatios.h"
#include "card/PKCS11CCIDDeviceInterface.h"
#include "tests/emulator/chip/ChipCrypto.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

namespace chipcrypto = velqor::chip::crypto;

const char* const kSerial = "VKBENCH01";
const char* const kDerivationHex = "B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0";

std::unique_ptr<PKCS11CCIDDeviceInterface> card;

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

BENCHMARK(paceOnKeptConnection)->Name("card/pace")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(protectedDeviceInfoRead)->Name("card/deviceinfo_read")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(chipPaceCryptographyAlone)->Name("chip/pace_cryptography")->Unit(benchmark::kMillisecond);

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
                                   {"--chip", std::string("port=35972,serial=MCXBENCH01,token=") + kSerial +
                                                  ",derivation=" + kDerivationHex});
  if (!program.start()) {
    std::fprintf(stderr, "the emulator program did not start (is the test bed's pcscd running?)\n");
    return 1;
  }
  card = std::make_unique<PKCS11CCIDDeviceInterface>(platform::pcsc::systemApi(), CardEnvironment::system());
  for (int i = 0; i < 200 && card->getConnectedDeviceList().empty(); ++i) ::usleep(50000);
  if (card->getDeviceInfo(kSerial) == nullptr) {  // connects once: the settle pause is paid here
    std::fprintf(stderr, "no channel to the virtual chip\n");
    return 1;
  }
  CardRatios reporter;
  int result = bench::runThenPrintRatios(argc, argv, reporter);
  card.reset();
  program.stop();
  return result;
}
