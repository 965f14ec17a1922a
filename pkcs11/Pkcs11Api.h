#pragma once
// The Cryptoki types and constants as Linux applications use them: p11-kit's header, natural
// alignment, CK_ULONG as wide as unsigned long. No packing pragma on this platform.
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace p11 {

using Bytes = std::vector<unsigned char>;

// The first object handle; every later object gets the next number.
constexpr CK_OBJECT_HANDLE kFirstObjectHandle = 0x70000001;

constexpr CK_SLOT_ID kFirstSlotId = 0x50000001;
constexpr CK_SESSION_HANDLE kFirstSessionHandle = 0x60000001;

constexpr CK_ULONG kMinPinLength = 4;
constexpr CK_ULONG kMaxPinLength = 63;

// The texts the module shows for itself.
constexpr const char* kManufacturer = "Brelvane Scanworks";
constexpr const char* kLibraryDescription = "Velqor PKCS11 Library";

}  // namespace p11
