#pragma once
// The provisioning parameters of the test bed: the virtual chip's factory key set (the
// GlobalPlatform test keys 40..4F unless the chip is started with others), the test bed's own
// product key set, the PACE derivation data that the card path's "PaceKeyDerivationData" setting
// holds (so the key the script writes is the one the card path derives), and a brainpoolP256r1
// key pair for the chip's PACE mapping, its public point computed here.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"

namespace provisioning_test {

// The test bed's product key set (encryption, MAC, data encryption) after PUT KEY.
inline std::vector<uint8_t> testBedProductKey(int which) {
  std::vector<uint8_t> key(16);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x60 + 0x10 * which + i * 3);
  return key;
}

inline std::vector<uint8_t> factoryTestKey() {
  std::vector<uint8_t> key(16);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x40 + i);
  return key;
}

inline P71ProvisionConfig testBedProvisionConfig(const std::vector<uint8_t>& paceDerivationData,
                                                 const std::vector<uint8_t>& factoryMac = factoryTestKey(),
                                                 const std::vector<uint8_t>& factoryDek = factoryTestKey()) {
  P71ProvisionConfig config;
  uint8_t* k = config.keyMaterial;
  std::copy(factoryMac.begin(), factoryMac.end(), k);
  std::copy(factoryDek.begin(), factoryDek.end(), k + 16);
  for (int which = 0; which < 3; ++which) {
    std::vector<uint8_t> key = testBedProductKey(which);
    std::copy(key.begin(), key.end(), k + 32 + 16 * which);
  }
  std::copy(paceDerivationData.begin(), paceDerivationData.end(), k + 80);
  for (int i = 0; i < 32; ++i) k[96 + i] = static_cast<uint8_t>(0x11 + 5 * i);  // below the curve order
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_brainpoolP256r1);
  BIGNUM* scalar = BN_bin2bn(k + 96, 32, nullptr);
  EC_POINT* point = EC_POINT_new(group);
  unsigned char encoded[65] = {};
  if (group && scalar && point && EC_POINT_mul(group, point, scalar, nullptr, nullptr, nullptr) == 1) {
    EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded, nullptr);
  }
  std::copy(encoded + 1, encoded + 65, k + 128);
  EC_POINT_free(point);
  BN_free(scalar);
  EC_GROUP_free(group);
  std::snprintf(config.tokenName, sizeof config.tokenName, "%s", "VelqorKey");
  std::snprintf(config.model, sizeof config.model, "%s", "TR57KM-DSC");
  std::snprintf(config.version, sizeof config.version, "%s", "2.0.0");
  config.flag = 1;
  return config;
}

}  // namespace provisioning_test
