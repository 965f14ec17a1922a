#pragma once
// The two implementations behind gcmMultiply: the portable one (SP 800-38D Algorithm 1, branch
// free) and, on x86-64 processors with carry-less multiplication, one on PCLMULQDQ. Both give the
// same product; gcmMultiply picks the faster one at run time. Separate so tests can compare them.
namespace gcm_multiply {

void portable(const unsigned char* x, const unsigned char* y, unsigned char* result);

// True when accelerated() may be called on this processor.
bool acceleratedAvailable();
void accelerated(const unsigned char* x, const unsigned char* y, unsigned char* result);

}  // namespace gcm_multiply
