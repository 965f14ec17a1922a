#pragma once
// Byte-level encoding of claims in one claim area, in a given byte order (1 little-endian, any
// other value big-endian). Every read is bounded by the area's used bytes, so an area filled from
// a token's answer can be walked safely whatever its counts and lengths say.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "transport/ClaimBuffer.h"

namespace claim_codec {

uint16_t readU16(const uint8_t* bytes, uint8_t byteOrder);
uint32_t readU32(const uint8_t* bytes, uint8_t byteOrder);
void writeU16(uint8_t* bytes, uint16_t value, uint8_t byteOrder);
void writeU32(uint8_t* bytes, uint32_t value, uint8_t byteOrder);

// Wire size of a claim whose head starts at `offset`; nothing when it runs past `end`.
std::optional<size_t> claimSize(const uint8_t* bytes, size_t offset, size_t end, uint8_t byteOrder);
// Decodes the claim at `offset` (which must have been sized by claimSize).
ClaimElement decode(const uint8_t* bytes, size_t offset, uint8_t byteOrder);

// 0; -1 when fewer than 7 bytes are free; -2 when a variable value does not fit after its head.
// On failure the area is unchanged.
int append(ClaimBuffer& area, const ClaimElement& element, uint8_t byteOrder);
// The first of the area's `count` claims with the tag; stops at the first claim that runs past
// the used bytes.
std::optional<ClaimElement> find(const ClaimBuffer& area, uint16_t tag, uint8_t byteOrder);
// True when all `count` claims (and the claims of nested lists) lie within the used bytes.
bool wellFormed(const ClaimBuffer& area, uint8_t byteOrder);

}  // namespace claim_codec
