// The PFX import that every PFX user goes through: platform import with its companion key, and
// the manual path (forced) with its cache of the last parse.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/PfxImportCompat.h"
#include "platform/cng/KeyBlobs.h"
#include "platform/crypt32/Utf16.h"
#include "tests/support/LogCapture.h"
#include "tests/support/fixtures/PfxFactory.h"

using tests::Bytes;
using tests::LogCapture;
using namespace platform;

namespace {

// The store comes from the return value; the key and provider come through the out-parameters.
struct Imported {
  crypt32::StoreHandle store;
  cng::KeyHandle key;
  cng::ProviderHandle provider;
};

Imported import(const Bytes& pfx, const char* password) {
  Imported out;
  // A null password becomes an empty wide string, while the narrow pointer is passed on unchanged,
  // null included.
  std::u16string wide = crypt32::utf8ToUtf16(password ? password : "");
  out.store = pfxImportCompat(pfx.data(), pfx.size(), wide.c_str(), password, &out.key, &out.provider);
  return out;
}

// Forces the manual path for one scope; the destructor restores it even when an ASSERT leaves the
// test early.
struct ManualPathForced {
  ManualPathForced() { setPfxPlatformImportDisabledForTesting(true); }
  ~ManualPathForced() { setPfxPlatformImportDisabledForTesting(false); }
};

}  // namespace

TEST(PfxImportCompat, PlatformImportWithExportableCompanionKey) {
  auto chain = tests::makeChain(tests::KeyKind::EcP256);
  tests::PfxOptions options;
  Bytes pfx = tests::makePfx(chain.leaf, {chain.intermediate}, options);
  LogCapture log;
  Imported imported = import(pfx, options.password.text.c_str());
  ASSERT_TRUE(imported.store);
  // The leaf and the intermediate are both in the store.
  ASSERT_EQ(imported.store->certificates().size(), 2u);
  EXPECT_TRUE(imported.store->certificates()[0]->hasProperty(crypt32::kCertKeyProvInfoPropId));
  ASSERT_TRUE(imported.key);
  EXPECT_TRUE(imported.provider);
  // The companion key is the leaf's own key.
  EXPECT_EQ(EVP_PKEY_eq(imported.key->evp(), chain.leaf.key().pkey()), 1);
  EXPECT_TRUE(log.contains("[P12Compat] exportable fallback key created (Win11 compat)"));
}

TEST(PfxImportCompat, EmptyPasswordFileOpensWhateverPasswordIsGiven) {
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP256);
  tests::PfxOptions options;
  options.password = tests::PfxPassword::empty();
  Bytes pfx = tests::makePfx(certificate, {}, options);
  Imported imported = import(pfx, "some other password");
  ASSERT_TRUE(imported.store);
  // The own reader needs the real password, so there is no companion key, and that is no failure.
  EXPECT_FALSE(imported.key);
  EXPECT_FALSE(imported.provider);
  // The platform import still gives the leaf its key provider info.
  EXPECT_TRUE(imported.store->certificates()[0]->hasProperty(crypt32::kCertKeyProvInfoPropId));
}

TEST(PfxImportCompat, WrongPasswordAndNonPfxGiveNoStore) {
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP256);
  tests::PfxOptions options;
  Bytes pfx = tests::makePfx(certificate, {}, options);
  Imported wrong = import(pfx, "wrong");
  EXPECT_FALSE(wrong.store);
  EXPECT_FALSE(wrong.key);
  EXPECT_FALSE(wrong.provider);
  // A few bytes that are not a PFX.
  EXPECT_FALSE(import(Bytes{0x30, 0x03, 0x02, 0x01, 0x03}, "x").store);
  EXPECT_FALSE(import(Bytes{}, "x").store);
}

TEST(PfxImportCompat, ManualPathTwiceIsCachedThenRefreshedAfterAnotherPassword) {
  ManualPathForced forced;
  auto chain = tests::makeChain(tests::KeyKind::Rsa2048);
  tests::PfxOptions options;
  Bytes pfx = tests::makePfx(chain.leaf, {chain.intermediate, chain.root}, options);
  const char* password = options.password.text.c_str();

  // The count keeps growing across tests, so only changes from this starting value are checked.
  int parses = pfxManualParseCountForTesting();
  Imported first, second;
  {
    LogCapture log;
    first = import(pfx, password);
    ASSERT_TRUE(first.store);
    EXPECT_TRUE(log.contains("[P12Compat] PFXImportCertStore failed, trying manual parse"));
    EXPECT_TRUE(log.contains("[P12Compat] manual import SUCCESS"));
    EXPECT_FALSE(log.contains("(cached)"));
  }
  // Exactly one parse for the first import.
  EXPECT_EQ(pfxManualParseCountForTesting(), parses + 1);
  {
    LogCapture log;
    second = import(pfx, password);
    ASSERT_TRUE(second.store);
    EXPECT_TRUE(log.contains("[P12Compat] manual import SUCCESS (cached)"));
    EXPECT_EQ(log.text().find(password), std::string::npos) << "the password is never logged";
  }
  EXPECT_EQ(pfxManualParseCountForTesting(), parses + 1) << "the second import did not parse";
  // A cache hit reuses the parse only: each import still gets a new store and a new key handle.
  EXPECT_NE(first.store, second.store);
  ASSERT_TRUE(first.key && second.key);
  EXPECT_NE(first.key, second.key) << "each import makes its own key";
  // The two handles hold the same key material.
  EXPECT_EQ(EVP_PKEY_eq(first.key->evp(), second.key->evp()), 1);

  // Only the leaf carries the key, attached as a key context.
  const auto& certificates = second.store->certificates();
  // Store order is leaf, intermediate, root.
  ASSERT_EQ(certificates.size(), 3u);
  EXPECT_EQ(certificates[0]->encoded(), chain.leaf.der());
  // The leaf's key context is the very handle returned to the caller.
  EXPECT_EQ(certificates[0]->keyContext(), second.key);
  EXPECT_FALSE(certificates[1]->hasProperty(crypt32::kCertKeyContextPropId));
  EXPECT_FALSE(certificates[2]->hasProperty(crypt32::kCertKeyContextPropId));

  // Another password misses the cache; its failure empties it, so the first password parses again.
  {
    LogCapture log;
    // The failed parse is counted, and it empties the cache.
    EXPECT_FALSE(import(pfx, "another password").store);
    EXPECT_TRUE(log.contains("[P12Compat] manual parse also failed"));
  }
  EXPECT_EQ(pfxManualParseCountForTesting(), parses + 2);
  // The first password must parse again because its entry is gone; the import after that is served
  // from the cache.
  EXPECT_TRUE(import(pfx, password).store);
  EXPECT_EQ(pfxManualParseCountForTesting(), parses + 3);
  EXPECT_TRUE(import(pfx, password).store);
  EXPECT_EQ(pfxManualParseCountForTesting(), parses + 3);
}

TEST(PfxImportCompat, NullAndEmptyPasswordShareTheCacheEntry) {
  ManualPathForced forced;
  tests::Certificate certificate = tests::makeCertificate(tests::KeyKind::EcP256);
  tests::PfxOptions options;
  options.password = tests::PfxPassword::empty();
  Bytes pfx = tests::makePfx(certificate, {}, options);
  int parses = pfxManualParseCountForTesting();
  // The empty string and nullptr together cost one parse, so both reach the same cache entry.
  ASSERT_TRUE(import(pfx, "").store);
  ASSERT_TRUE(import(pfx, nullptr).store);
  EXPECT_EQ(pfxManualParseCountForTesting(), parses + 1);
}

TEST(PfxImportCompat, ConcurrentManualImportsOfDifferentFiles) {
  ManualPathForced forced;
  tests::PfxOptions options;
  std::vector<tests::Certificate> certificates;
  std::vector<Bytes> files;
  for (int i = 0; i < 4; ++i) {
    // Distinct subjects give four distinct keys and files.
    certificates.push_back(tests::makeCertificate(tests::KeyKind::EcP256, "thread " + std::to_string(i)));
    files.push_back(tests::makePfx(certificates.back(), {}, options));
  }
  // Each thread writes only its own slot, and all slots are read after the joins.
  std::vector<int> matches(files.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < files.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        Imported imported = import(files[t], options.password.text.c_str());
        // A key from another thread's file never counts, so any mix-up across files keeps a slot
        // below 5.
        if (imported.key && EVP_PKEY_eq(imported.key->evp(), certificates[t].key().pkey()) == 1) ++matches[t];
      }
    });
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < files.size(); ++t) EXPECT_EQ(matches[t], 5) << "file " << t;
}
