#include "provider/HandleRegistry.h"

namespace provider {

uintptr_t nextHandleValue() {
  // Steps of 16 from an odd-looking base: a handle never equals a small number or an address.
  static std::atomic<uintptr_t> next{0x5A000010};
  return next.fetch_add(16);
}

}  // namespace provider
