// Arrival and removal handling against a scripted core: what reaches the store, the tray and the
// signer, and which core calls are made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "manager/DeviceEvents.h"
#include "manager/DeviceWatcher.h"
#include "platform/cert_store/CertificateNames.h"
#include "tests/manager/support/RecordingTray.h"
#include "tests/manager/support/ScriptedCoreApi.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using manager_tests::RecordingSigner;
using manager_tests::RecordingTray;
using manager_tests::ScriptedCoreApi;
using manager_tests::ScriptedToken;
using platform::cert_store::CertStore;
using platform::cert_store::Entry;

// The provider name expected whenever the program's own provider applies.
const char* const kOwnProvider = "Velqor Cryptographic Provider CSP";

// Members are built in declaration order, so the core, tray, signer and store exist before events
// is given them, and events exists before watcher. HKLM.reg in the registry folder plays the
// machine registry for the code under test.
class DeviceSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELQOR_REGISTRY_DIR", registry.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("VELQOR_REGISTRY_DIR"); }

  // A token with a user certificate for each key (usages as given) and one CA certificate.
  ScriptedToken tokenWith(const std::string& serial, const std::string& model, const std::string& firmware,
                          std::vector<uint32_t> usages, const std::string& leafName = "Token User") {
    // The token's key pairs and certificates are matched by id. Users get ids 1, 2, 3 and so on,
    // and the CA certificate gets 0xCA, which has no key pair.
    ScriptedToken token;
    token.info = manager_tests::tokenInfo(serial, model, firmware);
    uint8_t id = 1;
    for (uint32_t usage : usages) {
      // Every user key is a new 1024-bit RSA key, and its modulus is what the key-pair record
      // carries.
      tests::KeyPair key = tests::makeRsaKey(1024);
      tests::CertificateTemplate wanted;
      wanted.subject = {{"CN", leafName}};
      // The certificate serial takes the key's id, so user certificates with the same name still
      // differ.
      wanted.serial = {id};
      token.keyPairs.push_back(manager_tests::keyPairRecord(key.rsaModulus(), usage, id));
      token.certificates.push_back(manager_tests::certificateRecord(tests::makeSelfSigned(wanted, key).der(), id));
      ++id;
    }
    token.certificates.push_back(
        manager_tests::certificateRecord(tests::makeCertificate(tests::KeyKind::EcP256, "Issuing CA").der(), 0xCA));
    return token;
  }

  // Keeps only this token's entries, moving them out of the temporary vector that enumerate
  // returned.
  std::vector<Entry> entriesOf(const std::string& serial) {
    std::vector<Entry> out;
    for (Entry& entry : store.enumerate())
      if (entry.tokenSerial == serial) out.push_back(std::move(entry));
    return out;
  }

  tests::TempFolder registry;
  tests::TempFolder data;
  ScriptedCoreApi core;
  RecordingTray tray;
  RecordingSigner signer;
  CertStore store{data.path() + "/MY"};
  DeviceEvents events{core, tray, signer, store};
  DeviceWatcher watcher{core, events};
};

TEST_F(DeviceSyncTest, ArrivalStoresUserCertificatesWithTheirKeyAndTheRestAsCa) {
  core.connect("VK1", tokenWith("VK1", "VK-5000", "1.5.0", {1, 2, 3}));
  watcher.pollOnce();

  std::vector<Entry> entries = entriesOf("VK1");
  // Three usages give three user certificates, and the CA certificate makes a fourth entry.
  ASSERT_EQ(entries.size(), 4u);
  std::map<uint32_t, int> keySpecs;
  int caEntries = 0;
  for (const Entry& entry : entries) {
    EXPECT_EQ(entry.addedBy, "VelqorDSCApplication");
    if (!entry.keyProvider) {
      ++caEntries;
      EXPECT_EQ(entry.displayName, "Issuing CA");
      continue;
    }
    ++keySpecs[entry.keyProvider->keySpec];
    EXPECT_EQ(entry.keyProvider->providerName, kOwnProvider);
    EXPECT_EQ(entry.keyProvider->providerType, 1u);
    // The container name expected for each user key is 32 characters long.
    EXPECT_EQ(entry.keyProvider->containerName.size(), 32u);
  }
  EXPECT_EQ(caEntries, 1);
  EXPECT_EQ(keySpecs[1], 1);  // usage 2: key exchange
  EXPECT_EQ(keySpecs[2], 2);  // usages 1 and 3: signature
  // For this VK-5000 token the tray first says the token is being prepared, then announces it,
  // then says it is ready. The signer is also started for it.
  EXPECT_EQ(tray.events(), (std::vector<std::string>{"notify VelqorKey connected, please wait..", "connected VK1",
                                                     "notify VelqorKey ready for dsc operation"}));
  EXPECT_EQ(signer.events, std::vector<std::string>{"start VK1"});
}

// One row: a token's model and firmware, whether the registry names a provider, the provider name
// expected on the user entry, and whether the signer is started.
struct ProviderCase {
  const char* model;
  const char* firmware;
  bool registered;
  const char* provider;
  bool signer;
};

TEST_F(DeviceSyncTest, ProviderAndSignerFollowModelAndFirmware) {
  const ProviderCase cases[] = {
      {"VK3000", "1.4.6", true, "Registered Provider", false},
      {"VK3000", "1.5.0", false, "Microsoft Base Smart Card Crypto Provider", false},
      {"VK3000", "1.4.5", true, kOwnProvider, false},
      {"VK5000", "1.4.6", true, kOwnProvider, true},
      {"", "1.5.0", true, kOwnProvider, false},
      {"V3", "1.5.0", true, kOwnProvider, false},  // no third character
  };
  for (const ProviderCase& c : cases) {
    // The file is rewritten for each row, and it is left empty when no provider is registered, so
    // no row sees an earlier row's registry.
    std::ofstream(registry.path() + "/HKLM.reg", std::ios::trunc)
        << (c.registered ? "[SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Velqor SmartCard]\n"
                           "\"Crypto Provider\"=\"Registered Provider\"\n"
                         : "");
    // A serial made from model and firmware keeps each row's entries apart in the shared store.
    std::string serial = std::string("S-") + c.model + "-" + c.firmware;
    core.connect(serial, tokenWith(serial, c.model, c.firmware, {1}));
    signer.events.clear();
    watcher.pollOnce();
    std::vector<Entry> entries = entriesOf(serial);
    auto user = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.keyProvider.has_value(); });
    ASSERT_NE(user, entries.end()) << c.model << " " << c.firmware;
    EXPECT_EQ(user->keyProvider->providerName, c.provider) << c.model << " " << c.firmware;
    EXPECT_EQ(signer.events.size(), c.signer ? 1u : 0u) << c.model << " " << c.firmware;

    signer.events.clear();
    core.disconnect(serial);
    watcher.pollOnce();
    // The signer must be stopped on removal exactly when it was started on arrival.
    EXPECT_EQ(signer.events.size(), c.signer ? 1u : 0u) << "stop for " << c.model << " " << c.firmware;
  }
}

TEST_F(DeviceSyncTest, RemovalDeletesOnlyWhatThisProgramAddedForThatToken) {
  core.connect("VK1", tokenWith("VK1", "VK-5000", "1.5.0", {1}, "Same Name"));
  watcher.pollOnce();
  // Another source put a certificate with the same common name into the store.
  tests::Certificate stranger = tests::makeCertificate(tests::KeyKind::EcP256, "Same Name");
  std::string error;
  // The stranger's entry has no token serial and a different addedBy. Only the common name is
  // shared.
  ASSERT_TRUE(store.add(stranger.der(), std::nullopt, "someone else", "", error));
  // Three entries: the token's user and CA certificates, plus the stranger's.
  ASSERT_EQ(store.enumerate().size(), 3u);

  core.disconnect("VK1");
  watcher.pollOnce();
  std::vector<Entry> left = store.enumerate();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].thumbprint, platform::cert_store::thumbprint(stranger.der()));
  EXPECT_NE(std::find(core.calls().begin(), core.calls().end(), "deInitDevice(VK1)"), core.calls().end());
  std::vector<std::string> trayEvents = tray.events();
  EXPECT_EQ(trayEvents.back(), "removed VK1");
}

// Calling the arrival handler again for a token already stored must reuse the same thumbprints, so
// the entry count does not change.
TEST_F(DeviceSyncTest, ReconnectReplacesEntriesInsteadOfDuplicating) {
  core.connect("VK1", tokenWith("VK1", "VK-5000", "1.5.0", {1, 2}));
  watcher.pollOnce();
  size_t first = store.enumerate().size();
  events.onDeviceConnected("VK1");  // the same certificates once more
  EXPECT_EQ(store.enumerate().size(), first);
}

// Over four polls the placeholder device is announced once and removed once. It causes no token
// call and stores nothing.
TEST_F(DeviceSyncTest, UnserializedChipMakesNoTokenCallAndIsAnnouncedOnce) {
  core.setUnserialized(true);
  watcher.pollOnce();
  watcher.pollOnce();
  core.setUnserialized(false);
  watcher.pollOnce();
  watcher.pollOnce();
  EXPECT_TRUE(core.tokenCalls().empty());
  EXPECT_EQ(tray.events(), (std::vector<std::string>{"connected __UNSERIALIZED__", "removed __UNSERIALIZED__"}));
  EXPECT_TRUE(store.enumerate().empty());
}

// The first init fails, so the token is not recorded and a tray notice is shown. The next poll
// tries again and stores one user entry plus the CA entry.
TEST_F(DeviceSyncTest, FailedInitIsRetriedAtTheNextPoll) {
  core.failInitTimes(1);
  core.connect("VK1", tokenWith("VK1", "VK-3000", "1.5.0", {1}));
  watcher.pollOnce();
  EXPECT_TRUE(events.knownDevices().empty());
  EXPECT_EQ(tray.events(), std::vector<std::string>{"notify VelqorKey initialisation failed"});
  watcher.pollOnce();
  EXPECT_EQ(events.knownDevices(), std::vector<std::string>{"VK1"});
  EXPECT_EQ(entriesOf("VK1").size(), 2u);
}

TEST_F(DeviceSyncTest, UnreadableTokenIsNotRecordedAndTriedAgain) {
  ScriptedToken blank = tokenWith("VK1", "VK-3000", "1.5.0", {1});
  // A token whose info has an empty serial is never recorded, so every poll reads its info again
  // and initDevice is never called.
  blank.info.serialNumber.clear();
  core.connect("VK1", blank);
  watcher.pollOnce();
  watcher.pollOnce();
  EXPECT_TRUE(events.knownDevices().empty());
  std::vector<std::string> calls = core.tokenCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "tokenInfo(VK1)"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "initDevice(VK1,1)"), 0);
}

// Each state is polled twice, and a poll that finds nothing changed must announce nothing.
TEST_F(DeviceSyncTest, PlugUnplugReplugIsAnnouncedOnceEach) {
  core.connect("VK1", tokenWith("VK1", "VK-3000", "1.5.0", {1}));
  watcher.pollOnce();
  watcher.pollOnce();
  core.disconnect("VK1");
  watcher.pollOnce();
  watcher.pollOnce();
  core.connect("VK1", tokenWith("VK1", "VK-3000", "1.5.0", {1}));
  watcher.pollOnce();
  watcher.pollOnce();
  std::vector<std::string> announced;
  for (const std::string& event : tray.events())
    if (event.rfind("connected", 0) == 0 || event.rfind("removed", 0) == 0) announced.push_back(event);
  EXPECT_EQ(announced, (std::vector<std::string>{"connected VK1", "removed VK1", "connected VK1"}));
}

// With no key usages a token carries only its CA certificate. The tray is cleared before each
// poll, so only that token's announcement is searched. A " prompt" suffix is expected only for
// rows with changed 0 and 8 or more tries left.
TEST_F(DeviceSyncTest, PasswordPromptOnlyForAnUnchangedPasswordWithEightTriesLeft) {
  struct Case {
    uint32_t changed, tries;
    bool prompt;
  } cases[] = {{0, 10, true}, {0, 8, true}, {0, 7, false}, {1, 10, false}};
  int n = 0;
  for (const Case& c : cases) {
    std::string serial = "P" + std::to_string(n++);
    ScriptedToken token = tokenWith(serial, "VK-3000", "1.5.0", {});
    token.info.infoValue215 = c.changed;
    token.info.userPasswordRetries = c.tries;
    core.connect(serial, token);
    tray.clear();
    watcher.pollOnce();
    std::vector<std::string> seen = tray.events();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "connected " + serial + (c.prompt ? " prompt" : "")), seen.end())
        << serial;
  }
}

TEST_F(DeviceSyncTest, FailedInitDeviceStopsBeforeTheStore) {
  ScriptedToken token = tokenWith("VK1", "VK-5000", "1.5.0", {1});
  // Any non-zero initDevice result counts as failure. After it, nothing is stored and the signer
  // is not started, even for a VK-5000.
  token.initDeviceResult = 9;
  core.connect("VK1", token);
  watcher.pollOnce();
  EXPECT_EQ(events.knownDevices(), std::vector<std::string>{"VK1"});  // recorded: not retried
  EXPECT_TRUE(store.enumerate().empty());
  EXPECT_TRUE(signer.events.empty());
  EXPECT_EQ(tray.events().back(), "notify VelqorKey initialisation failed");
}

}  // namespace
