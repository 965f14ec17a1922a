#pragma once
// The state of one AES operation of CryptoAES, from an init through its updates to the final.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/SecureBuffer.h"
#include "platform/cng/SymmetricKey.h"

struct AesContext {
  std::unique_ptr<platform::cng::SymmetricKey> key;  // CBC and ECB
  std::vector<unsigned char> iv;                     // CBC: the running chain
  std::vector<unsigned char> aad;                    // GCM
  std::vector<unsigned char> nonce;                  // GCM
  std::vector<unsigned char> tag;                    // GCM: produced on encryption, expected on decryption
  bool gcm = false;
  bool ecb = false;
  bool cbc = false;
  bool padding = true;
  int32_t mode = 0;
  bool encrypting = true;
  // The plaintext (or a block's tail) and the key: held in storage that is wiped when it is let go,
  // also when a growing input moves it.
  secure::SecureBytes pending;  // a block's tail (CBC/ECB) or all input (GCM)
  secure::SecureBytes gcmKey;   // GCM key bytes, for either GCM route
  bool ownGcm = false;                 // nonce other than 12 bytes: the own GCM runs the final step

  bool hasKey() const { return gcm ? !gcmKey.empty() : key != nullptr; }
};

// Back to the clean state: key destroyed, buffers wiped and emptied, flags and mode cleared.
void cleanupContext(AesContext& context);
