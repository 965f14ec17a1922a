// The instance rule of the exported interface: null names the default handler, created handlers
// are initialised with mode 0 and released by their creator, the default handler is never
// released, and no export is missing (each is referenced here, so linking proves it is defined
// with the header's signature).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "handler/DefaultHandler.h"
#include "handler/VelqorDSCLibrary.h"
#include "tests/handler_exports/ExportNames.h"
#include "tests/support/LogCapture.h"

namespace {

using tests::LogCapture;

// Releases a created handler at the end of a test.
struct CreatedInstance {
  // velqor_createInstance stores the new handle through the pointer. handle stays null when
  // nothing is stored.
  CreatedInstance() { velqor_createInstance(&handle); }
  // Releasing null does nothing, so destruction is harmless even when creation stored no handle.
  ~CreatedInstance() { velqor_releaseInstance(handle); }
  // Copying is deleted so the same handle is never released twice.
  CreatedInstance(const CreatedInstance&) = delete;
  CreatedInstance& operator=(const CreatedInstance&) = delete;
  // Reads the opaque handle as the handler it names. It is valid only once a handle has been
  // stored.
  PKSC11Handler& handler() const { return *static_cast<PKSC11Handler*>(handle); }
  void* handle = nullptr;
};

const unsigned char kCredentialId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The first byte is 0x5a; aggregate initialisation makes the other 31 bytes zero.
const unsigned char kHash[32] = {0x5a};

}  // namespace

// A null instance resolves to the default handler, which exists without any create call.
TEST(InstanceRule, DefaultHandlerExistsWhileTheLibraryIsLoaded) {
  ASSERT_NE(defaultHandler(), nullptr);
  EXPECT_EQ(&resolveHandler(nullptr), defaultHandler());
}

// A created handle differs from the default handler and resolves to its own handler object.
TEST(InstanceRule, NonNullInstanceNamesThatHandler) {
  CreatedInstance created;
  ASSERT_NE(created.handle, nullptr);
  EXPECT_NE(created.handle, static_cast<void*>(defaultHandler()));
  EXPECT_EQ(&resolveHandler(created.handle), &created.handler());
}

// The default handler is initialised with mode 1 first, yet each new handler reports 0, and two
// creations give two distinct handles.
TEST(InstanceRule, CreatedHandlersAreInitialisedWithModeZero) {
  velqor_init(1, nullptr, 7);  // the default handler's own mode must not leak into new handlers
  CreatedInstance first;
  CreatedInstance second;
  EXPECT_EQ(first.handler().initialisedMode(), 0);
  EXPECT_EQ(second.handler().initialisedMode(), 0);
  EXPECT_NE(first.handle, second.handle);
}

// velqor_init acts on the default handler, and only the first mode sticks. The later call with 0
// leaves it at 1, while both calls still answer 0.
TEST(InstanceRule, InitActsOnTheDefaultHandlerAndTheFirstModeStays) {
  EXPECT_EQ(velqor_init(1, nullptr, 2), 0);
  EXPECT_EQ(velqor_init(0, nullptr, 99), 0);  // any third argument behaves as 2
  EXPECT_EQ(defaultHandler()->initialisedMode(), 1);
}

// Lists come back by reference, so comparing addresses shows whether two handlers share a cache.
TEST(InstanceRule, EachHandlerHasItsOwnCaches) {
  CreatedInstance created;
  // Each handler hands out its own (empty) lists: the default's and the created one's differ.
  EXPECT_NE(&velqor_getKeyPairList("S1", nullptr), &velqor_getKeyPairList("S1", created.handle));
  EXPECT_NE(&velqor_getCertificateList("S1", nullptr), &velqor_getCertificateList("S1", created.handle));
  EXPECT_NE(&velqor_getAesKeyList("S1", nullptr), &velqor_getAesKeyList("S1", created.handle));
  EXPECT_TRUE(velqor_getKeyPairList("S1", created.handle).empty());
  EXPECT_TRUE(velqor_getFingerList("S1", created.handle).empty());
}

// Releasing null is a no-op, and the default handler survives it.
TEST(InstanceRule, ReleasingNullDoesNothing) {
  velqor_releaseInstance(nullptr);
  EXPECT_NE(defaultHandler(), nullptr);
}

// Releasing the default handler's own address is refused with a log line. The pointer stays the
// same, and calls on it still answer.
TEST(InstanceRule, ReleasingTheDefaultHandlerIsIgnoredAndLogged) {
  LogCapture log;
  PKSC11Handler* before = defaultHandler();
  velqor_releaseInstance(before);
  EXPECT_EQ(defaultHandler(), before);
  EXPECT_TRUE(log.contains("velqor_releaseInstance: the default handler is not released"));
  // Still usable: the handler was not destroyed.
  EXPECT_EQ(velqor_getDeviceInitStatus(nullptr), before->getDeviceInitStatus());
  EXPECT_TRUE(velqor_getKeyPairList("S1", nullptr).empty());
}

// With nowhere to store the handle, creation logs a line and creates nothing.
TEST(InstanceRule, CreateWithoutAPlaceToStoreCreatesNothing) {
  LogCapture log;
  velqor_createInstance(nullptr);
  EXPECT_TRUE(log.contains("velqor_createInstance: no place to store the instance"));
}

// A handler built from an empty factory has no device interface, so each token export answers its
// failure value: -1 for the integer ones, false for the boolean ones, and an empty serial for
// token info. The log must hold the named lines for signHash, setTokenName and getTokenInfo, and
// the generic line at least once for the rest.
TEST(InstanceRule, TokenOperationsWithoutDeviceInterfaceAnswerMinusOne) {
  LogCapture log;
  PKSC11Handler bare{DeviceInterfaceFactory{}};  // a handler whose init builds no interfaces
  bare.init(0, nullptr, 2);
  for (void* instance : {static_cast<void*>(&bare)}) {
    unsigned char signature[512];
    int signatureLength = sizeof(signature);
    EXPECT_EQ(velqor_signHash("S1", kCredentialId, "", kHash, 32, signature, &signatureLength, false, instance), -1);
    EXPECT_EQ(velqor_setTokenName("S1", "name", instance), -1);
    EXPECT_EQ(velqor_initDevice("S1", true, instance), -1);
    EXPECT_EQ(velqor_getDeviceInitStatus(instance), -1);
    EXPECT_FALSE(velqor_changeSOPassword("S1", "old", "new", instance));
    EXPECT_TRUE(velqor_getTokenInfo("S1", instance).serialNumber.empty());
    EXPECT_FALSE(velqor_hasUnserializedDevice(instance));
  }
  EXPECT_TRUE(log.contains("signHash: deviceInterface is null"));
  EXPECT_TRUE(log.contains("setTokenName: deviceInterface is null"));
  EXPECT_TRUE(log.contains("Device interface not initialized"));
  EXPECT_TRUE(log.contains("getTokenInfo: deviceInterface is null"));
}

// The boolean flag changes nothing: both calls list the same devices.
TEST(InstanceRule, ConnectedDeviceListIgnoresItsFlag) {
  EXPECT_EQ(velqor_getConnectedDeviceList(true, nullptr), velqor_getConnectedDeviceList(false, nullptr));
}

// Without a card interface, both provisioning exports return an unsuccessful result carrying that
// message, empty serials and zero command counts. The progress callback is never called. The
// second call passes an empty callback instead.
TEST(InstanceRule, ProvisioningWithoutCardInterfaceFails) {
  P71ProvisionConfig config;
  int progressCalls = 0;
  ProvisionProgress progress = [&](const std::string&, const std::string&) { ++progressCalls; };
  PKSC11Handler bare{DeviceInterfaceFactory{}};
  for (const P71ProvisionResult& result :
       {velqor_provisionDevice("S1", config, progress, &bare),
        velqor_provisionUnserializedDevice(config, ProvisionProgress{}, &bare)}) {
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.errorMessage, "CCID device interface not initialized");
    EXPECT_TRUE(result.serialNumber.empty());
    EXPECT_TRUE(result.chipSerialNumber.empty());
    EXPECT_EQ(result.commandsExecuted, 0u);
    EXPECT_EQ(result.commandsFailed, 0u);
  }
  EXPECT_EQ(progressCalls, 0);
}

// Through the default handler, each streaming AES export answers 0 and writes nothing. The output
// keeps 0xEE in its first byte, and length keeps 1234.
TEST(InstanceRule, StreamingAesExportsAnswerZeroAndTouchNothing) {
  unsigned char output[16] = {0xEE};
  int length = 1234;
  const unsigned char key[16] = {};
  EXPECT_EQ(velqor_encrypt_aes_init("S1", ENCRYPTION_AES_128_CBC, key, 16, key, 16, nullptr, 0, false, nullptr), 0);
  EXPECT_EQ(velqor_encrypt_aes_update("S1", ENCRYPTION_AES_128_CBC, key, 16, output, &length, nullptr), 0);
  EXPECT_EQ(velqor_encrypt_aes_final("S1", output, &length, ENCRYPTION_AES_128_CBC, nullptr), 0);
  EXPECT_EQ(velqor_decrypt_aes_init("S1", key, 16, key, 16, false, nullptr), 0);
  EXPECT_EQ(velqor_decrypt_aes_update("S1", key, 16, output, &length, nullptr), 0);
  EXPECT_EQ(velqor_decrypt_aes_final("S1", output, &length, ENCRYPTION_AES_256_GCM, nullptr), 0);
  EXPECT_EQ(length, 1234);
  EXPECT_EQ(output[0], 0xEE);
}

// The macro turns each name into text, so an entry's text and its address always refer to the same
// function. The count and the comparison with expectedExportNames make this list and that set
// agree entry for entry.
TEST(InstanceRule, EveryExportIsDefinedWithTheHeadersSignature) {
  // Taking each address makes the link fail for a declared export that has no definition.
  const std::vector<std::pair<std::string, const void*>> exports = {
#define VELQOR_EXPORT_ENTRY(name) {#name, reinterpret_cast<const void*>(&name)}
      VELQOR_EXPORT_ENTRY(velqor_beginEnroll), VELQOR_EXPORT_ENTRY(velqor_changeSOPassword),
      VELQOR_EXPORT_ENTRY(velqor_changeUserPassword), VELQOR_EXPORT_ENTRY(velqor_clearExternalSmartcardHandle),
      VELQOR_EXPORT_ENTRY(velqor_continueEnroll), VELQOR_EXPORT_ENTRY(velqor_createInstance),
      VELQOR_EXPORT_ENTRY(velqor_deInitDevice), VELQOR_EXPORT_ENTRY(velqor_decrypt),
      VELQOR_EXPORT_ENTRY(velqor_decryptSymetric), VELQOR_EXPORT_ENTRY(velqor_decrypt_aes),
      VELQOR_EXPORT_ENTRY(velqor_decrypt_aes_init), VELQOR_EXPORT_ENTRY(velqor_decrypt_aes_update),
      VELQOR_EXPORT_ENTRY(velqor_decrypt_aes_final), VELQOR_EXPORT_ENTRY(velqor_deleteAesKey),
      VELQOR_EXPORT_ENTRY(velqor_deleteAllFinger), VELQOR_EXPORT_ENTRY(velqor_deleteCertificate),
      VELQOR_EXPORT_ENTRY(velqor_deleteFinger), VELQOR_EXPORT_ENTRY(velqor_deleteKeyPair),
      VELQOR_EXPORT_ENTRY(velqor_encrypt), VELQOR_EXPORT_ENTRY(velqor_encrypt_aes),
      VELQOR_EXPORT_ENTRY(velqor_encrypt_aes_init), VELQOR_EXPORT_ENTRY(velqor_encrypt_aes_update),
      VELQOR_EXPORT_ENTRY(velqor_encrypt_aes_final), VELQOR_EXPORT_ENTRY(velqor_finalHash),
      VELQOR_EXPORT_ENTRY(velqor_generateKeyPair), VELQOR_EXPORT_ENTRY(velqor_generateRamdomNumber),
      VELQOR_EXPORT_ENTRY(velqor_generateSymmetricKey), VELQOR_EXPORT_ENTRY(velqor_getAesKeyList),
      VELQOR_EXPORT_ENTRY(velqor_getCertificateDetails), VELQOR_EXPORT_ENTRY(velqor_getCertificateIssuer),
      VELQOR_EXPORT_ENTRY(velqor_getCertificateList), VELQOR_EXPORT_ENTRY(velqor_getCertificateSerialDER),
      VELQOR_EXPORT_ENTRY(velqor_getCertificateSubject), VELQOR_EXPORT_ENTRY(velqor_getConnectedDeviceList),
      VELQOR_EXPORT_ENTRY(velqor_getDeviceInitStatus),
      VELQOR_EXPORT_ENTRY(velqor_getFilesWithExtensionsAndConvertDER), VELQOR_EXPORT_ENTRY(velqor_getFingerList),
      VELQOR_EXPORT_ENTRY(velqor_getKeyPairList), VELQOR_EXPORT_ENTRY(velqor_getTokenInfo),
      VELQOR_EXPORT_ENTRY(velqor_hasUnserializedDevice), VELQOR_EXPORT_ENTRY(velqor_importAesKey),
      VELQOR_EXPORT_ENTRY(velqor_importCertificate), VELQOR_EXPORT_ENTRY(velqor_importPfx),
      VELQOR_EXPORT_ENTRY(velqor_init), VELQOR_EXPORT_ENTRY(velqor_initDevice),
      VELQOR_EXPORT_ENTRY(velqor_initFingerList), VELQOR_EXPORT_ENTRY(velqor_initHash),
      VELQOR_EXPORT_ENTRY(velqor_initializeToken), VELQOR_EXPORT_ENTRY(velqor_parsePfxFile),
      VELQOR_EXPORT_ENTRY(velqor_provisionDevice), VELQOR_EXPORT_ENTRY(velqor_provisionUnserializedDevice),
      VELQOR_EXPORT_ENTRY(velqor_releaseInstance), VELQOR_EXPORT_ENTRY(velqor_setExternalSmartcardHandle),
      VELQOR_EXPORT_ENTRY(velqor_setFingerInfo), VELQOR_EXPORT_ENTRY(velqor_setSingleSignOn),
      VELQOR_EXPORT_ENTRY(velqor_setTokenName), VELQOR_EXPORT_ENTRY(velqor_signHash),
      VELQOR_EXPORT_ENTRY(velqor_signHash_pkcs7), VELQOR_EXPORT_ENTRY(velqor_updateHash),
      VELQOR_EXPORT_ENTRY(velqor_updateKeyPairDetails), VELQOR_EXPORT_ENTRY(velqor_validatePassword),
      VELQOR_EXPORT_ENTRY(velqor_verifySignature), VELQOR_EXPORT_ENTRY(velqor_verifySignatureHash),
      VELQOR_EXPORT_ENTRY(velqor_zeroizeKey),
#undef VELQOR_EXPORT_ENTRY
  };
  // Collecting the names into a set means a repeated entry would make the set smaller than the
  // vector. That fails the comparison even though the count of 64 still holds.
  std::set<std::string> names;
  for (const auto& [name, address] : exports) {
    EXPECT_NE(address, nullptr) << name;
    names.insert(name);
  }
  EXPECT_EQ(exports.size(), 64u);
  EXPECT_EQ(names, expectedExportNames());
}
