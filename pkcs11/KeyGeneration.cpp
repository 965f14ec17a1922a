// Key pairs generated on the token: RSA 1024 to 4096 bits, EC on P-256, P-384 and P-521.
#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/CoreResults.h"
#include "pkcs11/EntryGuard.h"
#include "pkcs11/KeyGenerationTemplate.h"
#include "pkcs11/TokenObjects.h"
#include "platform/core_call.h"

using namespace p11;
using platform::inCore;

extern "C" {

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                        CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                        CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return sessionEntry("C_GenerateKeyPair", hSession, [&](CoreInstance& core, Session& session) -> CK_RV {
    // A read-only session is answered with CKR_SESSION_HANDLE_INVALID.
    if (!session.readWrite) return CKR_SESSION_HANDLE_INVALID;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    // Neither key-pair mechanism takes parameters; the size or curve comes from the templates.
    if (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    // Both templates must be non-empty, and both output handle pointers must be present.
    if (pPublicKeyTemplate == nullptr || ulPublicKeyAttributeCount == 0 || pPrivateKeyTemplate == nullptr ||
        ulPrivateKeyAttributeCount == 0 || phPublicKey == nullptr || phPrivateKey == nullptr)
      return CKR_ARGUMENTS_BAD;
    VelqorKeyPair keyPair;
    const CK_RV read = readKeyGeneration(pMechanism->mechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                         pPrivateKeyTemplate, ulPrivateKeyAttributeCount, keyPair);
    if (read != CKR_OK) return read;
    // This is the token's cached PIN, which is empty when the token is not logged in; WipeOnExit
    // clears this copy on every return path.
    std::string pin = pinOf(session.deviceId);
    secure::WipeOnExit wipePin{&pin};
    // keyPair goes to the core by pointer, and the same struct then names both new objects through
    // handleOf.
    const int result = inCore(velqor_generateKeyPair, session.deviceId.c_str(), pin.c_str(), &keyPair, core.handle());
    if (result != 0) {
      logError("Generate key pair failed : " + std::to_string(result));
      // The core's code is mapped by tokenWriteFailure, and neither output handle is written on
      // failure.
      return tokenWriteFailure(result);
    }
    *phPublicKey = handleOf(session.deviceId, ObjectKind::PublicKey, keyPair);
    *phPrivateKey = handleOf(session.deviceId, ObjectKind::PrivateKey, keyPair);
    logDebug("C_GenerateKeyPair - exit");
    return CKR_OK;
  });
}

}  // extern "C"
