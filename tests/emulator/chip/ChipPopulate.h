// The populated state: an RSA-2048 key (reference 25) and a P-256 key (26), both for signing and
// deciphering, listed in the key index E001 with their public-key files, and a certificate for
// each in the certificate index E000, issued by a throwaway test authority.
#pragma once

#include "tests/emulator/chip/ChipFileSystem.h"
#include "tests/emulator/chip/ChipKeys.h"
#include "tests/emulator/chip/VirtualChip.h"

namespace velqor::chip {

std::vector<ChipCredential> populate(const ChipConfig& config, ChipFileSystem& files, ChipKeys& keys);

}  // namespace velqor::chip
