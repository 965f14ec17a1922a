/*
 * Asks the core for the token's AES key list and tries each candidate whose algorithm code is
 * kAes128 or kAes256 on the wrapped bytes with the given IV, stopping at the first that decrypts;
 * that key's 16-byte credential id becomes unwrappingId. All candidate key bytes are wiped before
 * returning, and unwrapped is wiped when no key succeeded.
 */
#include "provider/AesUnwrap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/SecureBuffer.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/core_call.h"

using platform::inCore;

namespace provider {

bool unwrapWithTokenAesKeys(const std::string& serial, void* instance, const uint8_t* wrapped, int wrappedSize,
                            const uint8_t* iv, int ivSize, Bytes& unwrapped, uint8_t unwrappingId[16]) {
  constexpr uint32_t kAes128 = 8;
  constexpr uint32_t kAes256 = 10;
  std::vector<VelqorSymmetricKey> candidates = inCore(velqor_getAesKeyList, serial.c_str(), instance);
  bool found = false;
  for (const VelqorSymmetricKey& candidate : candidates) {
    if (candidate.algorithm != kAes128 && candidate.algorithm != kAes256) continue;
    unsigned char* plain = nullptr;
    int plainLength = 0;
    // Clamped to the key field, so a recorded length larger than the field cannot read past it.
    int keyLength = static_cast<int>(std::min<size_t>(candidate.keyLength, sizeof candidate.key));
    int result = inCore(velqor_decrypt_aes, serial.c_str(), candidate.key, keyLength, wrapped, wrappedSize, &plain,
                        &plainLength, candidate.ownCredential, iv, ivSize, instance);
    // The core's buffer is wiped and freed whenever it was allocated, even when decryption failed.
    if (plain) {
      if (result == 0 && plainLength > 0) unwrapped.assign(plain, plain + plainLength);
      ::explicit_bzero(plain, plainLength > 0 ? static_cast<size_t>(plainLength) : 0);
      std::free(plain);
    }
    if (result == 0) {
      std::memcpy(unwrappingId, candidate.credentialId, 16);
      found = true;
      break;
    }
  }
  for (auto& candidate : candidates) ::explicit_bzero(candidate.key, sizeof candidate.key);
  if (!found) secure::wipe(unwrapped);
  return found;
}

}  // namespace provider
