#pragma once
// Three functions exported beside the Cryptoki ones, only under their C++ (decorated) names, so
// that a lookup by the plain name does not find them. They are not in the function list.
#include "pkcs11/Pkcs11Api.h"

namespace velqor_pkcs11_extras {
CK_ULONG C_EjectToken(CK_ULONG slot);
CK_ULONG C_GetUnmanagedStructSizeList(CK_ULONG* sizes, CK_ULONG* count);
CK_ULONG C_InteractiveLogin(CK_ULONG session);
}  // namespace velqor_pkcs11_extras
