#pragma once
// SHA-1, SHA-2 and MD5 digests on the host, in one call or incrementally through a HashContext
// handle. Stateless: any instance serves, from any thread.
//
// Algorithm codes: 1 SHA-1, 3 SHA-256, 4 SHA-384, 5 SHA-512, 9 MD5 (every other code is refused).
// Result codes: 0 success, -2 algorithm not supported, 4 null context, 27 hashing failed (a
// digest buffer smaller than the digest counts as a failure of the platform call).
#include <cstdint>

struct HashContext;

class CryptoHash {
 public:
  CryptoHash();
  virtual ~CryptoHash();

  // One-shot digest of the input into `digest` (room `digestCapacity`; 64 bytes serve every
  // algorithm). `digestLength` is written only on success.
  int32_t generateHash(int32_t algorithm, const unsigned char* input, uint32_t inputLength, unsigned char* digest,
                       uint32_t digestCapacity, uint32_t* digestLength);

  // Opens a hashing state; on success the caller owns *context until it hands it to finalHash.
  // On failure nothing is stored.
  int32_t initHash(int32_t algorithm, HashContext** context);

  // Feeds bytes into the state, which stays valid whatever the result.
  int32_t updateHash(HashContext* context, const unsigned char* input, uint32_t inputLength);

  // Finishes into `digest` and ends the context in every case, success or failure: the caller
  // must not use it again (one that finished well may be handed out by a later initHash).
  int32_t finalHash(HashContext* context, unsigned char* digest, uint32_t digestCapacity, uint32_t* digestLength);
};
