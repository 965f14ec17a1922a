#pragma once
// Own ECDH on NIST P-256 for platforms whose key derivation refuses to hand out the raw secret.
// Inputs and outputs are big-endian byte strings, as the platform's key blobs carry them.

// privateScalar: 32 bytes; peerPoint: 64 bytes (X then Y, no 0x04 prefix); sharedX: 32 bytes.
// Returns false, leaving sharedX untouched, for a zero scalar, a peer point that is not on the
// curve (or has a coordinate not below p), or a product at the point at infinity. The time taken
// and the memory touched do not depend on the scalar.
bool ecdhRawP256(const unsigned char* privateScalar, const unsigned char* peerPoint,
                 unsigned char* sharedX);
