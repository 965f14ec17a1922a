#pragma once
// Object ids of the handler's own making, for key pairs, certificates and AES keys whose caller
// left the id empty: 32 bytes, 81 00 00 81 followed by 28 random bytes. Empty when the system
// random generator fails (callers then refuse the operation rather than send a predictable id).
#include <vector>

std::vector<unsigned char> makeHandlerObjectId();
