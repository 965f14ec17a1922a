// A threaded host that uses OpenSSL itself, as p11-kit's users do: it loads the PKCS #11 module,
// logs in and signs from a worker thread, finalises and unloads the module, and only then lets the
// worker end, twenty times over. OpenSSL's clean-up of the worker's per-thread state runs after the
// unload each time. No cycle crashes, the host's own OpenSSL (default provider, its own default
// ENGINE) works after every cycle, and the cycles leave no memory behind.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"
#include "tests/unload/HostOpenSsl.h"
#include "tests/unload/UnloadCycles.h"

namespace {

constexpr const char* kSerial = "UNLD0001";

CK_SLOT_ID slotOf(CK_FUNCTION_LIST_PTR p11, const std::string& serial) {
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info;
    if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    const std::string shown(reinterpret_cast<char*>(info.serialNumber), sizeof info.serialNumber);
    if (shown.rfind(serial, 0) == 0) return slots[i];
  }
  return 0;
}

// Logs in and signs a hash with the token's key; the signature is checked with the key's public
// half by the host's OpenSSL. Empty when all went well, else what failed. The session stays open
// and logged in: C_Finalize has to end it.
std::string signOnce(CK_FUNCTION_LIST_PTR p11, const std::vector<unsigned char>& publicKey) {
  const CK_SLOT_ID slot = slotOf(p11, kSerial);
  if (slot == 0) return "the token has no slot";
  CK_SESSION_HANDLE session = 0;
  if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return "C_OpenSession";
  CK_UTF8CHAR pin[] = "12345678";
  if (p11->C_Login(session, CKU_USER, pin, 8) != CKR_OK) return "C_Login";
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE entry{CKA_CLASS, &privateClass, sizeof privateClass};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  if (p11->C_FindObjectsInit(session, &entry, 1) != CKR_OK || p11->C_FindObjects(session, &key, 1, &found) != CKR_OK ||
      p11->C_FindObjectsFinal(session) != CKR_OK || found != 1) {
    return "no private key";
  }
  unsigned char hash[32];
  for (unsigned i = 0; i < sizeof hash; ++i) hash[i] = static_cast<unsigned char>(i * 7 + 1);
  CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
  CK_BYTE signature[128];
  CK_ULONG length = sizeof signature;
  if (p11->C_SignInit(session, &mechanism, key) != CKR_OK) return "C_SignInit";
  if (p11->C_Sign(session, hash, sizeof hash, signature, &length) != CKR_OK) return "C_Sign";
  if (!unload_test::HostOpenSsl::verifyEcdsaP256(publicKey, hash, signature, length)) return "the signature";
  return "";
}

// One load cycle; empty when all went well, else what failed.
std::string loadSignAndUnload(const std::vector<unsigned char>& publicKey) {
  void* module = ::dlopen(VELQOR_PKCS11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::string("dlopen: ") + ::dlerror();
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  if (getFunctionList == nullptr || getFunctionList(&p11) != CKR_OK || p11 == nullptr) return "C_GetFunctionList";
  if (p11->C_Initialize(nullptr) != CKR_OK) return "C_Initialize";

  std::promise<std::string> signedOnce;
  std::promise<void> unloaded;
  std::shared_future<void> unloadedSeen = unloaded.get_future().share();
  std::thread worker([&signedOnce, unloadedSeen, p11, &publicKey] {
    signedOnce.set_value(signOnce(p11, publicKey));
    unloadedSeen.wait();  // the thread ends, and OpenSSL cleans up after it, only after the unload
  });
  const std::string outcome = signedOnce.get_future().get();
  const CK_RV finalized = p11->C_Finalize(nullptr);
  const int closed = ::dlclose(module);
  unloaded.set_value();
  worker.join();
  if (!outcome.empty()) return outcome;
  if (finalized != CKR_OK) return "C_Finalize";
  if (closed != 0) return "dlclose";
  return "";
}

TEST(ModuleUnload, AThreadedHostLoadsSignsAndUnloadsTwentyTimes) {
  tests::TempFolder home, registry;
  std::filesystem::create_directories(home.path() + "/client-security");
  testbed::EmulatorProcess emulator(
      VELQOR_EMULATOR_PROGRAM,
      {"--make-issuer", "jfddqtctr-b9", home.path() + "/client-security/velqor-dsc.pfx", "Kol$ve%83", "--token",
       std::string("door=hid,serial=") + kSerial + ",product=49,interface=0,firmware=1.5.0,keys=ec-p256"});
  ASSERT_TRUE(emulator.start());
  const std::vector<testbed::EmulatorProcess::Credential> credentials = emulator.credentialsOf(kSerial);
  ASSERT_EQ(credentials.size(), 1u);
  ::setenv("VELQOR_HOME", home.path().c_str(), 1);
  ::setenv("VELQOR_REGISTRY_DIR", registry.path().c_str(), 1);

  unload_test::HostOpenSsl host;
  ASSERT_TRUE(host.setUp());
  ASSERT_EQ(host.works(), "");
  unload_test::expectCyclesLeaveNothingBehind(host, [&] { return loadSignAndUnload(credentials[0].publicKeyDer); });
}

}  // namespace
