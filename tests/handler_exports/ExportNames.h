/*
 * Provides one shared, sorted set of the names of the library's exported functions for tests to
 * compare against. instance_rule_test takes the address of each export and requires its list of 64
 * names to equal this set exactly. The set is built on first use and returned by const reference,
 * so every caller reads the same object.
 */
#pragma once
// The names of the 64 functions the core library exports, nothing more.
#include <set>
#include <string>

// A function-local static is constructed once, on the first call, and C++ makes that
// initialisation thread-safe.
inline const std::set<std::string>& expectedExportNames() {
  // Names match as exact text, spelling included. std::set keeps them sorted, so the order written
  // here does not matter. A repeated name would leave fewer entries than the 64 the instance test
  // expects.
  static const std::set<std::string> names = {
      "velqor_beginEnroll", "velqor_changeSOPassword", "velqor_changeUserPassword",
      "velqor_clearExternalSmartcardHandle", "velqor_continueEnroll", "velqor_createInstance",
      "velqor_deInitDevice", "velqor_decrypt", "velqor_decryptSymetric", "velqor_decrypt_aes",
      "velqor_decrypt_aes_init", "velqor_decrypt_aes_update", "velqor_decrypt_aes_final", "velqor_deleteAesKey",
      "velqor_deleteAllFinger", "velqor_deleteCertificate", "velqor_deleteFinger", "velqor_deleteKeyPair",
      "velqor_encrypt", "velqor_encrypt_aes", "velqor_encrypt_aes_init", "velqor_encrypt_aes_update",
      "velqor_encrypt_aes_final", "velqor_finalHash", "velqor_generateKeyPair", "velqor_generateRamdomNumber",
      "velqor_generateSymmetricKey", "velqor_getAesKeyList", "velqor_getCertificateDetails",
      "velqor_getCertificateIssuer", "velqor_getCertificateList", "velqor_getCertificateSerialDER",
      "velqor_getCertificateSubject", "velqor_getConnectedDeviceList", "velqor_getDeviceInitStatus",
      "velqor_getFilesWithExtensionsAndConvertDER", "velqor_getFingerList", "velqor_getKeyPairList",
      "velqor_getTokenInfo", "velqor_hasUnserializedDevice", "velqor_importAesKey", "velqor_importCertificate",
      "velqor_importPfx", "velqor_init", "velqor_initDevice", "velqor_initFingerList", "velqor_initHash",
      "velqor_initializeToken", "velqor_parsePfxFile", "velqor_provisionDevice",
      "velqor_provisionUnserializedDevice", "velqor_releaseInstance", "velqor_setExternalSmartcardHandle",
      "velqor_setFingerInfo", "velqor_setSingleSignOn", "velqor_setTokenName", "velqor_signHash",
      "velqor_signHash_pkcs7", "velqor_updateHash", "velqor_updateKeyPairDetails", "velqor_validatePassword",
      "velqor_verifySignature", "velqor_verifySignatureHash", "velqor_zeroizeKey",
  };
  return names;
}
