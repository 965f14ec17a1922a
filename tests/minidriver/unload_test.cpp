// The module unloaded while its device monitor is inside a slow core-library call: the call returns
// after the unload, and the process goes on running (under AddressSanitizer) without a crash.
// Its own program: the module, once loaded, stays mapped for the rest of the process.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "tests/minidriver/fake_core/FakeCoreScript.h"
#include "tests/minidriver/support/ProviderHarness.h"

namespace {

TEST(MinidriverUnload, AMonitorInASlowCoreCallOutlivesTheUnloadSafely) {
  void* core = ::dlopen(VELQOR_FAKE_CORE_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(core, nullptr) << provider::Module::lastError();
  FakeCoreScript* script = reinterpret_cast<FakeCoreScript* (*)()>(::dlsym(core, "fakeCoreScript"))();
  script->reset();
  {
    std::lock_guard<std::recursive_mutex> hold(script->mutex);
    script->tokens = {"UNLOAD01"};
  }
  void* module = ::dlopen(VELQOR_MINIDRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << provider::Module::lastError();
  {
    provider::Module named(VELQOR_MINIDRIVER_PATH);  // a second reference; the same mapping
    ASSERT_TRUE(named.loaded());
    provider::Card card(named, 0);
    ASSERT_EQ(card.acquire(), SCARD_S_SUCCESS) << "acquiring starts the monitor";
  }

  // The monitor's next poll stays inside the core library, longer than unloading waits for it.
  {
    std::lock_guard<std::recursive_mutex> hold(script->mutex);
    script->holdLists = true;
  }
  ASSERT_TRUE(script->waitUntil([](const FakeCoreScript& s) { return s.heldCalls >= 1; }))
      << "the monitor never polled";
  ASSERT_EQ(::dlclose(module), 0);

  // The call returns into the module's code; the monitor goes on polling for five more seconds.
  int returned = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(script->mutex);
    returned = script->listCalls;
  }
  script->release(&FakeCoreScript::holdLists);
  EXPECT_TRUE(script->waitUntil([returned](const FakeCoreScript& s) { return s.listCalls >= returned + 6; }))
      << "the monitor stopped polling after the unload";
}

}  // namespace
