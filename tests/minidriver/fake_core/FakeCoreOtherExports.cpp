// The rest of the core library's exports, so that the fake has the same export list as the real
// library: the minidriver never calls these, and each answers its failure value.
#include "tests/minidriver/fake_core/FakeCoreScript.h"

// Default visibility keeps each of these symbols in the shared object's dynamic export table, even
// when the build hides symbols by default. The functions are not extern "C", so each exported name
// is mangled from its parameter types. A signature that differs from the header's declaration
// would therefore export a different symbol from the one a caller binds to.
#define FAKE_EXPORT __attribute__((visibility("default")))

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// Leaves *instance as the caller set it. Nothing is created, so releaseInstance below has nothing
// to free either.
FAKE_EXPORT void velqor_createInstance(void** instance) {}
FAKE_EXPORT void velqor_releaseInstance(void* instance) {}
// Answers -1 as the status, the same failure value that most int exports in this file return.
FAKE_EXPORT int velqor_getDeviceInitStatus(void* instance) { return -1; }
// No unserialized device is ever reported.
FAKE_EXPORT bool velqor_hasUnserializedDevice(void* instance) { return false; }
FAKE_EXPORT void velqor_deInitDevice(const char* serial, void* instance) {}
// The list is thread_local and cleared on every call. The returned reference stays valid after
// return, each thread gets its own list, and a caller always sees it empty, even if it added to
// the list the previous call gave.
FAKE_EXPORT std::vector<VelqorSymmetricKey>& velqor_getAesKeyList(const char* serial, void* instance) {
  static thread_local std::vector<VelqorSymmetricKey> empty;
  empty.clear();
  return empty;
}
// Returns false without writing *attemptsLeft, so the caller's count keeps whatever it held
// before.
FAKE_EXPORT bool velqor_changeUserPassword(const char* serial, const char* oldPassword, const char* newPassword, int* attemptsLeft, bool unused1, bool unused2, void* instance) { return false; }
// The std::string parameters, passed by value, are part of the mangled name, so they must match
// the declaration exactly for the symbol to bind.
FAKE_EXPORT bool velqor_changeSOPassword(const char* serial, std::string oldSoPassword, std::string newSoPassword, void* instance) { return false; }
// Returns -1; the name is not kept anywhere.
FAKE_EXPORT int velqor_setTokenName(const char* serial, std::string name, void* instance) { return -1; }
FAKE_EXPORT int velqor_setSingleSignOn(const char* serial, int value, void* instance) { return -1; }
FAKE_EXPORT int velqor_initializeToken(const char* serial, std::string soPassword, void* instance) { return -1; }
FAKE_EXPORT int velqor_zeroizeKey(const char* serial, std::string soPassword, void* instance) { return -1; }
// Returns -1 and leaves *keyPair unwritten.
FAKE_EXPORT int velqor_generateKeyPair(const char* serial, const char* password, VelqorKeyPair* keyPair, void* instance) { return -1; }
FAKE_EXPORT int velqor_updateKeyPairDetails(const char* serial, const unsigned char* credentialId, const char* password, const char* label, const unsigned char* objectId, int objectIdLength, void* instance) { return -1; }
FAKE_EXPORT int velqor_deleteKeyPair(const char* serial, const unsigned char* credentialId, const char* password, bool ownCredential, void* instance) { return -1; }
// The certificate record passed in is neither read nor changed.
FAKE_EXPORT int velqor_importCertificate(const char* serial, const char* password, VelqorCertificate* certificate, void* instance) { return -1; }
FAKE_EXPORT int velqor_deleteCertificate(const char* serial, const unsigned char* certificateId, const char* password, void* instance) { return -1; }
FAKE_EXPORT int velqor_importPfx(const char* serial, const char* password, ImportPFXDetails* details, void* instance) { return -1; }
// Like the other functions here that have output parameters, this one writes neither the signature
// buffer nor *signatureLength, so after -1 both hold what the caller put there.
FAKE_EXPORT int velqor_signHash_pkcs7(const char* serial, const unsigned char* credentialId, const char* password, const unsigned char* hash, int hashLength, unsigned char* signature, int* signatureLength, bool ownCredential, void* instance) { return -1; }
// Returns -1 and leaves output unfilled, whichever generator the flag asks for.
FAKE_EXPORT int velqor_generateRamdomNumber(const char* serial, int length, unsigned char* output, bool hostGenerator, void* instance) { return -1; }
FAKE_EXPORT int velqor_generateSymmetricKey(const char* serial, const char* password, VelqorSymmetricKey* key, int keyLength, void* instance) { return -1; }
FAKE_EXPORT int velqor_importAesKey(const char* serial, const char* password, VelqorSymmetricKey* key, void* instance) { return -1; }
FAKE_EXPORT int velqor_deleteAesKey(const char* serial, const unsigned char* keyId, const char* password, bool unused, void* instance) { return -1; }
// Neither *output nor *outputLength is set, so the caller's pointer stays as it was and nothing is
// allocated that the caller would have to free.
FAKE_EXPORT int velqor_encrypt_aes(const char* serial, EncryptionType type, const unsigned char* key, int keyLength, const unsigned char* data, int dataLength, unsigned char** output, int* outputLength, bool unused, const unsigned char* iv, int ivLength, const unsigned char* aad, int aadLength, void* instance) { return -1; }
FAKE_EXPORT int velqor_decrypt_aes(const char* serial, const unsigned char* key, int keyLength, const unsigned char* data, int dataLength, unsigned char** output, int* outputLength, bool unused, const unsigned char* iv, int ivLength, void* instance) { return -1; }
// The streamed init, update and final calls keep no state between them. Each answers -1 on its
// own, so a call to init never lets a later update succeed.
FAKE_EXPORT int velqor_encrypt_aes_init(const char* serial, EncryptionType type, const unsigned char* key, int keyLength, const unsigned char* iv, int ivLength, const unsigned char* aad, int aadLength, bool unused, void* instance) { return -1; }
FAKE_EXPORT int velqor_encrypt_aes_update(const char* serial, EncryptionType type, const unsigned char* input, int inputLength, unsigned char* output, int* outputLength, void* instance) { return -1; }
FAKE_EXPORT int velqor_encrypt_aes_final(const char* serial, unsigned char* output, int* outputLength, EncryptionType type, void* instance) { return -1; }
FAKE_EXPORT int velqor_decrypt_aes_init(const char* serial, const unsigned char* key, int keyLength, const unsigned char* iv, int ivLength, bool unused, void* instance) { return -1; }
FAKE_EXPORT int velqor_decrypt_aes_update(const char* serial, const unsigned char* input, int inputLength, unsigned char* output, int* outputLength, void* instance) { return -1; }
FAKE_EXPORT int velqor_decrypt_aes_final(const char* serial, unsigned char* output, int* outputLength, EncryptionType type, void* instance) { return -1; }
// Takes no serial and returns -1, whatever type, padding or key it gets.
FAKE_EXPORT int velqor_encrypt(EncryptionType type, PaddingMode padding, const unsigned char* data, int dataLength, unsigned char* output, int* outputLength, const unsigned char* publicKey, int publicKeyLength, void* instance) { return -1; }
FAKE_EXPORT int velqor_verifySignature(const char* serial, const unsigned char* data, int dataLength, const unsigned char* publicKey, int publicKeyLength, const unsigned char* signature, int signatureLength, void* instance) { return -1; }
// The algorithm value is never inspected.
FAKE_EXPORT int velqor_verifySignatureHash(uint32_t algorithm, const char* serial, const unsigned char* hash, int hashLength, const unsigned char* publicKey, int publicKeyLength, const unsigned char* signature, int signatureLength, void* instance) { return -1; }
FAKE_EXPORT int velqor_decryptSymetric(const char* serial, const unsigned char* cipher, int cipherLength, unsigned char* output, int* outputLength, const unsigned char* iv, int ivLength, const unsigned char* key, int keyLength, void* instance) { return -1; }
// *hash is never set, and updateHash and finalHash answer -1 whatever handle they are given.
FAKE_EXPORT int velqor_initHash(const char* serial, int mechanism, void** hash, void* instance) { return -1; }
FAKE_EXPORT int velqor_updateHash(void* hash, const unsigned char* data, int dataLength, void* instance) { return -1; }
FAKE_EXPORT int velqor_finalHash(void* hash, unsigned char* digest, int* digestLength, void* instance) { return -1; }
// The certificate helpers answer with an empty byte vector rather than an error code.
FAKE_EXPORT std::vector<unsigned char> velqor_getCertificateSubject(const unsigned char* der, int length, void* instance) { return {}; }
FAKE_EXPORT std::vector<unsigned char> velqor_getCertificateIssuer(const unsigned char* der, int length, void* instance) { return {}; }
FAKE_EXPORT std::vector<unsigned char> velqor_getCertificateSerialDER(const unsigned char* der, int length, void* instance) { return {}; }
// Scans no folder and returns an empty list.
FAKE_EXPORT std::vector<VelqorFileDer> velqor_getFilesWithExtensionsAndConvertDER( const std::string& folder, const std::vector<std::string>& extensions, void* instance) { return {}; }
// Returns a value-initialized KeyDetails; the file at path is never opened.
FAKE_EXPORT KeyDetails velqor_parsePfxFile(const std::string& path, const std::string& password, void* instance) { return {}; }
FAKE_EXPORT int velqor_initFingerList(const char* serial, void* instance) { return -1; }
// An empty finger list, while initFingerList above answers -1.
FAKE_EXPORT std::vector<VelqorFingerPrint> velqor_getFingerList(const char* serial, void* instance) { return {}; }
// *fingerId, *fingerIdLength and *remainingSamples are left unwritten, so nothing is allocated for
// the caller.
FAKE_EXPORT int velqor_beginEnroll(const char* serial, std::string password, const char* fingerName, unsigned char** fingerId, int* fingerIdLength, int* remainingSamples, void* instance) { return -1; }
FAKE_EXPORT int velqor_continueEnroll(const char* serial, int* remainingSamples, const char* fingerName, const unsigned char* fingerId, int fingerIdLength, void* instance) { return -1; }
FAKE_EXPORT int velqor_deleteFinger(const char* serial, std::string password, const unsigned char* fingerId, int fingerIdLength, void* instance) { return -1; }
FAKE_EXPORT int velqor_deleteAllFinger(const char* serial, std::string password, void* instance) { return -1; }
FAKE_EXPORT int velqor_setFingerInfo(const char* serial, const unsigned char* fingerId, int fingerIdLength, const char* name, void* instance) { return -1; }
// Returns a value-initialized P71ProvisionResult and never calls the progress callback.
FAKE_EXPORT P71ProvisionResult velqor_provisionDevice(const char* serial, const P71ProvisionConfig& config, ProvisionProgress progress, void* instance) { return {}; }
// The same for a device without a serial; the config is only taken by reference and never read.
FAKE_EXPORT P71ProvisionResult velqor_provisionUnserializedDevice(const P71ProvisionConfig& config, ProvisionProgress progress, void* instance) { return {}; }
#pragma GCC diagnostic pop
