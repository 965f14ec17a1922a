#include <climits>
#include <string>

#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/HostHash.h"
#include "platform/core_call.h"

using platform::inCore;

namespace p11 {

namespace {
constexpr size_t kLargestPiece = INT_MAX;
constexpr int kDigestRoom = 64;
}  // namespace

int startHash(const std::string& deviceId, int hashCode, void*& state, void* instance) {
  if (state) return 0;
  return inCore(velqor_initHash, deviceId.c_str(), hashCode, &state, instance);
}

int updateHash(void* state, const unsigned char* data, size_t length, void* instance) {
  while (length > 0) {
    const size_t piece = std::min(length, kLargestPiece);
    const int result = inCore(velqor_updateHash, state, data, static_cast<int>(piece), instance);
    if (result != 0) return result;
    data += piece;
    length -= piece;
  }
  return 0;
}

int finishHash(void*& state, Bytes& digest, void* instance) {
  digest.assign(kDigestRoom, 0);
  int length = kDigestRoom;
  const int result = inCore(velqor_finalHash, state, digest.data(), &length, instance);
  state = nullptr;
  digest.resize(result == 0 && length > 0 && length <= kDigestRoom ? static_cast<size_t>(length) : 0);
  return result != 0 ? result : (digest.empty() ? -1 : 0);
}

int hashData(const std::string& deviceId, int hashCode, const unsigned char* data, size_t length, Bytes& digest,
             void* instance) {
  void* state = nullptr;
  int result = startHash(deviceId, hashCode, state, instance);
  if (result != 0) return result;
  result = updateHash(state, data, length, instance);
  if (result != 0) {
    Bytes ignored;
    finishHash(state, ignored, instance);
    return result;
  }
  return finishHash(state, digest, instance);
}

}  // namespace p11
