// Exports: signing and decryption on the token, AES keys and AES on the host, and the host-side
// services (RSA encryption, signature checks, 3DES, hashing, certificate fields, PFX files).
#include <stdexcept>
#include <vector>

#include "handler/DefaultHandler.h"
#include "handler/ExportGuard.h"
#include "handler/VelqorDSCLibrary.h"

using export_guard::guardedCall;

namespace {
// The failure result for every int export here. It is noexcept, as guardedCall requires, and it is
// what the caller gets both when the handler throws and when a null instance asks for a default
// handler that no longer exists.
int failed() noexcept { return -1; }
}  // namespace

// ---- Signing and decryption on the token ----

int velqor_signHash(const char* serial, const unsigned char* credentialId, const char* password,
                    const unsigned char* hash, int hashLength, unsigned char* signature, int* signatureLength,
                    bool ownCredential, void* instance) {
  // resolveHandler runs inside the lambda, not before guardedCall, so its "does not exist"
  // runtime_error is caught and turned into -1; when nothing throws, the handler's own return
  // passes back unchanged, negative codes included.
  return guardedCall(
      "velqor_signHash",
      [&] {
        return resolveHandler(instance).signHash(serial, credentialId, password, hash, hashLength, signature,
                                                 signatureLength, ownCredential);
      },
      failed);
}

// Same arguments as velqor_signHash, sent to the handler's signHash_pkcs7 instead.
int velqor_signHash_pkcs7(const char* serial, const unsigned char* credentialId, const char* password,
                          const unsigned char* hash, int hashLength, unsigned char* signature, int* signatureLength,
                          bool ownCredential, void* instance) {
  return guardedCall(
      "velqor_signHash_pkcs7",
      [&] {
        return resolveHandler(instance).signHash_pkcs7(serial, credentialId, password, hash, hashLength, signature,
                                                       signatureLength, ownCredential);
      },
      failed);
}

// plain is a pointer-to-pointer the handler fills; when -1 comes from the guard, whatever the
// handler wrote before it threw is left in place.
int velqor_decrypt(const char* serial, const unsigned char* credentialId, const char* password,
                   const unsigned char* cipher, int cipherLength, unsigned char** plain, int* plainLength,
                   bool ownCredential, void* instance) {
  return guardedCall(
      "velqor_decrypt",
      [&] {
        return resolveHandler(instance).decrypt(serial, credentialId, password, cipher, cipherLength, plain,
                                                plainLength, ownCredential);
      },
      failed);
}

// hostGenerator is forwarded as given; this export does not choose a generator itself.
int velqor_generateRamdomNumber(const char* serial, int length, unsigned char* output, bool hostGenerator,
                                void* instance) {
  return guardedCall(
      "velqor_generateRamdomNumber",
      [&] { return resolveHandler(instance).generateRamdomNumber(serial, length, output, hostGenerator); }, failed);
}

// ---- AES keys ----

int velqor_generateSymmetricKey(const char* serial, const char* password, VelqorSymmetricKey* key, int keyLength,
                                void* instance) {
  // keyLength goes to the handler unchecked; any range test is the handler's.
  return guardedCall(
      "velqor_generateSymmetricKey",
      [&] { return resolveHandler(instance).generateAesKey(serial, password, key, keyLength); }, failed);
}

int velqor_importAesKey(const char* serial, const char* password, VelqorSymmetricKey* key, void* instance) {
  return guardedCall(
      "velqor_importAesKey", [&] { return resolveHandler(instance).importAesKey(serial, password, key); }, failed);
}

// The bool parameter named unused is still forwarded to deleteAesKey.
int velqor_deleteAesKey(const char* serial, const unsigned char* keyId, const char* password, bool unused,
                        void* instance) {
  return guardedCall(
      "velqor_deleteAesKey", [&] { return resolveHandler(instance).deleteAesKey(serial, keyId, password, unused); },
      failed);
}

int velqor_encrypt_aes(const char* serial, EncryptionType type, const unsigned char* key, int keyLength,
                       const unsigned char* data, int dataLength, unsigned char** output, int* outputLength,
                       bool unused, const unsigned char* iv, int ivLength, const unsigned char* aad, int aadLength,
                       void* instance) {
  return guardedCall(
      "velqor_encrypt_aes",
      [&] {
        // The export takes type as its second parameter but hands it to encryptAes last, after aad
        // and aadLength; the decrypt export below takes no type at all.
        return resolveHandler(instance).encryptAes(serial, key, keyLength, data, dataLength, output, outputLength,
                                                   unused, iv, ivLength, aad, aadLength, type);
      },
      failed);
}

int velqor_decrypt_aes(const char* serial, const unsigned char* key, int keyLength, const unsigned char* data,
                       int dataLength, unsigned char** output, int* outputLength, bool unused,
                       const unsigned char* iv, int ivLength, void* instance) {
  return guardedCall(
      "velqor_decrypt_aes",
      [&] {
        return resolveHandler(instance).decryptAes(serial, key, keyLength, data, dataLength, output, outputLength,
                                                   unused, iv, ivLength);
      },
      failed);
}

// Streaming AES was never offered; the six entry points stay for callers linked against them. They
// pick their handler like every export (so a dead default handler still answers -1) and touch
// nothing else: their outputs are left as the caller set them.
namespace {
// resolveHandler is called only for the exception it may throw. With a non-null instance or a live
// default handler the result is 0; with a null instance after the default handler is gone it is
// -1, logged under exportName.
int streamingNotOffered(const char* exportName, void* instance) {
  return guardedCall(
      exportName,
      [&] {
        resolveHandler(instance);
        // 0 means the handler was found, not that any AES work was done.
        return 0;
      },
      failed);
}
}  // namespace

// Every parameter but instance is unnamed, so none is read; the same holds for the next four
// exports.
int velqor_encrypt_aes_init(const char*, EncryptionType, const unsigned char*, int, const unsigned char*, int,
                            const unsigned char*, int, bool, void* instance) {
  return streamingNotOffered("velqor_encrypt_aes_init", instance);
}

int velqor_encrypt_aes_update(const char*, EncryptionType, const unsigned char*, int, unsigned char*, int*,
                              void* instance) {
  return streamingNotOffered("velqor_encrypt_aes_update", instance);
}

int velqor_encrypt_aes_final(const char*, unsigned char*, int*, EncryptionType, void* instance) {
  return streamingNotOffered("velqor_encrypt_aes_final", instance);
}

int velqor_decrypt_aes_init(const char*, const unsigned char*, int, const unsigned char*, int, bool,
                            void* instance) {
  return streamingNotOffered("velqor_decrypt_aes_init", instance);
}

int velqor_decrypt_aes_update(const char*, const unsigned char*, int, unsigned char*, int*, void* instance) {
  return streamingNotOffered("velqor_decrypt_aes_update", instance);
}

// One body with velqor_encrypt_aes_final.
int velqor_decrypt_aes_final(const char* serial, unsigned char* output, int* outputLength, EncryptionType type,
                             void* instance) {
  // Because the call goes through velqor_encrypt_aes_final, an escaped exception is logged under
  // that name, not velqor_decrypt_aes_final.
  return velqor_encrypt_aes_final(serial, output, outputLength, type, instance);
}

// ---- Host-side services ----

int velqor_encrypt(EncryptionType type, PaddingMode padding, const unsigned char* data, int dataLength,
                   unsigned char* output, int* outputLength, const unsigned char* publicKey, int publicKeyLength,
                   void* instance) {
  // No serial is taken: the work is done on the host with the public key the caller passes.
  return guardedCall(
      "velqor_encrypt",
      [&] {
        return resolveHandler(instance).encrypt(type, padding, data, dataLength, output, outputLength, publicKey,
                                                publicKeyLength);
      },
      failed);
}

int velqor_verifySignature(const char* serial, const unsigned char* data, int dataLength,
                           const unsigned char* publicKey, int publicKeyLength, const unsigned char* signature,
                           int signatureLength, void* instance) {
  return guardedCall(
      "velqor_verifySignature",
      [&] {
        return resolveHandler(instance).verifySignature(serial, data, dataLength, publicKey, publicKeyLength,
                                                        signature, signatureLength);
      },
      failed);
}

// algorithm is a raw uint32_t passed straight through; this export does not check it.
int velqor_verifySignatureHash(uint32_t algorithm, const char* serial, const unsigned char* hash, int hashLength,
                               const unsigned char* publicKey, int publicKeyLength, const unsigned char* signature,
                               int signatureLength, void* instance) {
  return guardedCall(
      "velqor_verifySignatureHash",
      [&] {
        return resolveHandler(instance).verifySignatureHash(algorithm, serial, hash, hashLength, publicKey,
                                                            publicKeyLength, signature, signatureLength);
      },
      failed);
}

int velqor_decryptSymetric(const char* serial, const unsigned char* cipher, int cipherLength, unsigned char* output,
                           int* outputLength, const unsigned char* iv, int ivLength, const unsigned char* key,
                           int keyLength, void* instance) {
  return guardedCall(
      "velqor_decryptSymetric",
      [&] {
        return resolveHandler(instance).decryptSymetric(serial, cipher, cipherLength, output, outputLength, iv,
                                                        ivLength, key, keyLength);
      },
      failed);
}

// A host hash touches only the caller's state, a kept ended state and OpenSSL's digest code, none
// of which a forked child could meet held: the three calls run without this library's gate, so a
// module's digest takes no gate here. What takes locks is done inside it: the first fetch of each
// digest (platform/cng/Hash.cpp) and every line written (common/LogInsideGate.h).
int velqor_initHash(const char* serial, int mechanism, void** hash, void* instance) {
  // guardedLockFreeCall opens no gate, so resolveHandler and initHash run outside it; a throw from
  // either is still caught, and logEscaped enters the gate itself to write the line.
  return export_guard::guardedLockFreeCall(
      "velqor_initHash", [&] { return resolveHandler(instance).initHash(serial, mechanism, hash); }, failed);
}

// hash is passed through as the caller gave it; this export neither checks it nor frees it.
int velqor_updateHash(void* hash, const unsigned char* data, int dataLength, void* instance) {
  return export_guard::guardedLockFreeCall(
      "velqor_updateHash", [&] { return resolveHandler(instance).updateHash(hash, data, dataLength); }, failed);
}

// After -1 from the guard, digest and *digestLength hold whatever the handler left before
// throwing.
int velqor_finalHash(void* hash, unsigned char* digest, int* digestLength, void* instance) {
  return export_guard::guardedLockFreeCall(
      "velqor_finalHash", [&] { return resolveHandler(instance).finalHash(hash, digest, digestLength); }, failed);
}

// details is a reference the handler fills; on -1 nothing here says how much of it was written.
int velqor_getCertificateDetails(const unsigned char* der, int length, CertificateDetails& details,
                                 void* instance) {
  return guardedCall(
      "velqor_getCertificateDetails",
      [&] { return resolveHandler(instance).getCertificateDetails(der, length, details); }, failed);
}

// The failure result is an empty vector, the same as an empty answer from the handler, so the
// caller cannot tell the two apart.
std::vector<unsigned char> velqor_getCertificateSubject(const unsigned char* der, int length, void* instance) {
  return guardedCall(
      "velqor_getCertificateSubject", [&] { return resolveHandler(instance).getCertificateSubject(der, length); },
      [] { return std::vector<unsigned char>{}; });
}

std::vector<unsigned char> velqor_getCertificateIssuer(const unsigned char* der, int length, void* instance) {
  return guardedCall(
      "velqor_getCertificateIssuer", [&] { return resolveHandler(instance).getCertificateIssuer(der, length); },
      [] { return std::vector<unsigned char>{}; });
}

std::vector<unsigned char> velqor_getCertificateSerialDER(const unsigned char* der, int length, void* instance) {
  return guardedCall(
      "velqor_getCertificateSerialDER",
      [&] { return resolveHandler(instance).getCertificateSerialDER(der, length); },
      [] { return std::vector<unsigned char>{}; });
}

// Likewise empty on any escaped exception, which looks the same as a folder with no matching
// files.
std::vector<VelqorFileDer> velqor_getFilesWithExtensionsAndConvertDER(const std::string& folder,
                                                                      const std::vector<std::string>& extensions,
                                                                      void* instance) {
  return guardedCall(
      "velqor_getFilesWithExtensionsAndConvertDER",
      [&] { return resolveHandler(instance).getFilesWithExtensionsAndConvertDER(folder, extensions); },
      [] { return std::vector<VelqorFileDer>{}; });
}

// The one export whose failures travel as an exception: the PFX reader's std::runtime_error
// ("Failed to open PFX file", "Failed to read PFX file", "Failed to parse PFX file (wrong
// password)") reaches the caller, who shows its text. Anything else is caught as everywhere.
KeyDetails velqor_parsePfxFile(const std::string& path, const std::string& password, void* instance) {
  // guardedCall cannot be used because one exception type has to escape, so the gate is entered by
  // hand; it is left when the function returns or when the rethrow unwinds the stack.
  platform::fork_gate::Entry inside;
  try {
    return resolveHandler(instance).parsePfxFile(path, password);
  } catch (const std::runtime_error&) {
    // Catching std::runtime_error also lets its subclasses, and resolveHandler's "the default
    // handler does not exist", through to the caller unlogged.
    throw;
  } catch (const std::exception& error) {
    // Any other std::exception is logged and swallowed.
    export_guard::logEscaped("velqor_parsePfxFile", error.what());
  } catch (...) {
    export_guard::logEscaped("velqor_parsePfxFile", "unknown");
  }
  // Reached only after a logged exception: a default KeyDetails.
  return KeyDetails{};
}
