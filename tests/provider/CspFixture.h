#pragma once
// A CryptoAPI context acquired against the fake core on the fixture's token, and the last-error
// check that goes with every FALSE.
#include "platform/lasterror/LastError.h"
#include "provider/CspEntries.h"
#include "tests/provider/KspFixture.h"

namespace tests {

// A FALSE and the last error it set, checked together.
#define EXPECT_FAILS_WITH(call, error)                               \
  do {                                                               \
    SetLastError(0);                                                 \
    BOOL answered = (call);                                          \
    DWORD lastError = GetLastError();                                \
    { EXPECT_EQ(answered, FALSE) << #call; }                         \
    { EXPECT_EQ(lastError, static_cast<DWORD>(error)) << #call; }    \
  } while (0)

class CspFixture : public KspFixture {
 protected:
  void SetUp() override {
    KspFixture::SetUp();
    ASSERT_EQ(provider::CPAcquireContext(&context, container.c_str(), 0, vtable()), TRUE);
  }
  void TearDown() override {
    if (context) {
      EXPECT_EQ(provider::CPReleaseContext(context, 0), TRUE);
    }
    KspFixture::TearDown();
  }
  static VTableProvStruc* vtable() {
    static char placeholder;
    return reinterpret_cast<VTableProvStruc*>(&placeholder);
  }
  std::string idText(uint8_t id) {
    std::u16string wide = idName(id);
    return std::string(wide.begin(), wide.end());
  }

  std::string container = idText(kRsaId);
  HCRYPTPROV context = 0;
};

}  // namespace tests
