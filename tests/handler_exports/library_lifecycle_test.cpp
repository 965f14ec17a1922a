// The core library loaded and unloaded as its callers do (dlopen, then the exports by their
// decorated names): the default handler is built at load, created handlers live from
// velqor_createInstance to velqor_releaseInstance. The library stays mapped after its unload (the
// threads that called it may outlive the unload), so a second load finds it as the first left it,
// and its static objects go at process exit. Run under the sanitizers, a fault in static
// construction or destruction order shows here.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "handler/VelqorDSCLibrary.h"
#include "tests/handler_exports/CoreLibrary.h"

namespace {

class LoadedLibrary {
 public:
  LoadedLibrary() : handle_(::dlopen(core_library::path(), RTLD_NOW | RTLD_LOCAL)), names_(core_library::exportedVelqorFunctions()) {}
  ~LoadedLibrary() { unload(); }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }

  // The export `name`, typed like the header's declaration of it (named only for its type: this
  // program does not link the library).
  template <typename Function>
  Function* get(const std::string& name) const {
    auto found = names_.find(name);
    if (found == names_.end() || handle_ == nullptr) return nullptr;
    return reinterpret_cast<Function*>(::dlsym(handle_, found->second.c_str()));
  }

  int unload() {
    if (handle_ == nullptr) return 0;
    int result = ::dlclose(handle_);
    handle_ = nullptr;
    return result;
  }

 private:
  void* handle_;
  std::map<std::string, std::string> names_;
};

#define EXPORT_OF(library, function) (library).get<decltype(function)>(#function)

bool stillLoaded() {
  void* handle = ::dlopen(core_library::path(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

}  // namespace

TEST(LibraryLifecycle, LoadUseAndUnloadTwice) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    LoadedLibrary library;
    ASSERT_TRUE(library.loaded()) << ::dlerror();

    auto createInstance = EXPORT_OF(library, velqor_createInstance);
    auto releaseInstance = EXPORT_OF(library, velqor_releaseInstance);
    auto initStatus = EXPORT_OF(library, velqor_getDeviceInitStatus);
    auto keyPairList = EXPORT_OF(library, velqor_getKeyPairList);
    auto init = EXPORT_OF(library, velqor_init);
    auto signHash = EXPORT_OF(library, velqor_signHash);
    auto tokenInfo = EXPORT_OF(library, velqor_getTokenInfo);
    ASSERT_TRUE(createInstance && releaseInstance && initStatus && keyPairList && init && signHash && tokenInfo);

    // The default handler exists from load on, before any initialisation; the second load finds
    // it as the first left it, initialised (no card reader answers: the card path is not ready).
    EXPECT_EQ(initStatus(nullptr), 0);
    EXPECT_TRUE(keyPairList("S1", nullptr).empty());
    const unsigned char credentialId[16] = {};
    const unsigned char hash[32] = {};
    unsigned char signature[512];
    int signatureLength = sizeof(signature);
    const int notInitialised = -1, cardPathNotReady = -201;
    EXPECT_EQ(signHash("S1", credentialId, "", hash, 32, signature, &signatureLength, false, nullptr),
              round == 0 ? notInitialised : cardPathNotReady);
    EXPECT_EQ(init(0, nullptr, 2), 0);

    void* instance = nullptr;
    createInstance(&instance);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(initStatus(instance), 0);
    EXPECT_NE(&keyPairList("S1", instance), &keyPairList("S1", nullptr));
    EXPECT_TRUE(tokenInfo("S1", instance).serialNumber.empty());
    releaseInstance(instance);
    releaseInstance(nullptr);

    EXPECT_EQ(library.unload(), 0);
    EXPECT_TRUE(stillLoaded()) << "the library was unmapped under threads that may still reach it";
  }
}
