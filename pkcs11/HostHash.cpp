/*
 * Drives the core library's hash states: a state is started once, fed in slices no longer than
 * INT_MAX because the core takes int lengths, then finished into either a Bytes or a session's
 * PendingBytes. finalHashOf is the only caller of the core's final step. It clears the caller's
 * state pointer whatever the outcome, and it turns an empty or out-of-range answer into length 0
 * and result -1. hashData chains start, update and finish, and still ends the state when an update
 * fails.
 */
#include <climits>
#include <string>

#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/HostHash.h"

namespace p11 {

namespace {
constexpr size_t kLargestPiece = INT_MAX;
constexpr int kDigestRoom = 64;
}  // namespace

int startHash(const std::string& deviceId, int hashCode, void*& state, void* instance) {
  // An existing state is kept and reported as success, so a second start on the same state does
  // not replace the running hash.
  if (state) return 0;
  return velqor_initHash(deviceId.c_str(), hashCode, &state, instance);
}

int updateHash(void* state, const unsigned char* data, size_t length, void* instance) {
  while (length > 0) {
    // Example: 5,000,000,000 bytes go in as 2,147,483,647, then 2,147,483,647, then 705,032,706.
    const size_t piece = std::min(length, kLargestPiece);
    const int result = velqor_updateHash(state, data, static_cast<int>(piece), instance);
    // A failing slice stops the loop; the state is left for the caller to finish.
    if (result != 0) return result;
    data += piece;
    length -= piece;
  }
  return 0;
}

namespace {
// The core's digest in `digest` and its length, 0 when the core failed or answered no digest.
int finalHashOf(void*& state, unsigned char (&digest)[kDigestRoom], size_t& length, void* instance) {
  // In: the room in the buffer; out: the digest length the core wrote.
  int answered = kDigestRoom;
  const int result = velqor_finalHash(state, digest, &answered, instance);
  state = nullptr;
  length = result == 0 && answered > 0 && answered <= kDigestRoom ? static_cast<size_t>(answered) : 0;
  // A core success with an unusable length becomes -1, so a 0 result always comes with a non-empty
  // digest.
  return result != 0 ? result : (length == 0 ? -1 : 0);
}
}  // namespace

int finishHash(void*& state, Bytes& digest, void* instance) {
  unsigned char made[kDigestRoom];
  size_t length = 0;
  const int result = finalHashOf(state, made, length, instance);
  // On failure length is 0, so `digest` is emptied rather than keeping an older value.
  digest.assign(made, made + length);
  return result;
}

int finishHashInto(void*& state, PendingBytes& output, void* instance) {
  unsigned char made[kDigestRoom];
  size_t length = 0;
  const int result = finalHashOf(state, made, length, instance);
  // Appends only on success; on failure `output` is left as it was.
  if (result == 0) output.append(made, length);
  return result;
}

int hashData(const std::string& deviceId, int hashCode, const unsigned char* data, size_t length, Bytes& digest,
             void* instance) {
  void* state = nullptr;
  int result = startHash(deviceId, hashCode, state, instance);
  if (result != 0) return result;
  result = updateHash(state, data, length, instance);
  if (result != 0) {
    Bytes ignored;
    // The state must still be ended so the core releases it; this finish's result is dropped so
    // that the update's code is returned.
    finishHash(state, ignored, instance);
    return result;
  }
  return finishHash(state, digest, instance);
}

}  // namespace p11
