/*
 * Builds the key storage function table handed to the router.
 */
#include "provider/KspEntries.h"

namespace provider {

NCRYPT_KEY_STORAGE_FUNCTION_TABLE* keyStorageFunctionTable() {
  // Built once as a function-local static, so the returned pointer stays valid. The members fill
  // by position, so each entry must keep its slot.
  static NCRYPT_KEY_STORAGE_FUNCTION_TABLE table{
      {1, 0},
      KSPOpenProvider,
      KSPOpenKey,
      KSPCreatePersistedKey,
      KSPGetProviderProperty,
      KSPGetKeyProperty,
      KSPSetProviderProperty,
      KSPSetKeyProperty,
      KSPFinalizeKey,
      KSPDeleteKey,
      KSPFreeProvider,
      KSPFreeKey,
      KSPFreeBuffer,
      KSPEncrypt,
      KSPDecrypt,
      KSPIsAlgSupported,
      KSPEnumAlgorithms,
      KSPEnumKeys,
      KSPImportKey,
      KSPExportKey,
      KSPSignHash,
      KSPVerifySignature,
      KSPPromptUser,
      KSPNotifyChangeKey,
      KSPSecretAgreement,
      KSPDeriveKey,
      KSPFreeSecret,
  };
  return &table;
}

}  // namespace provider
