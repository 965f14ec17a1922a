#pragma once
// Removing the PKCS #1 v1.5 type 2 padding (00 02, at least eight non-zero bytes, a 00 separator)
// from a deciphered RSA block. The block is secret until it is known to be well formed, so the
// check reads every byte and takes no branch on its content: a padding oracle must not learn from
// timing where the separator was or which test failed.
#include <cstddef>
#include <cstdint>

namespace pkcs1 {

// The offset of the message in a block of exactly `expectedLength` bytes; false (and 0) for a block
// of any other length or with any fault in its padding.
bool unpadType2(const uint8_t* block, size_t length, size_t expectedLength, size_t* messageOffset);

}  // namespace pkcs1
