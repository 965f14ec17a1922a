// Many client processes on one token at once, as on a busy desktop or CI host: signers
// (pkcs11-tool --login --sign, each signature checked by OpenSSL), listers (p11tool --list-all)
// and slot listers (pkcs11-tool -L), each a loop of real processes through the built module, 16 at
// a time. On a token that agrees a new session key at every challenge (product 33 below firmware
// 1.5.0) each process's challenge replaces the key of every other: every run must still succeed,
// so no turn may go on without the lock while its holder works. A slow token, whose list read
// outlasts the lock's time-out, must not make the others give up on it either. A token whose key
// list cannot be read answers the search with a device error, not with an empty token. A host that
// stays up finds a certificate another process wrote meanwhile.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pkcs11/DirectModule.h"
#include "tests/pkcs11/TokenClients.h"
#include "tests/support/Hex.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using client_env::run;
using client_env::RunResult;
using tests::shellQuoted;

// The clients of one run: loops of each kind, and the runs of each loop.
struct Load {
  int signers, signaturesEach, listers, listingsEach, slotListers, slotListingsEach;
};
constexpr Load kBusyDesktop{10, 2, 4, 1, 2, 2};  // 16 processes at a time
// On a slow token fewer runs, each turn long: a list read alone outlasts the lock's time-out.
constexpr Load kSlowToken{2, 1, 2, 1, 1, 1};

// The whole run, on a loaded machine: well above what it takes, below the test's own limit.
constexpr std::chrono::seconds kRunLimit{240};

struct Firmware {
  std::string name;
  std::string text;
  std::string options = "";  // more token options
  Load load = kBusyDesktop;
  bool slow = false;  // a listing alone outlasts the lock's time-out
};

class ManyProcesses : public TokenClients<Firmware> {
 protected:
  void SetUp() override {
    startToken("MPROC" + GetParam().name, GetParam().text, GetParam().options + extraTokenOptions());
  }
  virtual std::string extraTokenOptions() { return ""; }
};

TEST_P(ManyProcesses, EverySignatureLoginAndListingSucceeds) {
  const Load& load = GetParam().load;
  const std::string logFolder = work.path() + "/logs";
  if (GetParam().slow) {
    // What the test is about: one listing's turns alone outlast the time-out the others wait with.
    const auto started = std::chrono::steady_clock::now();
    RunResult alone = run("bash -c " + shellQuoted(loop("list", 1, 99) + "wait\n"));
    ASSERT_TRUE(alone.ok()) << alone.output;
    ASSERT_EQ(outcomes(), std::vector<std::string>{"ok list"});
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
    logs.clear();
  }
  // The module's logs go to a folder of this run's own.
  std::string script = "export TMPDIR=" + shellQuoted(logFolder) + "; mkdir -p \"$TMPDIR\"\n";
  for (int i = 0; i < load.signers; ++i) script += loop("sign", load.signaturesEach, i);
  for (int i = 0; i < load.listers; ++i) script += loop("list", load.listingsEach, i);
  for (int i = 0; i < load.slotListers; ++i) script += loop("slots", load.slotListingsEach, i);
  script += "wait\n";
  const auto started = std::chrono::steady_clock::now();
  RunResult all = tests::runShell("bash -c " + shellQuoted(script), true, kRunLimit);
  std::printf("%d processes at a time: %lld ms\n", load.signers + load.listers + load.slotListers,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started).count()));
  ASSERT_TRUE(all.ok()) << all.output;

  int signatures = 0, listings = 0, slotListings = 0;
  std::ostringstream failures;
  for (const std::string& line : outcomes()) {
    if (line == "ok sign") ++signatures;
    else if (line == "ok list") ++listings;
    else if (line == "ok slots") ++slotListings;
    else failures << line << "\n";
  }
  EXPECT_EQ(failures.str(), "");
  EXPECT_EQ(signatures, load.signers * load.signaturesEach);
  EXPECT_EQ(listings, load.listers * load.listingsEach);
  EXPECT_EQ(slotListings, load.slotListers * load.slotListingsEach);
  // Every turn had the whole lock: no wait gave up on a holder that was working.
  RunResult gaveUp = run("grep -rh -e AcquireMutex -e 'proceeding without lock' " + shellQuoted(logFolder));
  EXPECT_EQ(gaveUp.output, "");
}

// The slow token answers each message 600 ms after it came: a listing alone outlasts the time-out.
INSTANTIATE_TEST_SUITE_P(Firmware, ManyProcesses,
                         ::testing::Values(Firmware{"147", "1.4.7"}, Firmware{"150", "1.5.0"},
                                           Firmware{"147slow", "1.4.7", ",delay=600", kSlowToken, true}),
                         [](const ::testing::TestParamInfo<Firmware>& info) { return "fw" + info.param.name; });

// The token answers its key list with an error every time (code 40 to the list command).
class UnreadableKeyList : public ManyProcesses {
 protected:
  std::string extraTokenOptions() override { return ",fault=code:40@78*always"; }
};

TEST_P(UnreadableKeyList, TheSearchFailsWithADeviceError) {
  RunResult listing = run("pkcs11-tool --module " + shellQuoted(VELQOR_PKCS11_MODULE_PATH) + " --slot " + slot +
                          " --list-objects");
  EXPECT_FALSE(listing.ok()) << listing.output;
  EXPECT_NE(listing.output.find("CKR_DEVICE_ERROR"), std::string::npos) << listing.output;
}

INSTANTIATE_TEST_SUITE_P(Firmware, UnreadableKeyList, ::testing::Values(Firmware{"147", "1.4.7"}),
                         [](const ::testing::TestParamInfo<Firmware>& info) { return "fw" + info.param.name; });

// A host that stays up (a browser, an agent) searched the token, which holds a key and no
// certificate; another process then writes a certificate for that key. The host's next search
// finds it, with no C_Initialize in between.
class HostThatStaysUp : public ManyProcesses {
 protected:
  // A certificate for the token's key, issued by a CA of the test's own, as DER.
  std::string certificateForTheKey() {
    const std::vector<uint8_t> spki = emulator->credentialsOf(serial)[0].publicKeyDer;
    const unsigned char* cursor = spki.data();
    tests::KeyPair tokenKey(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
    tests::CertificateTemplate wanted;
    wanted.subject = {{"CN", "Signer of the key on the token"}};
    const tests::Bytes der = tests::makeIssued(wanted, tokenKey, tests::makeCertificate(tests::KeyKind::EcP256)).der();
    const std::string file = work.path() + "/certificate.der";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
    return file;
  }
};

TEST_P(HostThatStaysUp, FindsACertificateAnotherProcessWrote) {
  const tests::Bytes id = test_hex::fromHex(keyId);
  pkcs11_direct::DirectModule host(VELQOR_PKCS11_MODULE_PATH);
  ASSERT_TRUE(host.openSession(serial, "12345678"));
  ASSERT_NE(host.find(CKO_PRIVATE_KEY, id), 0u);
  ASSERT_EQ(host.find(CKO_CERTIFICATE, id), 0u);
  RunResult written = run("pkcs11-tool --module " + shellQuoted(VELQOR_PKCS11_MODULE_PATH) + " --slot " + slot +
                          " --login --pin 12345678 --write-object " + shellQuoted(certificateForTheKey()) +
                          " --type cert --id " + keyId);
  ASSERT_TRUE(written.ok()) << written.output;
  EXPECT_NE(host.find(CKO_CERTIFICATE, id), 0u);
}

INSTANTIATE_TEST_SUITE_P(Firmware, HostThatStaysUp, ::testing::Values(Firmware{"147", "1.4.7"}),
                         [](const ::testing::TestParamInfo<Firmware>& info) { return "fw" + info.param.name; });

}  // namespace
