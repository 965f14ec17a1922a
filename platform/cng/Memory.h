#pragma once
// Handling of secret bytes: wiping that the optimiser keeps, comparison in constant time.
#include <cstddef>

namespace platform::cng {

void secureZero(void* buffer, size_t length);
// Compares without an early exit, so the time does not tell where two tags differ.
bool constantTimeEqual(const void* a, const void* b, size_t length);

}  // namespace platform::cng
