/*
 * Starts an RSA PKCS #1 v1.5 cipher operation for both C_EncryptInit and C_DecryptInit. It first
 * checks four things: the session is idle or only digesting, the mechanism is CKM_RSA_PKCS with no
 * parameters, the handle names a key pair, and that key pair is not EC. It then ends whatever was
 * running and records the key, the mechanism and the caller's operation code in the session.
 */
#include "pkcs11/CipherOperation.h"

#include <string>

#include "common/Logging.h"
#include "pkcs11/SessionOperation.h"
#include "pkcs11/TokenObjects.h"

namespace p11 {

CK_RV startCipher(Session& session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key, const CipherStart& start,
                  void* instance) {
  if (session.operation != Operation::None && session.operation != Operation::Digest) return CKR_OPERATION_ACTIVE;
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (mechanism->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  std::optional<VelqorKeyPair> keyPair = findKeyPair(session.deviceId, key, start.publicKeyAccepted, instance);
  if (!keyPair) {
    logError(start.invalidHandleText + std::to_string(key));
    return CKR_OBJECT_HANDLE_INVALID;
  }
  // An EC public key read as an RSA modulus would give nonsense, not an error.
  if (isEcAlgorithm(keyPair->algorithm)) return CKR_KEY_TYPE_INCONSISTENT;
  // This is read before endOperation runs, so the code chosen below depends on the state the call
  // began in.
  const bool digestRunning = session.operation == Operation::Digest;
  endOperation(instance, session);
  session.operationKey = *keyPair;
  session.mechanism = CKM_RSA_PKCS;
  session.operation = digestRunning ? start.afterDigest : start.operation;
  return CKR_OK;
}

}  // namespace p11
