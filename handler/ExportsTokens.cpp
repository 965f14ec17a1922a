// Exports: token lists and information, object caches, key pairs and certificates, passwords,
// token administration and provisioning.
#include <vector>

#include "handler/DefaultHandler.h"
#include "handler/ExportGuard.h"
#include "handler/VelqorDSCLibrary.h"

using export_guard::guardedCall;

namespace {

// What a reference-returning list export answers when its handler call failed: an empty list of
// the calling thread's own, so nobody else's list is exposed.
template <typename Record>
std::vector<Record>& emptyListOfThisThread() noexcept {
  // Being thread_local, there is one vector per thread and per Record type. A reference given to
  // one thread is never changed by another thread's failure.
  thread_local std::vector<Record> empty;
  // The reference handed out is non-const, so a caller may have added to it. Clearing it on each
  // use keeps the answer empty.
  empty.clear();
  return empty;
}

// Answer of both provisioning exports when the handler call failed: a default result with only the
// message set.
P71ProvisionResult failedProvisioning() noexcept {
  P71ProvisionResult result;
  result.errorMessage = "Internal error";  // short enough not to allocate
  return result;
}

}  // namespace

// The bool argument is ignored. A failed call answers with an empty list of serials.
std::vector<std::string> velqor_getConnectedDeviceList(bool /*unused*/, void* instance) {
  return guardedCall(
      "velqor_getConnectedDeviceList", [&] { return resolveHandler(instance).getConnectedDeviceList(); },
      [] { return std::vector<std::string>{}; });
}

// False both when the handler says so and when the call failed; callers cannot tell these apart.
bool velqor_hasUnserializedDevice(void* instance) {
  return guardedCall(
      "velqor_hasUnserializedDevice", [&] { return resolveHandler(instance).hasUnserializedDevice(); },
      [] { return false; });
}

// A failed call answers with a value-initialised TokenInfo.
TokenInfo velqor_getTokenInfo(const char* serial, void* instance) {
  return guardedCall(
      "velqor_getTokenInfo", [&] { return resolveHandler(instance).getTokenInfo(serial); },
      [] { return TokenInfo{}; });
}

// Fills the handler's key-pair cache for this serial, and its certificate cache only when
// withCertificates is set. The handler itself gives -1 for a missing interface or a null serial,
// so -1 does not always mean the guarded call failed.
int velqor_initDevice(const char* serial, bool withCertificates, void* instance) {
  return guardedCall(
      "velqor_initDevice", [&] { return resolveHandler(instance).initDevice(serial, withCertificates); },
      [] { return -1; });
}

// Drops this serial's cached key pairs and certificates. The handler ignores a null serial.
void velqor_deInitDevice(const char* serial, void* instance) {
  guardedCall(
      "velqor_deInitDevice", [&] { resolveHandler(instance).deInitDevice(serial); }, [] {});
}

// The reference points into this thread's snapshot of the cache, which is refreshed on every call.
// It holds only until this thread asks for a list of the same kind again, so callers must copy it
// at once.
std::vector<VelqorKeyPair>& velqor_getKeyPairList(const char* serial, void* instance) {
  return guardedCall(
      "velqor_getKeyPairList",
      [&]() -> std::vector<VelqorKeyPair>& { return resolveHandler(instance).getKeyPairList(serial); },
      []() -> std::vector<VelqorKeyPair>& { return emptyListOfThisThread<VelqorKeyPair>(); });
}

// Certificates split over two token objects come already joined by initDevice's read, with the
// second part dropped from the list.
std::vector<VelqorCertificate>& velqor_getCertificateList(const char* serial, void* instance) {
  return guardedCall(
      "velqor_getCertificateList",
      [&]() -> std::vector<VelqorCertificate>& { return resolveHandler(instance).getCertificateList(serial); },
      []() -> std::vector<VelqorCertificate>& { return emptyListOfThisThread<VelqorCertificate>(); });
}

// Only keys this handler generated are cached here. Snapshot copies of these records are wiped
// before their memory is freed.
std::vector<VelqorSymmetricKey>& velqor_getAesKeyList(const char* serial, void* instance) {
  return guardedCall(
      "velqor_getAesKeyList",
      [&]() -> std::vector<VelqorSymmetricKey>& { return resolveHandler(instance).getAesKeyList(serial); },
      []() -> std::vector<VelqorSymmetricKey>& { return emptyListOfThisThread<VelqorSymmetricKey>(); });
}

// ---- Passwords and token administration ----

int velqor_validatePassword(const char* serial, const char* password, int role, int* attemptsLeft, void* instance) {
  // attemptsLeft goes to the handler as given. The -1 fallback writes nothing to it.
  return guardedCall(
      "velqor_validatePassword",
      [&] { return resolveHandler(instance).validatePassword(serial, password, role, attemptsLeft); },
      [] { return -1; });
}

bool velqor_changeUserPassword(const char* serial, const char* oldPassword, const char* newPassword,
                               int* attemptsLeft, bool unused1, bool unused2, void* instance) {
  return guardedCall(
      "velqor_changeUserPassword",
      [&] {
        // The two flags are passed on unchanged; a failed call answers false.
        return resolveHandler(instance).changeUserPassword(serial, oldPassword, newPassword, attemptsLeft, unused1,
                                                           unused2);
      },
      [] { return false; });
}

bool velqor_changeSOPassword(const char* serial, std::string oldSoPassword, std::string newSoPassword,
                             void* instance) {
  return guardedCall(
      "velqor_changeSOPassword",
      [&] {
        return resolveHandler(instance).changeSOPassword(serial, std::move(oldSoPassword), std::move(newSoPassword));
      },
      [] { return false; });
}

int velqor_setTokenName(const char* serial, std::string name, void* instance) {
  return guardedCall(
      "velqor_setTokenName", [&] { return resolveHandler(instance).setTokenName(serial, std::move(name)); },
      [] { return -1; });
}

int velqor_setSingleSignOn(const char* serial, int value, void* instance) {
  return guardedCall(
      "velqor_setSingleSignOn", [&] { return resolveHandler(instance).setSingleSignOn(serial, value); },
      [] { return -1; });
}

// Like the other administration exports, a failed call answers -1. A handler can return -1 too.
int velqor_initializeToken(const char* serial, std::string soPassword, void* instance) {
  return guardedCall(
      "velqor_initializeToken",
      [&] { return resolveHandler(instance).initializeToken(serial, std::move(soPassword)); }, [] { return -1; });
}

int velqor_zeroizeKey(const char* serial, std::string soPassword, void* instance) {
  return guardedCall(
      "velqor_zeroizeKey", [&] { return resolveHandler(instance).zeroizeKey(serial, std::move(soPassword)); },
      [] { return -1; });
}

// ---- Key pairs and certificates on the token ----

int velqor_generateKeyPair(const char* serial, const char* password, VelqorKeyPair* keyPair, void* instance) {
  // keyPair is handed to the handler as it is; the handler fills or reads the record.
  return guardedCall(
      "velqor_generateKeyPair", [&] { return resolveHandler(instance).generateKeyPair(serial, password, keyPair); },
      [] { return -1; });
}

int velqor_updateKeyPairDetails(const char* serial, const unsigned char* credentialId, const char* password,
                                const char* label, const unsigned char* objectId, int objectIdLength,
                                void* instance) {
  return guardedCall(
      "velqor_updateKeyPairDetails",
      [&] {
        return resolveHandler(instance).updateKeyPairDetails(serial, credentialId, password, label, objectId,
                                                             objectIdLength);
      },
      [] { return -1; });
}

int velqor_deleteKeyPair(const char* serial, const unsigned char* credentialId, const char* password,
                         bool ownCredential, void* instance) {
  // ownCredential is passed on unchanged; own-family records in the key-pair list carry true in
  // this field.
  return guardedCall(
      "velqor_deleteKeyPair",
      [&] { return resolveHandler(instance).deleteKeyPair(serial, credentialId, password, ownCredential); },
      [] { return -1; });
}

int velqor_importCertificate(const char* serial, const char* password, VelqorCertificate* certificate,
                             void* instance) {
  return guardedCall(
      "velqor_importCertificate",
      [&] { return resolveHandler(instance).importCertificate(serial, password, certificate); }, [] { return -1; });
}

int velqor_deleteCertificate(const char* serial, const unsigned char* certificateId, const char* password,
                             void* instance) {
  return guardedCall(
      "velqor_deleteCertificate",
      [&] { return resolveHandler(instance).deleteCertificate(serial, certificateId, password); },
      [] { return -1; });
}

int velqor_importPfx(const char* serial, const char* password, ImportPFXDetails* details, void* instance) {
  return guardedCall(
      "velqor_importPfx", [&] { return resolveHandler(instance).importPfx(serial, password, details); },
      [] { return -1; });
}

// ---- Provisioning ----

P71ProvisionResult velqor_provisionDevice(const char* serial, const P71ProvisionConfig& config,
                                          ProvisionProgress progress, void* instance) {
  // progress is moved into the handler call. A failed call answers with failedProvisioning()'s
  // result.
  return guardedCall(
      "velqor_provisionDevice",
      [&] { return resolveHandler(instance).provisionDevice(serial, config, std::move(progress)); },
      [] { return failedProvisioning(); });
}

P71ProvisionResult velqor_provisionUnserializedDevice(const P71ProvisionConfig& config, ProvisionProgress progress,
                                                      void* instance) {
  // No serial is passed here. Only the config and progress reach the handler.
  return guardedCall(
      "velqor_provisionUnserializedDevice",
      [&] { return resolveHandler(instance).provisionUnserializedDevice(config, std::move(progress)); },
      [] { return failedProvisioning(); });
}
