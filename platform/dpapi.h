#pragma once
// User-bound protection of small secrets, in place of the platform's data-protection service:
// AES-256-GCM under a key of the user's own, 32 random bytes in <local data folder>/Velqor/
// "dpapi.key". The key file is made with mode 0600, exclusively and without following links; a key
// file of another owner, with other modes, of another size or behind a link is refused (nothing
// is protected or unprotected then). A blob is bound to its description, the user id, the machine
// id and the caller's context (the token serial), so a blob copied to another token, user or
// machine does not open.
//
// Blob: "VDP1", 12-byte nonce, ciphertext, 16-byte tag. Safe to call from several threads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::dpapi {

std::optional<std::vector<uint8_t>> protect(const std::vector<uint8_t>& secret, const std::string& description,
                                            const std::string& context);

// Nothing when the blob is damaged, bound to something else, or the key is unusable.
std::optional<std::vector<uint8_t>> unprotect(const std::vector<uint8_t>& blob, const std::string& description,
                                              const std::string& context);

// Where the user's key lives.
std::string keyFilePath();

}  // namespace platform::dpapi
