// The folder certificate store: what an add leaves on disk, what enumerate and remove see, and how
// damaged entries are passed over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "platform/cert_store/CertStore.h"
#include "platform/cert_store/CertificateNames.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace {

using platform::cert_store::CertStore;
using platform::cert_store::Entry;
using platform::cert_store::KeyProvider;

// Each call self-signs with a P-256 key from makeKey. Only the subject varies between callers.
tests::Certificate certificateNamed(const tests::DistinguishedName& subject) {
  tests::CertificateTemplate wanted;
  wanted.subject = subject;
  return tests::makeSelfSigned(wanted, tests::makeKey(tests::KeyKind::EcP256));
}

// Keeps only the permission bits. If stat fails, the zeroed struct gives 0, which matches none of
// the expected modes.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// One row of the display-name table: a label for failure messages, the certificate subject, and
// the name simpleDisplayName must return.
struct DisplayNameCase {
  const char* what;
  tests::DistinguishedName subject;
  const char* expected;
};

// The rows go down the fallback chain: common name, then unit, then organisation, then e-mail
// address. A subject with only a country gives an empty name. The last check passes bytes that are
// no certificate and also expects an empty string.
TEST(CertStoreNames, SimpleDisplayNameFallsBackInOrder) {
  const DisplayNameCase cases[] = {
      {"common name wins", {{"O", "Org"}, {"OU", "Unit"}, {"CN", "Alice"}}, "Alice"},
      {"then the unit", {{"O", "Org"}, {"OU", "Unit"}}, "Unit"},
      {"then the organisation", {{"C", "IN"}, {"O", "Org"}}, "Org"},
      {"then the e-mail", {{"C", "IN"}, {"emailAddress", "a@example.org"}}, "a@example.org"},
      {"nothing usable", {{"C", "IN"}}, ""},
  };
  for (const DisplayNameCase& c : cases) {
    EXPECT_EQ(platform::cert_store::simpleDisplayName(certificateNamed(c.subject).der()), c.expected) << c.what;
  }
  EXPECT_EQ(platform::cert_store::simpleDisplayName({0x30, 0x03, 0x02, 0x01, 0x01}), "");
}

// The store folder lies under a subfolder that does not exist yet, so the first add must create
// it. The add test checks the folder's mode afterwards.
class CertStoreTest : public ::testing::Test {
 protected:
  tests::TempFolder temp;
  CertStore store{temp.path() + "/certstore/MY"};
  std::string error;
};

TEST_F(CertStoreTest, AddWritesPrivateFilesAndEnumerateReadsThemBack) {
  tests::Certificate certificate = certificateNamed({{"CN", "Alice"}});
  // The test reads the third and fifth values back as providerType and keySpec. The fourth value
  // is not checked.
  KeyProvider provider{"00112233445566778899AABBCCDDEEFF", "Velqor Cryptographic Provider CSP", 1, 0, 2};
  ASSERT_TRUE(store.add(certificate.der(), provider, "VelqorDSCApplication", "VK001", error)) << error;

  // Each entry is stored as two files named after the 40-character thumbprint: the certificate in
  // ".der" and its details in a ".json" sidecar.
  std::string name = platform::cert_store::thumbprint(certificate.der());
  EXPECT_EQ(name.size(), 40u);
  // The folder is readable only by its owner (0700), and both files are owner read/write (0600).
  EXPECT_EQ(modeOf(store.folder()), 0700u);
  EXPECT_EQ(modeOf(store.folder() + "/" + name + ".der"), 0600u);
  EXPECT_EQ(modeOf(store.folder() + "/" + name + ".json"), 0600u);

  std::vector<Entry> entries = store.enumerate();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].thumbprint, name);
  EXPECT_EQ(entries[0].der, certificate.der());
  EXPECT_EQ(entries[0].displayName, "Alice");
  EXPECT_EQ(entries[0].addedBy, "VelqorDSCApplication");
  EXPECT_EQ(entries[0].tokenSerial, "VK001");
  ASSERT_TRUE(entries[0].keyProvider.has_value());
  EXPECT_EQ(entries[0].keyProvider->containerName, provider.containerName);
  EXPECT_EQ(entries[0].keyProvider->providerName, provider.providerName);
  EXPECT_EQ(entries[0].keyProvider->providerType, 1u);
  EXPECT_EQ(entries[0].keyProvider->keySpec, 2u);
}

// The same DER gives the same thumbprint, so the second add overwrites the sidecar. The later
// serial and key provider are what enumerate then returns.
TEST_F(CertStoreTest, AddOfTheSameCertificateReplacesItsEntry) {
  tests::Certificate certificate = certificateNamed({{"CN", "Alice"}});
  ASSERT_TRUE(store.add(certificate.der(), std::nullopt, "VelqorDSCApplication", "VK001", error));
  KeyProvider provider{"AA", "P", 1, 0, 1};
  ASSERT_TRUE(store.add(certificate.der(), provider, "VelqorDSCApplication", "VK002", error));
  std::vector<Entry> entries = store.enumerate();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].tokenSerial, "VK002");
  ASSERT_TRUE(entries[0].keyProvider.has_value());
  EXPECT_EQ(entries[0].keyProvider->keySpec, 1u);
}

// A second remove of the same thumbprint fails, and so does a name that reaches outside the
// folder.
TEST_F(CertStoreTest, RemoveDeletesOnlyThatThumbprint) {
  tests::Certificate alice = certificateNamed({{"CN", "Alice"}});
  tests::Certificate bob = certificateNamed({{"CN", "Bob"}});
  ASSERT_TRUE(store.add(alice.der(), std::nullopt, "x", "", error));
  ASSERT_TRUE(store.add(bob.der(), std::nullopt, "x", "", error));
  ASSERT_TRUE(store.remove(platform::cert_store::thumbprint(alice.der()), error));
  std::vector<Entry> entries = store.enumerate();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].displayName, "Bob");
  EXPECT_FALSE(store.remove(platform::cert_store::thumbprint(alice.der()), error));
  EXPECT_FALSE(store.remove("../../etc/passwd", error));
}

// Empty input, a bare empty SEQUENCE, and a valid certificate with one extra trailing byte are all
// refused.
TEST_F(CertStoreTest, RefusesBytesThatAreNoCertificate) {
  EXPECT_FALSE(store.add({}, std::nullopt, "x", "", error));
  EXPECT_FALSE(store.add({0x30, 0x00}, std::nullopt, "x", "", error));
  std::vector<unsigned char> trailing = certificateNamed({{"CN", "A"}}).der();
  trailing.push_back(0);
  EXPECT_FALSE(store.add(trailing, std::nullopt, "x", "", error));
}

// One way to damage the sidecar of an entry that was stored correctly.
struct DamageCase {
  const char* what;
  const char* sidecar;  // nullptr: the sidecar is deleted
};

// Each row adds a fresh entry, damages its sidecar, and expects enumerate to list only the good
// entry. It then removes the damaged entry, so every row starts from the good entry alone. Remove
// must succeed even when the sidecar is broken or missing.
TEST_F(CertStoreTest, DamagedEntriesAreSkippedAndTheOthersStay) {
  const DamageCase cases[] = {
      {"not JSON", "{ this is not json"},
      {"not an object", "[1, 2]"},
      {"key provider without numbers", R"({"keyProvider": {"containerName": "A", "providerName": "B"}})"},
      {"display name of the wrong type", R"({"displayName": 5, "keyProvider": null})"},
      {"display name not UTF-8", "{\"displayName\": \"Iss\x98\x98uing\", \"keyProvider\": null}"},
      {"sidecar missing", nullptr},
  };
  tests::Certificate good = certificateNamed({{"CN", "Good"}});
  ASSERT_TRUE(store.add(good.der(), std::nullopt, "x", "", error));
  for (const DamageCase& c : cases) {
    tests::Certificate damaged = certificateNamed({{"CN", "Damaged"}});
    ASSERT_TRUE(store.add(damaged.der(), std::nullopt, "x", "", error));
    std::string sidecar = store.folder() + "/" + platform::cert_store::thumbprint(damaged.der()) + ".json";
    // std::ios::trunc replaces the whole sidecar instead of keeping a tail of the old JSON.
    if (c.sidecar) std::ofstream(sidecar, std::ios::trunc) << c.sidecar;
    else std::remove(sidecar.c_str());
    std::vector<Entry> entries = store.enumerate();
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(entries[0].displayName, "Good") << c.what;
    ASSERT_TRUE(store.remove(platform::cert_store::thumbprint(damaged.der()), error)) << c.what;
  }
  // A DER file whose bytes no longer match its name is skipped as well.
  tests::Certificate other = certificateNamed({{"CN", "Other"}});
  ASSERT_TRUE(store.add(other.der(), std::nullopt, "x", "", error));
  // The file is cut down to one byte, so its contents no longer hash to its file name.
  std::ofstream(store.folder() + "/" + platform::cert_store::thumbprint(other.der()) + ".der", std::ios::trunc) << "x";
  EXPECT_EQ(store.enumerate().size(), 1u);
  // Nor does a named pipe in an entry's place hold the listing up.
  ASSERT_EQ(::mkfifo((store.folder() + "/" + std::string(40, 'A') + ".der").c_str(), 0600), 0);
  EXPECT_EQ(store.enumerate().size(), 1u);
}

// The store path itself is a symbolic link to another temporary folder, and open must refuse it.
TEST_F(CertStoreTest, RefusesAStoreFolderThatIsASymbolicLink) {
  tests::TempFolder elsewhere;
  std::string parent = temp.path() + "/linked";
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), parent.c_str()), 0);
  CertStore linked(parent);
  EXPECT_FALSE(linked.open(error));
}

}  // namespace
