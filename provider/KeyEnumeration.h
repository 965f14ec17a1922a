#pragma once
// What EnumKeys hands back through its state pointer: the position and the key list as it was at
// the first call (keys made later do not appear in that enumeration).
#include <cstdint>
#include <vector>

#include "transport/TokenObjectRecords.h"

namespace provider {

struct KeyEnumeration {
  uint64_t index = 0;
  std::vector<VelqorKeyPair> keys;
};

}  // namespace provider
