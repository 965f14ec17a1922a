#pragma once
// Random bytes from the system's preferred generator.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::cng {

// False for a null buffer or when the generator fails.
bool randomBytes(uint8_t* buffer, size_t length);
// Empty on failure.
std::vector<uint8_t> randomBytes(size_t length);

}  // namespace platform::cng
