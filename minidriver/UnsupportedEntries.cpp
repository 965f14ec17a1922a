// The entry points the token does not offer: nothing can be written, created or derived. Each
// logs its entry and answers SCARD_E_UNSUPPORTED_FEATURE without looking at its arguments.
#include "minidriver/Exports.h"

using namespace minidriver;

namespace {

// The lambda captures nothing and returns SCARD_E_UNSUPPORTED_FEATURE, so every entry built on
// this helper passes guarded the same work. The only thing that differs between entries is the
// name string, and nothing reads the arguments, even when pCardData is null.
DWORD unsupported(const char* name) {
  return guarded(name, [] { return SCARD_E_UNSUPPORTED_FEATURE; });
}

}  // namespace

#define VELQOR_UNSUPPORTED(name, parameters) \
  DWORD WINAPI name parameters { return unsupported(#name); }

// The parameter lists are the published prototypes; names are kept only for readability.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
VELQOR_UNSUPPORTED(CardAuthenticateChallenge, (PCARD_DATA pCardData, PBYTE pbResponseData, DWORD cbResponseData,
                                               PDWORD pcAttemptsRemaining))
VELQOR_UNSUPPORTED(CardChangeAuthenticator,
                   (PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbCurrentAuthenticator,
                    DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator, DWORD cbNewAuthenticator,
                    DWORD cRetryCount, DWORD dwFlags, PDWORD pcAttemptsRemaining))
VELQOR_UNSUPPORTED(CardChangeAuthenticatorEx,
                   (PCARD_DATA pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId, PBYTE pbAuthenticatingPinData,
                    DWORD cbAuthenticatingPinData, PIN_ID dwTargetPinId, PBYTE pbTargetData, DWORD cbTargetData,
                    DWORD cRetryCount, PDWORD pcAttemptsRemaining))
VELQOR_UNSUPPORTED(CardConstructDHAgreement, (PCARD_DATA pCardData, PCARD_DH_AGREEMENT_INFO pAgreementInfo))
VELQOR_UNSUPPORTED(CardCreateContainer, (PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                                         DWORD dwKeySize, PBYTE pbKeyData))
VELQOR_UNSUPPORTED(CardCreateContainerEx, (PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                           DWORD dwKeySpec, DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId))
VELQOR_UNSUPPORTED(CardCreateDirectory, (PCARD_DATA pCardData, LPSTR pszDirectoryName,
                                         CARD_DIRECTORY_ACCESS_CONDITION AccessCondition))
VELQOR_UNSUPPORTED(CardCreateFile, (PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                    DWORD cbInitialCreationSize, CARD_FILE_ACCESS_CONDITION AccessCondition))
VELQOR_UNSUPPORTED(CardDeleteContainer, (PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwReserved))
VELQOR_UNSUPPORTED(CardDeleteDirectory, (PCARD_DATA pCardData, LPSTR pszDirectoryName))
VELQOR_UNSUPPORTED(CardDeleteFile, (PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags))
VELQOR_UNSUPPORTED(CardDeriveKey, (PCARD_DATA pCardData, PCARD_DERIVE_KEY pAgreementInfo))
VELQOR_UNSUPPORTED(CardDestroyDHAgreement, (PCARD_DATA pCardData, BYTE bSecretAgreementIndex, DWORD dwFlags))
VELQOR_UNSUPPORTED(CardDestroyKey, (PCARD_DATA pCardData, CARD_KEY_HANDLE hKey))
VELQOR_UNSUPPORTED(CardGetAlgorithmProperty, (PCARD_DATA pCardData, LPCWSTR pwszAlgId, LPCWSTR pwszProperty,
                                              PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags))
VELQOR_UNSUPPORTED(CardGetChallenge, (PCARD_DATA pCardData, PBYTE* ppbChallengeData, PDWORD pcbChallengeData))
VELQOR_UNSUPPORTED(CardGetChallengeEx, (PCARD_DATA pCardData, PIN_ID PinId, PBYTE* ppbChallengeData,
                                        PDWORD pcbChallengeData, DWORD dwFlags))
VELQOR_UNSUPPORTED(CardGetKeyProperty, (PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty,
                                        PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags))
VELQOR_UNSUPPORTED(CardGetSharedKeyHandle, (PCARD_DATA pCardData, PBYTE pbInput, DWORD cbInput, PBYTE* ppbOutput,
                                            PDWORD pcbOutput, CARD_KEY_HANDLE* phKey))
VELQOR_UNSUPPORTED(CardImportSessionKey, (PCARD_DATA pCardData, BYTE bContainerIndex, LPVOID pPaddingInfo,
                                          LPCWSTR pwszBlobType, LPCWSTR pwszAlgId, CARD_KEY_HANDLE* phKey,
                                          PBYTE pbInput, DWORD cbInput, DWORD dwFlags))
VELQOR_UNSUPPORTED(CardProcessEncryptedData, (PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                                              PCARD_ENCRYPTED_DATA pEncryptedData, DWORD cEncryptedData,
                                              PBYTE pbOutput, DWORD cbOutput, PDWORD pdwOutputLen, DWORD dwFlags))
VELQOR_UNSUPPORTED(CardSetKeyProperty, (PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty,
                                        PBYTE pbInput, DWORD cbInput, DWORD dwFlags))
VELQOR_UNSUPPORTED(CardUnblockPin, (PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData,
                                    DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData,
                                    DWORD cRetryCount, DWORD dwFlags))
VELQOR_UNSUPPORTED(CardWriteFile, (PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags,
                                   PBYTE pbData, DWORD cbData))
VELQOR_UNSUPPORTED(MDEncryptData, (PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                                   PBYTE pbInput, DWORD cbInput, DWORD dwFlags, PCARD_ENCRYPTED_DATA* ppEncryptedData,
                                   PDWORD pcEncryptedData))
VELQOR_UNSUPPORTED(MDImportSessionKey, (PCARD_DATA pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId, PBYTE pbInput,
                                        DWORD cbInput, CARD_KEY_HANDLE* phKey))
#pragma GCC diagnostic pop
