// The DeviceInfo record (file E002) as provisioning writes it: 376 bytes, numbers little-endian.
#pragma once

#include "tests/emulator/chip/VirtualChip.h"

namespace velqor::chip {

// Byte 0 A7, name (1-64), model (66-81), firmware (83-98), user tries 8 (118), provisioned flag
// (120); in state Ready and later also the first password change (100-107, byte 116 = 1).
Bytes deviceInfoImage(const ChipConfig& config, ChipState state);

}  // namespace velqor::chip
