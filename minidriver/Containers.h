// A container as the provider sees it: one RSA key pair of the token, named by its credential id.
#pragma once

#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"

namespace minidriver {

struct ContainerRecord {
  std::u16string guid;                  // the credential id as 32 upper-case hexadecimal digits
  std::vector<VelqorKeyPair> keyPairs;  // the key pair itself, as one element
};
using ContainerList = std::vector<ContainerRecord>;

// RSA key pairs only (algorithm codes 1 to 4): other keys cannot be used through this interface.
bool isRsaKeyPair(const VelqorKeyPair& pair);
std::u16string containerName(const VelqorKeyPair& pair);
// One container per RSA key pair, in list order.
ContainerList buildContainers(const std::vector<VelqorKeyPair>& pairs);
// Modulus bytes by algorithm code; 0 for a code that is not RSA.
int modulusBytesOf(uint32_t algorithm);
// A signature key (usage 1 or 3) or, for usage 2, a key-exchange key.
bool isKeyExchangeKey(const VelqorKeyPair& pair);
bool isSignatureKey(const VelqorKeyPair& pair);
// The public key's length, never beyond the record's room.
size_t publicKeyLengthOf(const VelqorKeyPair& pair);

}  // namespace minidriver
