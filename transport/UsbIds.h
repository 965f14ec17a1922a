#pragma once
// USB identities of the tokens.
#include <cstdint>

namespace usb_ids {

// The maker's USB vendor id.
constexpr uint16_t kVendorId = 0xF055;

// Token families by product id.
constexpr uint32_t kHidFamilyFirst = 33;
constexpr uint32_t kHidFamilyLast = 48;
constexpr uint32_t kCardFamilyFirst = 49;
constexpr uint32_t kCardFamilyLast = 64;

constexpr bool isHidFamily(uint32_t productId) {
  return productId >= kHidFamilyFirst && productId <= kHidFamilyLast;
}
constexpr bool isCardFamily(uint32_t productId) {
  return productId >= kCardFamilyFirst && productId <= kCardFamilyLast;
}

}  // namespace usb_ids
