#pragma once
// The exported interface of the core library VelqorDSCLibrary: the records that cross it and the
// 64 velqor_* entry points through which the PKCS #11 module, the minidriver, the key storage
// provider and the token-manager program reach a token.
//
// The functions have C++ linkage because they pass standard-library types; every deliverable is
// built with the same compiler and standard library and shares the process heap, so strings,
// vectors and function objects made on one side may be destroyed on the other.
//
// The instance rule: the trailing `void* instance` names a handler made by velqor_createInstance;
// a null pointer means the process-wide default handler, built when the library is loaded and
// destroyed when it is unloaded. velqor_init, velqor_setExternalSmartcardHandle and
// velqor_clearExternalSmartcardHandle act on the default handler only.
//
// Buffers handed out through an `unsigned char**` belong to the caller: velqor_encrypt_aes and
// velqor_decrypt_aes allocate them with malloc (release with free), velqor_decrypt and
// velqor_beginEnroll with new[] (release with delete[]).
//
// No exception leaves these functions but one: a failure inside is logged and answered
// with the function's failure result (-1, false, or an empty value). velqor_parsePfxFile is the
// exception: a PFX it cannot read (wrong password, damaged file) is reported by throwing the PFX
// reader's std::runtime_error, whose text says why; its caller must catch it. Any other failure
// inside it gives an empty KeyDetails, like the others.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/CertificateDetails.h"
#include "crypto/KeyDetails.h"
#include "transport/TokenObjectRecords.h"

#define VELQOR_API __attribute__((visibility("default")))

// A token's identity and state as velqor_getTokenInfo reports it. An empty serialNumber means the
// token could not be described.
struct TokenInfo {
  std::string serialNumber;
  std::string spareText1;
  std::string label;
  std::string manufacturer;
  std::string model;
  std::string firmwareVersion;  // dotted, such as "1.4.6"
  std::string identityKeyId;    // upper-case hex of the token's own key id (never listed)
  uint32_t infoValue215 = 0;
  uint32_t infoValue60 = 0;
  uint32_t userPasswordRetries = 0;  // 0 locked; 1 and 2 few left
  uint32_t singleSignOnEnabled = 0;
  uint32_t singleSignOnActive = 0;
  uint32_t modelFlag = 0;
  uint32_t fingerprintCapacity = 0;
  uint32_t fingerprintSlotsFree = 0;
  uint32_t infoValue204 = 0;
  uint32_t certificateCount = 0;
  std::string spareText2;
  std::string spareText3;
  uint32_t cardInfoValue = 0;  // card path only
};

// VelqorSymmetricKey is also the byte-for-byte storage format of AES keys in a token's data block;
// every offset below is part of that format.
static_assert(sizeof(VelqorSymmetricKey) == 432, "AES key slot is 432 bytes");
static_assert(offsetof(VelqorSymmetricKey, tag) == 0, "AES key slot layout");
static_assert(offsetof(VelqorSymmetricKey, keyId) == 4, "AES key slot layout");
static_assert(offsetof(VelqorSymmetricKey, credentialId) == 8, "AES key slot layout");
static_assert(offsetof(VelqorSymmetricKey, key) == 24, "AES key slot layout");
static_assert(offsetof(VelqorSymmetricKey, keyLength) == 152, "AES key slot layout");
static_assert(offsetof(VelqorSymmetricKey, objectId) == 156, "AES key slot layout");
static_assert(offsetof(VelqorSymmetricKey, objectIdLength) == 284, "AES key slot layout");
static_assert(offsetof(VelqorSymmetricKey, alias) == 288, "AES key slot layout");
static_assert(offsetof(VelqorSymmetricKey, keyUsage) == 420, "AES key slot layout");
static_assert(offsetof(VelqorSymmetricKey, algorithm) == 424, "AES key slot layout");
static_assert(offsetof(VelqorSymmetricKey, ownCredential) == 428, "AES key slot layout");
static_assert(sizeof(bool) == 1, "ownCredential is one byte in the stored records");

// One enrolled finger of a token.
struct VelqorFingerPrint {
  std::vector<unsigned char> fingerId;  // the token's 16-byte identifier
  std::string friendlyName;
};

// An RSA private key (big-endian unsigned integers) and optional certificate for velqor_importPfx.
struct ImportPFXDetails {
  std::vector<unsigned char> modulus;  // 128, 256, 384 or 512 bytes
  std::vector<unsigned char> publicExponent;
  std::vector<unsigned char> privateExponent;
  std::vector<unsigned char> prime1;
  std::vector<unsigned char> prime2;
  std::vector<unsigned char> exponent1;
  std::vector<unsigned char> exponent2;
  std::vector<unsigned char> coefficient;
  uint32_t keyUsage = 0;  // 1 signing, 2 decryption, 3 both
  std::string label;
  std::vector<unsigned char> credentialId;  // out: the id the token gave the key
  std::vector<unsigned char> objectId;      // made by the import when empty
  std::vector<unsigned char> certificate;   // DER; empty means key only
};

// Parameters of provisioning a blank chip. The key material is filled by the caller at run time;
// the library keeps no copy of it.
struct P71ProvisionConfig {
  uint8_t keyMaterial[192] = {};
  char tokenName[65] = {};
  char model[17] = {};
  char version[17] = {};
  uint8_t flag = 0;
};

struct P71ProvisionResult {
  bool success = false;
  std::string chipSerialNumber;
  std::string serialNumber;
  std::string errorMessage;
  uint32_t commandsExecuted = 0;
  uint32_t commandsFailed = 0;
};

// Called as (message, kind), kind one of "header", "info", "apdu", "success", "error". May be empty.
using ProvisionProgress = std::function<void(const std::string& message, const std::string& kind)>;

enum EncryptionType : int32_t {
  ENCRYPTION_AES_128_CBC = 1,
  ENCRYPTION_AES_256_CBC = 2,
  ENCRYPTION_AES_128_GCM = 3,
  ENCRYPTION_AES_256_GCM = 4,
  ENCRYPTION_AES_128_ECB = 5,
  ENCRYPTION_AES_256_ECB = 6,
  ENCRYPTION_RSA_1024 = 7,
  ENCRYPTION_RSA_2048 = 8,
  ENCRYPTION_RSA_3072 = 9,
  ENCRYPTION_RSA_4096 = 10,
};

// Any value not listed means no padding.
enum PaddingMode : int32_t {
  PADDING_NONE = 0,
  PADDING_PKCS1 = 1,
  PADDING_OAEP_SHA1 = 4,
};

using VelqorFileDer = std::pair<std::string, std::vector<unsigned char>>;

// ---- Instances and initialisation ----
VELQOR_API void velqor_createInstance(void** instance);
VELQOR_API void velqor_releaseInstance(void* instance);
VELQOR_API int velqor_init(int mode, void* cardHandle, int initType);
VELQOR_API void velqor_setExternalSmartcardHandle(void* cardHandle);
VELQOR_API void velqor_clearExternalSmartcardHandle();
VELQOR_API int velqor_getDeviceInitStatus(void* instance);

// ---- Tokens and their object lists ----
VELQOR_API std::vector<std::string> velqor_getConnectedDeviceList(bool unused, void* instance);
VELQOR_API bool velqor_hasUnserializedDevice(void* instance);
VELQOR_API TokenInfo velqor_getTokenInfo(const char* serial, void* instance);
VELQOR_API int velqor_initDevice(const char* serial, bool withCertificates, void* instance);
VELQOR_API void velqor_deInitDevice(const char* serial, void* instance);
VELQOR_API std::vector<VelqorKeyPair>& velqor_getKeyPairList(const char* serial, void* instance);
VELQOR_API std::vector<VelqorCertificate>& velqor_getCertificateList(const char* serial, void* instance);
VELQOR_API std::vector<VelqorSymmetricKey>& velqor_getAesKeyList(const char* serial, void* instance);

// ---- Passwords and token administration ----
VELQOR_API int velqor_validatePassword(const char* serial, const char* password, int role, int* attemptsLeft,
                                       void* instance);
VELQOR_API bool velqor_changeUserPassword(const char* serial, const char* oldPassword, const char* newPassword,
                                          int* attemptsLeft, bool unused1, bool unused2, void* instance);
VELQOR_API bool velqor_changeSOPassword(const char* serial, std::string oldSoPassword, std::string newSoPassword,
                                        void* instance);
VELQOR_API int velqor_setTokenName(const char* serial, std::string name, void* instance);
VELQOR_API int velqor_setSingleSignOn(const char* serial, int value, void* instance);
VELQOR_API int velqor_initializeToken(const char* serial, std::string soPassword, void* instance);
VELQOR_API int velqor_zeroizeKey(const char* serial, std::string soPassword, void* instance);

// ---- Key pairs and certificates on the token ----
VELQOR_API int velqor_generateKeyPair(const char* serial, const char* password, VelqorKeyPair* keyPair,
                                      void* instance);
VELQOR_API int velqor_updateKeyPairDetails(const char* serial, const unsigned char* credentialId,
                                           const char* password, const char* label, const unsigned char* objectId,
                                           int objectIdLength, void* instance);
VELQOR_API int velqor_deleteKeyPair(const char* serial, const unsigned char* credentialId, const char* password,
                                    bool ownCredential, void* instance);
VELQOR_API int velqor_importCertificate(const char* serial, const char* password, VelqorCertificate* certificate,
                                        void* instance);
VELQOR_API int velqor_deleteCertificate(const char* serial, const unsigned char* certificateId,
                                        const char* password, void* instance);
VELQOR_API int velqor_importPfx(const char* serial, const char* password, ImportPFXDetails* details,
                                void* instance);

// ---- Signing and decryption on the token ----
VELQOR_API int velqor_signHash(const char* serial, const unsigned char* credentialId, const char* password,
                               const unsigned char* hash, int hashLength, unsigned char* signature,
                               int* signatureLength, bool ownCredential, void* instance);
VELQOR_API int velqor_signHash_pkcs7(const char* serial, const unsigned char* credentialId, const char* password,
                                     const unsigned char* hash, int hashLength, unsigned char* signature,
                                     int* signatureLength, bool ownCredential, void* instance);
VELQOR_API int velqor_decrypt(const char* serial, const unsigned char* credentialId, const char* password,
                              const unsigned char* cipher, int cipherLength, unsigned char** plain, int* plainLength,
                              bool ownCredential, void* instance);
VELQOR_API int velqor_generateRamdomNumber(const char* serial, int length, unsigned char* output,
                                           bool hostGenerator, void* instance);

// ---- AES keys ----
VELQOR_API int velqor_generateSymmetricKey(const char* serial, const char* password, VelqorSymmetricKey* key,
                                           int keyLength, void* instance);
VELQOR_API int velqor_importAesKey(const char* serial, const char* password, VelqorSymmetricKey* key,
                                   void* instance);
VELQOR_API int velqor_deleteAesKey(const char* serial, const unsigned char* keyId, const char* password,
                                   bool unused, void* instance);
VELQOR_API int velqor_encrypt_aes(const char* serial, EncryptionType type, const unsigned char* key, int keyLength,
                                  const unsigned char* data, int dataLength, unsigned char** output,
                                  int* outputLength, bool unused, const unsigned char* iv, int ivLength,
                                  const unsigned char* aad, int aadLength, void* instance);
VELQOR_API int velqor_decrypt_aes(const char* serial, const unsigned char* key, int keyLength,
                                  const unsigned char* data, int dataLength, unsigned char** output,
                                  int* outputLength, bool unused, const unsigned char* iv, int ivLength,
                                  void* instance);
// Streaming AES is not offered: these six answer 0 and touch nothing.
VELQOR_API int velqor_encrypt_aes_init(const char* serial, EncryptionType type, const unsigned char* key,
                                       int keyLength, const unsigned char* iv, int ivLength,
                                       const unsigned char* aad, int aadLength, bool unused, void* instance);
VELQOR_API int velqor_encrypt_aes_update(const char* serial, EncryptionType type, const unsigned char* input,
                                         int inputLength, unsigned char* output, int* outputLength, void* instance);
VELQOR_API int velqor_encrypt_aes_final(const char* serial, unsigned char* output, int* outputLength,
                                        EncryptionType type, void* instance);
VELQOR_API int velqor_decrypt_aes_init(const char* serial, const unsigned char* key, int keyLength,
                                       const unsigned char* iv, int ivLength, bool unused, void* instance);
VELQOR_API int velqor_decrypt_aes_update(const char* serial, const unsigned char* input, int inputLength,
                                         unsigned char* output, int* outputLength, void* instance);
VELQOR_API int velqor_decrypt_aes_final(const char* serial, unsigned char* output, int* outputLength,
                                        EncryptionType type, void* instance);

// ---- Host-side services ----
VELQOR_API int velqor_encrypt(EncryptionType type, PaddingMode padding, const unsigned char* data, int dataLength,
                              unsigned char* output, int* outputLength, const unsigned char* publicKey,
                              int publicKeyLength, void* instance);
VELQOR_API int velqor_verifySignature(const char* serial, const unsigned char* data, int dataLength,
                                      const unsigned char* publicKey, int publicKeyLength,
                                      const unsigned char* signature, int signatureLength, void* instance);
VELQOR_API int velqor_verifySignatureHash(uint32_t algorithm, const char* serial, const unsigned char* hash,
                                          int hashLength, const unsigned char* publicKey, int publicKeyLength,
                                          const unsigned char* signature, int signatureLength, void* instance);
VELQOR_API int velqor_decryptSymetric(const char* serial, const unsigned char* cipher, int cipherLength,
                                      unsigned char* output, int* outputLength, const unsigned char* iv,
                                      int ivLength, const unsigned char* key, int keyLength, void* instance);
VELQOR_API int velqor_initHash(const char* serial, int mechanism, void** hash, void* instance);
VELQOR_API int velqor_updateHash(void* hash, const unsigned char* data, int dataLength, void* instance);
VELQOR_API int velqor_finalHash(void* hash, unsigned char* digest, int* digestLength, void* instance);
VELQOR_API int velqor_getCertificateDetails(const unsigned char* der, int length, CertificateDetails& details,
                                            void* instance);
VELQOR_API std::vector<unsigned char> velqor_getCertificateSubject(const unsigned char* der, int length,
                                                                   void* instance);
VELQOR_API std::vector<unsigned char> velqor_getCertificateIssuer(const unsigned char* der, int length,
                                                                  void* instance);
VELQOR_API std::vector<unsigned char> velqor_getCertificateSerialDER(const unsigned char* der, int length,
                                                                     void* instance);
VELQOR_API std::vector<VelqorFileDer> velqor_getFilesWithExtensionsAndConvertDER(
    const std::string& folder, const std::vector<std::string>& extensions, void* instance);
// Throws std::runtime_error when the PFX cannot be read (see the note at the top of this file).
VELQOR_API KeyDetails velqor_parsePfxFile(const std::string& path, const std::string& password, void* instance);

// ---- Fingerprints ----
VELQOR_API int velqor_initFingerList(const char* serial, void* instance);
VELQOR_API std::vector<VelqorFingerPrint> velqor_getFingerList(const char* serial, void* instance);
VELQOR_API int velqor_beginEnroll(const char* serial, std::string password, const char* fingerName,
                                  unsigned char** fingerId, int* fingerIdLength, int* remainingSamples,
                                  void* instance);
VELQOR_API int velqor_continueEnroll(const char* serial, int* remainingSamples, const char* fingerName,
                                     const unsigned char* fingerId, int fingerIdLength, void* instance);
VELQOR_API int velqor_deleteFinger(const char* serial, std::string password, const unsigned char* fingerId,
                                   int fingerIdLength, void* instance);
VELQOR_API int velqor_deleteAllFinger(const char* serial, std::string password, void* instance);
VELQOR_API int velqor_setFingerInfo(const char* serial, const unsigned char* fingerId, int fingerIdLength,
                                    const char* name, void* instance);

// ---- Provisioning (always on the card path) ----
VELQOR_API P71ProvisionResult velqor_provisionDevice(const char* serial, const P71ProvisionConfig& config,
                                                     ProvisionProgress progress, void* instance);
VELQOR_API P71ProvisionResult velqor_provisionUnserializedDevice(const P71ProvisionConfig& config,
                                                                 ProvisionProgress progress, void* instance);
