#pragma once
// What C_GenerateKeyPair asks the token for, read from its mechanism and two templates: the
// algorithm (the mechanism decides between RSA and EC; size or curve from the public template),
// and the label, id and usage from the private template.
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

// Fills `keyPair` (zeroed by the caller) or answers why not: CKR_MECHANISM_INVALID for another
// mechanism, size or curve; CKR_TEMPLATE_INCONSISTENT for a key type the mechanism contradicts;
// CKR_ATTRIBUTE_VALUE_INVALID for a number that is no CK_ULONG.
CK_RV readKeyGeneration(CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                        const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, VelqorKeyPair& keyPair);

}  // namespace p11
