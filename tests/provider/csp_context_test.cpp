// CryptoAPI contexts against the fake core: acquisition, the buffer rule over every provider
// parameter, the enumerations, key specs, the PIN parameters, random numbers and handles.
#include <cstring>
#include <vector>

#include "tests/provider/CspFixture.h"

namespace tests {
namespace {

TEST(CspAcquire, RefusalsLeaveNoHandle) {
  LogCapture log;
  // After reset the fake lists no tokens, so even a verify context is refused with
  // NTE_TOKEN_KEYSET_STORAGE_FULL and the logged message.
  fake::reset();
  HCRYPTPROV context = 0x77;
  // Any non-null address serves as the function table here; a null one is refused below.
  static char table;
  auto* vtable = reinterpret_cast<VTableProvStruc*>(&table);
  EXPECT_FAILS_WITH(provider::CPAcquireContext(&context, nullptr, CRYPT_VERIFYCONTEXT, vtable),
                    NTE_TOKEN_KEYSET_STORAGE_FULL);
  EXPECT_TRUE(log.contains("Valid token not connected"));
  fake::core().tokens = {kFakeSerial};
  // CRYPT_DELETEKEYSET is refused with NTE_BAD_FLAGS even with a token present.
  EXPECT_FAILS_WITH(provider::CPAcquireContext(&context, nullptr, CRYPT_DELETEKEYSET, vtable), NTE_BAD_FLAGS);
  EXPECT_FAILS_WITH(provider::CPAcquireContext(&context, nullptr, 0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(provider::CPAcquireContext(nullptr, nullptr, 0, vtable), ERROR_INVALID_PARAMETER);
  // The handle was preset to 0x77 and survives every refusal above, so no refusal writes it.
  EXPECT_EQ(context, 0x77u);
  // CRYPT_NEWKEYSET with a container name is accepted.
  ASSERT_EQ(provider::CPAcquireContext(&context, "ANY", CRYPT_NEWKEYSET, vtable), TRUE) << "enrolment goes on";
  EXPECT_EQ(provider::CPReleaseContext(context, 0), TRUE);
}

TEST(CspAcquire, ATokenWhoseKeysCouldNotBeReadFailsTheAcquisition) {
  fake::reset();
  fake::core().tokens = {"UNREADCSP1"};
  // A nonzero initDeviceResult makes the token's keys unreadable; setting it back to 0 lets the
  // same acquisition succeed, tying the NTE_FAIL to that result alone.
  fake::core().initDeviceResult = -700;
  HCRYPTPROV context = 0x77;
  static char table;
  auto* vtable = reinterpret_cast<VTableProvStruc*>(&table);
  EXPECT_FAILS_WITH(provider::CPAcquireContext(&context, nullptr, 0, vtable), NTE_FAIL);
  EXPECT_EQ(context, 0x77u);
  fake::core().initDeviceResult = 0;
  ASSERT_EQ(provider::CPAcquireContext(&context, nullptr, 0, vtable), TRUE);
  EXPECT_EQ(provider::CPReleaseContext(context, 0), TRUE);
}

// A context opens over the token that holds its container, else over the first listed token; a
// token whose keys could not be read is passed over, and a container that no token read holds is
// refused while it may be on one that could not be read.
TEST(CspAcquire, ATokenWhoseKeysCouldNotBeReadIsNeverTheContextsToken) {
  static char table;
  auto* vtable = reinterpret_cast<VTableProvStruc*>(&table);
  const struct {
    const char* first;
    const char* second;
    bool firstUnread;
    const char* container;
    // Container names are the key id's two hex digits repeated 16 times, so 0x21 gives "2121…21"
    // and the second token's key 0x23 gives "2323…23".
    const char* expectedContainer;  // the first container the context lists; null: refused
  } cases[] = {
      {"CSPTWO-A1", "CSPTWO-B1", true, nullptr, "23232323232323232323232323232323"},
      {"CSPTWO-A2", "CSPTWO-B2", false, nullptr, "21212121212121212121212121212121"},
      {"CSPTWO-A3", "CSPTWO-B3", true, "23232323232323232323232323232323", "23232323232323232323232323232323"},
      {"CSPTWO-A4", "CSPTWO-B4", false, "21212121212121212121212121212121", "21212121212121212121212121212121"},
      {"CSPTWO-A5", "CSPTWO-B5", false, "31313131313131313131313131313131", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Rebuilds the fake's tokens for each case, each case under serials of its own.
    fake::twoTokensOneUnread(c.first, c.second, 0x23, c.firstUnread);
    HCRYPTPROV context = 0x77;
    if (c.expectedContainer == nullptr) {
      EXPECT_FAILS_WITH(provider::CPAcquireContext(&context, c.container, 0, vtable), NTE_FAIL);
      EXPECT_EQ(context, 0x77u);
      continue;
    }
    ASSERT_EQ(provider::CPAcquireContext(&context, c.container, 0, vtable), TRUE);
    DWORD length = 0;
    // A size query with CRYPT_FIRST gives the length of the first container name, which the next
    // call reads.
    ASSERT_EQ(provider::CPGetProvParam(context, PP_ENUMCONTAINERS, nullptr, &length, CRYPT_FIRST), TRUE);
    std::vector<char> name(length);
    ASSERT_EQ(provider::CPGetProvParam(context, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()), &length,
                                       CRYPT_FIRST),
              TRUE);
    // Compared without case, since the enumerated name may use lowercase hex digits.
    EXPECT_STRCASEEQ(name.data(), c.expectedContainer);
    EXPECT_EQ(provider::CPReleaseContext(context, 0), TRUE);
  }
}

// One provider parameter, the flags it is read with, and the size its size query must report.
struct ParamCase {
  DWORD param;
  DWORD flags;
  DWORD size;
};

// For each parameter the size query reports size, a buffer one byte short fails with
// ERROR_MORE_DATA, sets length to size and leaves the first byte at 0xEE, untouched, and a larger
// buffer succeeds.
TEST_F(CspFixture, EveryProviderParameterFollowsTheBufferRule) {
  const ParamCase cases[] = {
      {PP_ENUMALGS, CRYPT_FIRST, 32},  {PP_ENUMALGS_EX, CRYPT_FIRST, 88},  {PP_ENUMCONTAINERS, CRYPT_FIRST, 33},
      {PP_IMPTYPE, 0, 4},              {PP_NAME, 0, 34},                   {PP_VERSION, 0, 4},
      {PP_CONTAINER, 0, 33},           {PP_UNIQUE_CONTAINER, 0, 33},       {PP_PROVTYPE, 0, 4},
      {PP_KEYSTORAGE, 0, 4},           {PP_KEYSET_TYPE, 0, 4},             {PP_ADMIN_PIN, 0, 4},
      {PP_KEYEXCHANGE_PIN, 0, 4},      {PP_SIGNATURE_PIN, 0, 4},           {PP_USE_HARDWARE_RNG, 0, 4},
      {PP_KEYSPEC, 0, 4},              {PP_ENUMEX_SIGNING_PROT, 0, 4}};
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.param);
    DWORD length = 0;
    EXPECT_EQ(provider::CPGetProvParam(context, c.param, nullptr, &length, c.flags), TRUE);
    EXPECT_EQ(length, c.size);
    std::vector<BYTE> buffer(c.size + 4, 0xEE);
    length = c.size - 1;
    EXPECT_FAILS_WITH(provider::CPGetProvParam(context, c.param, buffer.data(), &length, c.flags), ERROR_MORE_DATA);
    EXPECT_EQ(length, c.size);
    EXPECT_EQ(buffer[0], 0xEE);
    length = static_cast<DWORD>(buffer.size());
    EXPECT_EQ(provider::CPGetProvParam(context, c.param, buffer.data(), &length, c.flags), TRUE);
    // PP_NAME is the one parameter whose written length, 33, is one less than the 34 its size
    // query reports.
    EXPECT_EQ(length, c.param == PP_NAME ? 33u : c.size);
  }
  DWORD length = 4;
  // Parameter numbers the provider does not know are NTE_BAD_TYPE.
  EXPECT_FAILS_WITH(provider::CPGetProvParam(context, 0, nullptr, &length, 0), NTE_BAD_TYPE);
  EXPECT_FAILS_WITH(provider::CPGetProvParam(context, 41, nullptr, &length, 0), NTE_BAD_TYPE);
}

TEST_F(CspFixture, AlgorithmEnumerationWalksTheTableThenEnds) {
  const struct {
    ALG_ID id;
    const char* name;
    DWORD bits;
  } rows[] = {{CALG_RSA_SIGN, "RSA-Sign", 2048}, {CALG_RSA_KEYX, "RSA-KeyX", 2048}, {CALG_SHA1, "SHA1", 256},
              {CALG_SHA_256, "SHA256", 256}};
  // Each row is read with the same flags as its size query; since the rows still come in order, a
  // size query does not move the enumeration.
  for (size_t i = 0; i < 4; ++i) {
    PROV_ENUMALGS entry{};
    DWORD length = sizeof entry;
    DWORD flags = i == 0 ? CRYPT_FIRST : CRYPT_NEXT;
    DWORD sizeOnly = 0;
    ASSERT_EQ(provider::CPGetProvParam(context, PP_ENUMALGS, nullptr, &sizeOnly, flags), TRUE);
    ASSERT_EQ(provider::CPGetProvParam(context, PP_ENUMALGS, reinterpret_cast<BYTE*>(&entry), &length, flags), TRUE);
    EXPECT_EQ(entry.aiAlgid, rows[i].id);
    EXPECT_STREQ(entry.szName, rows[i].name);
    EXPECT_EQ(entry.dwBitLen, rows[i].bits);
  }
  PROV_ENUMALGS_EX extended{};
  DWORD length = sizeof extended;
  // After the fourth row, a CRYPT_NEXT read of the extended enumeration reports the end.
  EXPECT_FAILS_WITH(
      provider::CPGetProvParam(context, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&extended), &length, CRYPT_NEXT),
      ERROR_NO_MORE_ITEMS);
  // An enumeration read with neither CRYPT_FIRST nor CRYPT_NEXT is an invalid parameter.
  EXPECT_FAILS_WITH(provider::CPGetProvParam(context, PP_ENUMALGS, reinterpret_cast<BYTE*>(&extended), &length, 0),
                    ERROR_INVALID_PARAMETER);
  length = sizeof extended;
  // CRYPT_FIRST starts over, and the extended form of the first row gives the RSA signature
  // algorithm's long name and a key range of 1024 to 4096 bits.
  ASSERT_EQ(
      provider::CPGetProvParam(context, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&extended), &length, CRYPT_FIRST),
      TRUE);
  EXPECT_STREQ(extended.szLongName, "RSA Signature Algorithm");
  EXPECT_EQ(extended.dwMinLen, 1024u);
  EXPECT_EQ(extended.dwMaxLen, 4096u);
  EXPECT_EQ(extended.dwProtocols, 0x20u);
}

TEST_F(CspFixture, ContainerEnumerationWithSizeQueries) {
  std::vector<std::string> names;
  // Reads names until the enumeration fails, each one with a size query first, and requires the
  // failure to be ERROR_NO_MORE_ITEMS.
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    DWORD length = 0;
    if (!provider::CPGetProvParam(context, PP_ENUMCONTAINERS, nullptr, &length, flags)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    std::vector<char> name(length);
    ASSERT_EQ(provider::CPGetProvParam(context, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()), &length,
                                       flags),
              TRUE);
    names.emplace_back(name.data());
  }
  // The names come in the order of the ids kRsaId, kEcId, kSmallId.
  EXPECT_EQ(names, (std::vector<std::string>{idText(kRsaId), idText(kEcId), idText(kSmallId)}));
}

TEST_F(CspFixture, KeySpecByUsage) {
  const struct {
    uint8_t id;
    DWORD spec;
  } cases[] = {{kRsaId, 2}, {kEcId, 2}, {kSmallId, 1}};
  static char table;
  for (const auto& c : cases) {
    HCRYPTPROV other = 0;
    ASSERT_EQ(provider::CPAcquireContext(&other, idText(c.id).c_str(), 0, reinterpret_cast<VTableProvStruc*>(&table)),
              TRUE);
    DWORD spec = 0;
    DWORD length = 4;
    ASSERT_EQ(provider::CPGetProvParam(other, PP_KEYSPEC, reinterpret_cast<BYTE*>(&spec), &length, 0), TRUE);
    EXPECT_EQ(spec, c.spec);
    provider::CPReleaseContext(other, 0);
  }
  // A container name no key pair has is still acquired, but asking its key spec fails with
  // NTE_NO_KEY.
  HCRYPTPROV lower = 0;
  std::string name = "abababababababababababababababab";
  ASSERT_EQ(provider::CPAcquireContext(&lower, name.c_str(), 0, reinterpret_cast<VTableProvStruc*>(&table)), TRUE);
  DWORD spec = 0;
  DWORD length = 4;
  EXPECT_FAILS_WITH(provider::CPGetProvParam(lower, PP_KEYSPEC, reinterpret_cast<BYTE*>(&spec), &length, 0),
                    NTE_NO_KEY);
  provider::CPReleaseContext(lower, 0);
}

TEST_F(CspFixture, PinParameters) {
  const char wrong[] = "0000";
  const char right[] = "1234";
  // A wrong PIN is NTE_KEYSET_ENTRY_BAD and leaves the token unvalidated.
  EXPECT_FAILS_WITH(provider::CPSetProvParam(context, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(wrong), 0),
                    NTE_KEYSET_ENTRY_BAD);
  EXPECT_FALSE(provider::pinStates().isPinValidated(kFakeSerial));
  EXPECT_FAILS_WITH(provider::CPSetProvParam(context, PP_SIGNATURE_PIN, nullptr, 0), ERROR_INVALID_PARAMETER);
  // PP_ADMIN_PIN cannot be set and is NTE_BAD_TYPE, even with the right PIN.
  EXPECT_FAILS_WITH(provider::CPSetProvParam(context, PP_ADMIN_PIN, reinterpret_cast<const BYTE*>(right), 0),
                    NTE_BAD_TYPE);
  // The right PIN given through PP_KEYEXCHANGE_PIN validates the token, and no message reaches the
  // prompt.
  ASSERT_EQ(provider::CPSetProvParam(context, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(right), 0), TRUE);
  EXPECT_TRUE(provider::pinStates().isPinValidated(kFakeSerial));
  EXPECT_TRUE(prompt->messages().empty());
}

TEST_F(CspFixture, RandomNumbersFromTheTokenOrTheHost) {
  BYTE bytes[8] = {};
  ASSERT_EQ(provider::CPGenRandom(context, 8, bytes), TRUE);
  // The test tells the sources apart by the first byte, 'T' from the token and 'H' from the host;
  // the default is the token.
  EXPECT_EQ(bytes[0], 'T');
  DWORD off = 0;
  ASSERT_EQ(provider::CPSetProvParam(context, PP_USE_HARDWARE_RNG, reinterpret_cast<BYTE*>(&off), 0), TRUE);
  ASSERT_EQ(provider::CPGenRandom(context, 8, bytes), TRUE);
  EXPECT_EQ(bytes[0], 'H');
  DWORD on = 1;
  ASSERT_EQ(provider::CPSetProvParam(context, PP_USE_HARDWARE_RNG, reinterpret_cast<BYTE*>(&on), 0), TRUE);
  // Setting PP_USE_HARDWARE_RNG back to 1 returns to the token, and a request for zero bytes is an
  // invalid parameter.
  EXPECT_FAILS_WITH(provider::CPGenRandom(context, 0, bytes), ERROR_INVALID_PARAMETER);
}

TEST_F(CspFixture, ForgedAndReleasedHandlesAreBadUid) {
  static char table;
  HCRYPTPROV released = 0;
  ASSERT_EQ(provider::CPAcquireContext(&released, nullptr, 0, reinterpret_cast<VTableProvStruc*>(&table)), TRUE);
  ASSERT_EQ(provider::CPReleaseContext(released, 0), TRUE);
  DWORD length = 4;
  BYTE bytes[4];
  HCRYPTHASH hash = 0;
  ASSERT_EQ(provider::CPCreateHash(context, CALG_SHA_256, 0, 0, &hash), TRUE);
  // A released context, a number never handed out and a hash handle passed as a context all fail
  // with NTE_BAD_UID, so a handle is checked both for being live and for its kind.
  for (HCRYPTPROV bad : {released, static_cast<HCRYPTPROV>(0x1234), static_cast<HCRYPTPROV>(hash)}) {
    EXPECT_FAILS_WITH(provider::CPGetProvParam(bad, PP_VERSION, bytes, &length, 0), NTE_BAD_UID);
    EXPECT_FAILS_WITH(provider::CPReleaseContext(bad, 0), NTE_BAD_UID);
    EXPECT_FAILS_WITH(provider::CPGenRandom(bad, 4, bytes), NTE_BAD_UID);
  }
  // Likewise a context handle passed as a hash, or a made-up number, is NTE_BAD_UID for hash
  // calls.
  for (HCRYPTHASH bad : {static_cast<HCRYPTHASH>(context), static_cast<HCRYPTHASH>(0x1234)}) {
    EXPECT_FAILS_WITH(provider::CPHashData(context, bad, bytes, 4, 0), NTE_BAD_UID);
    EXPECT_FAILS_WITH(provider::CPDestroyHash(context, bad), NTE_BAD_UID);
  }
  ASSERT_EQ(provider::CPDestroyHash(context, hash), TRUE);
  // A hash already destroyed is NTE_BAD_UID on a second destroy.
  EXPECT_FAILS_WITH(provider::CPDestroyHash(context, hash), NTE_BAD_UID);
  // CPReleaseContext accepts no flags; a nonzero value is NTE_BAD_FLAGS.
  EXPECT_FAILS_WITH(provider::CPReleaseContext(context, 1), NTE_BAD_FLAGS);
}

}  // namespace
}  // namespace tests
