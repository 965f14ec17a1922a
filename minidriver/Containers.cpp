/*
 * Turns the token's key pairs into the provider's containers and classifies pairs. buildContainers
 * keeps only RSA pairs (algorithm codes 1 to 4) and names each by the hex text of its credential
 * id; the other helpers read a pair's algorithm, usage and public key length.
 */
#include "minidriver/Containers.h"
#include "minidriver/DebugLog.h"

#include "common/Logging.h"
#include "common/Utils.h"

namespace minidriver {

bool isRsaKeyPair(const VelqorKeyPair& pair) { return pair.algorithm >= 1 && pair.algorithm <= 4; }

std::u16string containerName(const VelqorKeyPair& pair) {
  Utils utils;
  // Gives two hex digits per credential-id byte, and encodes the whole array whatever its content.
  std::string hex = utils.bytesToHex(pair.credentialId, sizeof pair.credentialId);
  return std::u16string(hex.begin(), hex.end());
}

ContainerList buildContainers(const std::vector<VelqorKeyPair>& pairs) {
  ContainerList containers;
  for (const VelqorKeyPair& pair : pairs) {
    if (!isRsaKeyPair(pair)) continue;
    ContainerRecord record;
    record.guid = containerName(pair);
    record.keyPairs.push_back(pair);
    debugLine("guidAscii (credential id ) :: " + std::string(record.guid.begin(), record.guid.end()));
    debugLine("key usage :: " + std::to_string(pair.keyUsage));
    containers.push_back(std::move(record));
  }
  return containers;
}

int modulusBytesOf(uint32_t algorithm) {
  switch (algorithm) {
    case 1: return 128;
    case 2: return 256;
    case 3: return 384;
    case 4: return 512;
    default: return 0;
  }
}

bool isKeyExchangeKey(const VelqorKeyPair& pair) { return pair.keyUsage == 2; }
bool isSignatureKey(const VelqorKeyPair& pair) { return pair.keyUsage == 1 || pair.keyUsage == 3; }

size_t publicKeyLengthOf(const VelqorKeyPair& pair) {
  // A recorded length larger than the publicKey array reads as 0, so a caller copying that many
  // bytes stays inside the record.
  return pair.publicKeyLength <= sizeof pair.publicKey ? pair.publicKeyLength : 0;
}

}  // namespace minidriver
