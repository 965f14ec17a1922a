#pragma once
// Hashing through the core library's hash states, in pieces the core's int lengths can carry. The
// core hashes on the host and reaches no token, so these calls are made from inside the module's
// fork gate (nothing there waits for another process) rather than letting it go and taking it
// again around each call.
#include <string>

#include "pkcs11/PendingBytes.h"
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

// Starts a state when the session has none yet; 0 or the core's failure code.
int startHash(const std::string& deviceId, int hashCode, void*& state, void* instance);
// Adds data of any length; 0 or the core's failure code.
int updateHash(void* state, const unsigned char* data, size_t length, void* instance);
// Ends the state whatever the outcome (the core releases it) and sets it to null.
int finishHash(void*& state, Bytes& digest, void* instance);
// The same, appending the digest to `output` (whose storage a session keeps from one digest to the
// next, so a digest allocates nothing there).
int finishHashInto(void*& state, PendingBytes& output, void* instance);
// The one-shot form; 0 or the core's failure code.
int hashData(const std::string& deviceId, int hashCode, const unsigned char* data, size_t length, Bytes& digest,
             void* instance);

}  // namespace p11
