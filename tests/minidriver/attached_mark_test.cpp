// The mark that a context is bound to a token, read from the minidriver's own state: the module is
// linked in (not loaded), over the fake core library, so that its state can be looked at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "minidriver/DeviceMonitor.h"
#include "minidriver/DeviceStates.h"
#include "minidriver/Exports.h"
#include "tests/minidriver/fake_core/FakeCoreScript.h"
#include "tests/minidriver/support/ProviderHarness.h"

namespace {

using provider::CountingAllocator;

class Acquisition {
 public:
  Acquisition() : atr_(provider::tokenAtr()) {
    data_.dwVersion = CARD_DATA_VERSION_SEVEN;
    data_.pbAtr = atr_.data();
    data_.cbAtr = static_cast<DWORD>(atr_.size());
    data_.pwszCardName = name_;
    data_.pfnCspAlloc = CountingAllocator::alloc;
    data_.pfnCspReAlloc = CountingAllocator::reAlloc;
    data_.pfnCspFree = CountingAllocator::release;
  }
  ~Acquisition() {
    if (acquired_) CardDeleteContext(&data_);
  }
  DWORD acquire() {
    DWORD result = CardAcquireContext(&data_, 0);
    acquired_ = result == SCARD_S_SUCCESS;
    return result;
  }

 private:
  provider::Bytes atr_;
  char16_t name_[32] = u"VelqorKey";
  CARD_DATA data_{};
  bool acquired_ = false;
};

TEST(AttachedMark, IsSetByAContextAndLeftByARefusedOne) {
  FakeCoreScript& script = *fakeCoreScript();
  script.reset();
  const struct {
    const char* serial;
    int initDeviceResult;
    DWORD expected;
  } cases[] = {{"MARKED1", 0, SCARD_S_SUCCESS}, {"UNREAD1", -700, SCARD_E_COMM_DATA_LOST}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    {
      std::lock_guard<std::recursive_mutex> hold(script.mutex);
      script.tokens = {c.serial};
      script.keyPairs.clear();  // a token without keys is read again: the refusal's road
      script.initDeviceResult = c.initDeviceResult;
    }
    {
      Acquisition acquisition;
      EXPECT_EQ(acquisition.acquire(), c.expected);
      EXPECT_EQ(minidriver::isAttached(c.serial), c.expected == SCARD_S_SUCCESS);
    }
    EXPECT_FALSE(minidriver::isAttached(c.serial)) << "the context's end takes the mark away";
  }
  minidriver::stopDeviceMonitor();
}

}  // namespace
