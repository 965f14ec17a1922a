// The core library loaded alone by a threaded host that uses OpenSSL itself: a worker thread has
// the core encrypt to the host's RSA key (the padding draws on the random generator of the core's
// own OpenSSL context, which OpenSSL then keeps per thread), the host unloads the core, and only
// then does the worker end; twenty times. No cycle crashes, the host's OpenSSL works after each,
// the host decrypts what the core made, and the cycles leave no memory behind.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "handler/VelqorDSCLibrary.h"
#include "tests/support/TempFolder.h"
#include "tests/unload/HostOpenSsl.h"
#include "tests/unload/UnloadCycles.h"

namespace {

// The exports are C++ functions: found by their mangled names.
template <typename Function>
Function* exported(void* library, const char* mangledName, Function* /*typeOnly*/) {
  return reinterpret_cast<Function*>(::dlsym(library, mangledName));
}

struct CoreCalls {
  decltype(&velqor_createInstance) createInstance = nullptr;
  decltype(&velqor_releaseInstance) releaseInstance = nullptr;
  decltype(&velqor_encrypt) encrypt = nullptr;
};

// Encrypts a message to the host's key with PKCS #1 padding in the core; the cipher text, or empty.
std::vector<unsigned char> encryptInCore(const CoreCalls& core, const std::vector<unsigned char>& publicKey,
                                         const std::vector<unsigned char>& message) {
  void* instance = nullptr;
  core.createInstance(&instance);
  if (instance == nullptr) return {};
  std::vector<unsigned char> cipher(512);
  int length = static_cast<int>(cipher.size());
  const int result = core.encrypt(ENCRYPTION_AES_256_CBC, PADDING_PKCS1, message.data(), static_cast<int>(message.size()),
                                  cipher.data(), &length, publicKey.data(), static_cast<int>(publicKey.size()), instance);
  core.releaseInstance(instance);
  if (result != 0 || length <= 0) return {};
  cipher.resize(static_cast<size_t>(length));
  return cipher;
}

std::vector<unsigned char> decryptInHost(EVP_PKEY* key, const std::vector<unsigned char>& cipher) {
  std::vector<unsigned char> plain(512);
  size_t length = plain.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = context != nullptr && EVP_PKEY_decrypt_init(context) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(context, plain.data(), &length, cipher.data(), cipher.size()) == 1;
  EVP_PKEY_CTX_free(context);
  plain.resize(ok ? length : 0);
  return plain;
}

// One load cycle; empty when all went well, else what failed.
std::string loadEncryptAndUnload(EVP_PKEY* hostKey, const std::vector<unsigned char>& publicKey) {
  void* library = ::dlopen(VELQOR_CORE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::string("dlopen: ") + ::dlerror();
  CoreCalls core;
  core.createInstance = exported(library, "_Z21velqor_createInstancePPv", core.createInstance);
  core.releaseInstance = exported(library, "_Z22velqor_releaseInstancePv", core.releaseInstance);
  core.encrypt = exported(library, "_Z14velqor_encrypt14EncryptionType11PaddingModePKhiPhPiS2_iPv", core.encrypt);
  if (core.createInstance == nullptr || core.releaseInstance == nullptr || core.encrypt == nullptr) {
    ::dlclose(library);
    return "an export is missing";
  }
  const std::vector<unsigned char> message = {'u', 'n', 'l', 'o', 'a', 'd'};
  std::promise<std::vector<unsigned char>> encrypted;
  std::promise<void> unloaded;
  std::shared_future<void> unloadedSeen = unloaded.get_future().share();
  std::thread worker([&encrypted, unloadedSeen, &core, &publicKey, &message] {
    encrypted.set_value(encryptInCore(core, publicKey, message));
    unloadedSeen.wait();  // the thread ends, and OpenSSL cleans up after it, only after the unload
  });
  const std::vector<unsigned char> cipher = encrypted.get_future().get();
  const int closed = ::dlclose(library);
  unloaded.set_value();
  worker.join();
  if (cipher.empty()) return "velqor_encrypt";
  if (decryptInHost(hostKey, cipher) != message) return "the host does not read what the core encrypted";
  if (closed != 0) return "dlclose";
  return "";
}

TEST(CoreUnload, AThreadThatUsedTheCoreEndsAfterEachOfTwentyUnloads) {
  tests::TempFolder home, registry, bus;
  ::setenv("VELQOR_HOME", home.path().c_str(), 1);
  ::setenv("VELQOR_REGISTRY_DIR", registry.path().c_str(), 1);
  ::setenv("VELQOR_HIDBUS_DIR", bus.path().c_str(), 1);  // an empty bus: no token, none needed

  unload_test::HostOpenSsl host;
  ASSERT_TRUE(host.setUp());
  ASSERT_EQ(host.works(), "");
  EVP_PKEY* hostKey = EVP_RSA_gen(2048);
  ASSERT_NE(hostKey, nullptr);
  unsigned char* der = nullptr;
  const int derLength = i2d_PUBKEY(hostKey, &der);
  ASSERT_GT(derLength, 0);
  const std::vector<unsigned char> publicKey(der, der + derLength);
  OPENSSL_free(der);

  unload_test::expectCyclesLeaveNothingBehind(host, [&] { return loadEncryptAndUnload(hostKey, publicKey); });
  EVP_PKEY_free(hostKey);
}

}  // namespace
