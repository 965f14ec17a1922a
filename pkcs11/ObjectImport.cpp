// C_CreateObject: a certificate (with the issuing CA certificates the installation holds) or an RSA
// private key put on the session's token with the PIN of its login.
#include <algorithm>
#include <cstring>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/CaChain.h"
#include "pkcs11/CoreResults.h"
#include "pkcs11/EntryGuard.h"
#include "pkcs11/ImportTemplate.h"
#include "pkcs11/TokenObjects.h"
#include "platform/core_call.h"

using namespace p11;
using platform::inCore;

namespace {

// Passed as keyUsage for every RSA private key this import puts on the token.
constexpr uint32_t kDecryptionUsage = 2;

VelqorCertificate leafRecord(const ImportRequest& request) {
  VelqorCertificate record;
  // The label is cut at kImportLabelLimit bytes; objectId and value are copied whole, and value
  // has already been held to kCertificateValueLimit by importCertificate.
  std::copy_n(request.label.begin(), std::min(request.label.size(), kImportLabelLimit), record.label);
  std::copy(request.objectId.begin(), request.objectId.end(), record.objectId);
  record.objectIdLength = static_cast<uint32_t>(request.objectId.size());
  std::copy(request.value.begin(), request.value.end(), record.certificate);
  record.certificateLength = static_cast<uint32_t>(request.value.size());
  return record;
}

// The handle of the certificate the import gave that id; the output stays as it is when the
// refreshed list does not show it.
void handOutCertificate(const Session& session, const VelqorCertificate& imported, CK_OBJECT_HANDLE_PTR handle,
                        void* instance) {
  // Re-reads the token's certificate list and compares certificate ids; the id compared comes from
  // the record that was handed to the import call by pointer.
  for (const VelqorCertificate& certificate : certificatesOf(session.deviceId, instance)) {
    if (std::memcmp(certificate.certificateId, imported.certificateId, sizeof certificate.certificateId) == 0) {
      *handle = handleOf(session.deviceId, certificate);
      return;
    }
  }
}

// Root first, leaf last; those imported before a failure stay on the token.
CK_RV importInOrder(const Session& session, std::vector<VelqorCertificate>& records, void* instance) {
  // The PIN is fetched once for the whole chain and wiped when the function returns, on success
  // and on failure alike.
  std::string pin = pinOf(session.deviceId);
  secure::WipeOnExit wipePin{&pin};
  for (VelqorCertificate& record : records) {
    const int result = inCore(velqor_importCertificate, session.deviceId.c_str(), pin.c_str(), &record, instance);
    if (result != 0) {
      logError("Leaf import failed: " + std::to_string(result));
      // Stops at the first failing record; the certificates already imported are not removed, and
      // the later ones are not tried.
      return tokenWriteFailure(result);
    }
    logDebug("Certificate imported successfully");
  }
  return CKR_OK;
}

CK_RV importCertificate(const Session& session, const ImportRequest& request, CK_OBJECT_HANDLE_PTR handle,
                        void* instance) {
  if (request.value.empty()) {
    logError("Certificate data not available in create object");
    return CKR_FUNCTION_FAILED;
  }
  // Checked before parsing; this bounds the bytes that leafRecord copies into the record.
  if (request.value.size() > kCertificateValueLimit) {
    logError("Certificate data longer than the token's record : " + std::to_string(request.value.size()));
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CertificateDetails details;
  if (inCore(velqor_getCertificateDetails, request.value.data(), static_cast<int>(request.value.size()), details,
             instance) != 0) {
    logError("certificate parsing failed");
    return CKR_DATA_INVALID;
  }
  // issuingChain gives the CA certificates root first; an empty result means no chain was built,
  // and the leaf is then imported alone.
  std::vector<VelqorCertificate> records = issuingChain(details, caFolder(), instance);
  if (records.empty()) logDebug("Chain import skipped or failed \u2014 Performing normal leaf import");
  // The leaf goes last so that its issuers reach the token before it and records.back() is the
  // leaf that handOutCertificate looks for.
  records.push_back(leafRecord(request));
  const CK_RV imported = importInOrder(session, records, instance);
  // On success the output is written only if the re-read list shows the certificate; otherwise
  // *handle keeps what the caller put there.
  if (imported == CKR_OK) handOutCertificate(session, records.back(), handle, instance);
  return imported;
}

CK_RV importPrivateKey(const Session& session, const ImportRequest& request, CK_OBJECT_HANDLE_PTR handle,
                       void* instance) {
  // EC keys are refused; every other key type goes on as RSA.
  if (request.keyType == CKK_EC) {
    logError("ECC keypair not supported for import");
    return CKR_FUNCTION_FAILED;
  }
  // Of the key's parts only the modulus, private exponent and first prime are read into the core's
  // details, and all three must be present.
  if (request.modulus.empty() || request.privateExponent.empty() || request.prime1.empty()) {
    logError("Invalid input parameters for import RSA key");
    return CKR_FUNCTION_FAILED;
  }
  ImportPFXDetails details;
  // The wipe guard is set up before the secrets are copied in, so they are wiped on every return
  // path below.
  secure::WipeOnExit wipeSecrets{&details.privateExponent, &details.prime1};
  details.modulus = request.modulus;
  details.privateExponent.assign(request.privateExponent.begin(), request.privateExponent.end());
  details.prime1.assign(request.prime1.begin(), request.prime1.end());
  details.keyUsage = kDecryptionUsage;
  details.label = request.label;
  details.objectId = request.objectId;
  std::string pin = pinOf(session.deviceId);
  secure::WipeOnExit wipePin{&pin};
  const int result = inCore(velqor_importPfx, session.deviceId.c_str(), pin.c_str(), &details, instance);
  if (result != 0) {
    logError("Import private key into device failed : " + std::to_string(result));
    return tokenWriteFailure(result);
  }
  // The import fills details.credentialId, and the new pair is found in the re-read list by that
  // id; the size check keeps memcmp within details.credentialId.
  for (const VelqorKeyPair& keyPair : keyPairsOf(session.deviceId, instance)) {
    if (details.credentialId.size() == sizeof keyPair.credentialId &&
        std::memcmp(keyPair.credentialId, details.credentialId.data(), sizeof keyPair.credentialId) == 0) {
      *handle = handleOf(session.deviceId, ObjectKind::PrivateKey, keyPair);
      break;
    }
  }
  // The answer is CKR_OK even when no pair matched, in which case *handle is left unchanged.
  return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  return sessionEntry("C_CreateObject", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    // All three are required, and phObject must be writable because both import paths write the
    // new handle there.
    if (pTemplate == nullptr || ulCount == 0 || phObject == nullptr) return CKR_ARGUMENTS_BAD;
    ImportRequest request;
    const CK_RV read = readImportTemplate(pTemplate, ulCount, request);
    if (read != CKR_OK) return read;
    // The class decides the path; core.handle() is the core instance that every core call below is
    // given.
    if (request.objectClass == CKO_CERTIFICATE) return importCertificate(session, request, phObject, core.handle());
    if (request.objectClass == CKO_PRIVATE_KEY) return importPrivateKey(session, request, phObject, core.handle());
    logError("Provided object class not supported : " + std::to_string(request.objectClass));
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

}  // extern "C"
