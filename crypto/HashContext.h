#pragma once
// The incremental hashing state that CryptoHash hands out as an opaque handle. It owns the
// platform hasher from initHash until the finalHash that receives it, which frees it or keeps it
// for a later initHash of the same algorithm (crypto/CryptoHash.cpp).
#include <cstdint>
#include <memory>

#include "platform/cng/Hash.h"

struct HashContext {
  int32_t algorithm = 0;
  std::unique_ptr<platform::cng::Hasher> hasher;
  uint32_t digestLength = 0;
};
