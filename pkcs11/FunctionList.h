#pragma once
#include "pkcs11/Pkcs11Api.h"

namespace p11 {
// The one statically allocated function list: version 2.20 and the 68 entry points in order.
CK_FUNCTION_LIST& moduleFunctionList();
}  // namespace p11
