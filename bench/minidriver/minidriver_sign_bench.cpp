// What the minidriver adds to a signature: CardSignData through the module's function table (the
// provider's allocator, the byte reversal, the lent card handle) against velqor_signHash called
// directly, on the same emulated RSA-2048 token in a vpcd reader of the test bed's pcscd.
//   flock /tmp/velqor-pcscd.lock build/release/bench/minidriver/bench_minidriver_sign
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>

#include "bench/BenchRatios.h"
#include "handler/VelqorDSCLibrary.h"
#include "tests/minidriver/support/EmulatedReaders.h"
#include "tests/testbed/TestbedReaders.h"

namespace {

using provider::Bytes;

// The PIN the minidriver's authenticate step uses and that each direct velqor_signHash call
// passes, so all three runs sign under the same login.
const char* const kPin = "12345678";
// Run names double as lookup keys: record files each run's time under its benchmark_name(), and
// printRatios asks for these same strings, so a registration renamed without its constant loses
// its ratio line.
const char* const kMinidriverRun = "MinidriverCardSignData/RSA-2048";
const char* const kCoreRun = "CoreSignHash/RSA-2048";
// The same with the provider's card handle lent around the call, as the minidriver does.
const char* const kLentRun = "CoreSignHashWithLentHandle/RSA-2048";

// The digest comes from a single EVP_Digest call into a vector already sized to SHA-256's 32
// bytes; the length it writes back is not used.
Bytes sha256(const std::string& text) {
  Bytes digest(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Keeps one per-iteration time per benchmark name while the runs report, then prints ratios once
// they are over.
class MinidriverRatios : public bench::RatioReporter {
 public:
  void printRatios() const override {
    double own = 0;
    double core = 0;
    // Without both times no line is printed; with CardSignData at 1100 µs and the direct call at
    // 1000 µs it prints 1.100 and +10.0%.
    if (!timesOf(kMinidriverRun, kCoreRun, own, core)) return;
    std::printf("CardSignData / velqor_signHash: %.3f (%+.1f%% added by the minidriver)\n", own / core,
                (own / core - 1.0) * 100.0);
    double lent = 0;
    // The lent-handle line is added only when that run was recorded; it divides by the same
    // direct-call time.
    if (timesOf(kLentRun, kCoreRun, lent, core)) {
      std::printf("velqor_signHash with the handle lent / alone: %.3f\n", lent / core);
    }
  }

 protected:
  void record(const Run& run) override {
    // Only plain iteration rows without an error are kept, so aggregate rows and a run stopped by
    // SkipWithError never enter a ratio; with repetitions, the last one overwrites the earlier
    // ones. All three runs use microseconds, so the times compare in the same unit.
    if (run.run_type == Run::RT_Iteration && !run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
};

}  // namespace

int main(int argc, char** argv) {
  provider::HostFolders folders;
  // The token sits in slot 0 of the test bed's named reader, with its serial taken from that
  // reader's name and an RSA-2048 key.
  const provider::EmulatedToken token{"bench", testbed::kNamedReader.port, testbed::slotName(testbed::kNamedReader, 0),
                                      testbed::serialInName(testbed::kNamedReader), tests::KeyKind::Rsa2048};
  // A fresh key is made on each start, written as DER into the host folder and handed to the
  // emulator through the token options.
  tests::KeyPair key = tests::makeKey(token.kind);
  const std::string keyFile = folders.file("bench.key");
  provider::writeFile(keyFile, key.privateKeyDer());
  std::vector<std::string> arguments = folders.issuerArguments();
  arguments.insert(arguments.end(), {"--token", provider::tokenOptions(token, keyFile, "")});
  testbed::EmulatorProcess emulator(VELQOR_EMULATOR_PROGRAM, arguments);
  provider::ReaderConnection reader;
  // Both the emulator start and the reader connection must succeed; otherwise the message points
  // at starting the test bed.
  if (!emulator.start() || !reader.connect(token.reader)) {
    std::fprintf(stderr, "the emulated token did not show in pcscd (scripts/testbed start)\n");
    return 1;
  }
  provider::Module module(VELQOR_MINIDRIVER_PATH);
  if (!module.loaded()) {
    std::fprintf(stderr, "cannot load the minidriver: %s\n", provider::Module::lastError().c_str());
    return 1;
  }
  // The card is bound to the reader's handle, acquired, then authenticated, in that order, before
  // any signing run.
  provider::Card card(module, reader.handle());
  if (card.acquire() != SCARD_S_SUCCESS || card.authenticate(kPin) != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "the minidriver did not bind the token\n");
    return 1;
  }
  // The first key pair the core lists for the token's serial feeds the direct calls.
  std::vector<VelqorKeyPair> pairs = velqor_getKeyPairList(token.serial.c_str(), nullptr);
  if (pairs.empty()) return 1;
  const VelqorKeyPair pair = pairs.front();
  // One digest is made here, and every run signs exactly these bytes.
  const Bytes hash = sha256("benchmark");

  benchmark::RegisterBenchmark(kMinidriverRun, [&](benchmark::State& state) {
    for (auto _ : state) {
      CARD_SIGNING_INFO info{};
      info.pbData = const_cast<PBYTE>(hash.data());
      info.cbData = static_cast<DWORD>(hash.size());
      // The signature the minidriver hands back is released with the module's own free routine
      // inside the loop, so that release is part of the timed cost.
      if (card->pfnCardSignData(card.data(), &info) != SCARD_S_SUCCESS) state.SkipWithError("CardSignData failed");
      card->pfnCspFree(info.pbSignedData);
    }
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(kCoreRun, [&](benchmark::State& state) {
    unsigned char signature[1024];
    for (auto _ : state) {
      // The length is reset to the whole buffer before each call, since the call is handed its
      // address.
      int length = sizeof signature;
      if (velqor_signHash(token.serial.c_str(), pair.credentialId, kPin, hash.data(), static_cast<int>(hash.size()),
                          signature, &length, false, nullptr) != 0) {
        state.SkipWithError("velqor_signHash failed");
      }
    }
  })->Unit(benchmark::kMicrosecond);

  benchmark::RegisterBenchmark(kLentRun, [&](benchmark::State& state) {
    unsigned char signature[1024];
    for (auto _ : state) {
      int length = sizeof signature;
      // The handle is lent and taken back around every call, so both steps fall inside the timed
      // loop.
      velqor_setExternalSmartcardHandle(reinterpret_cast<void*>(reader.handle()));
      if (velqor_signHash(token.serial.c_str(), pair.credentialId, kPin, hash.data(), static_cast<int>(hash.size()),
                          signature, &length, false, nullptr) != 0) {
        state.SkipWithError("velqor_signHash failed");
      }
      velqor_clearExternalSmartcardHandle();
    }
  })->Unit(benchmark::kMicrosecond);

  MinidriverRatios reporter;
  return bench::runThenPrintRatios(argc, argv, reporter);
}
