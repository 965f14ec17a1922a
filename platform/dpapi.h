#pragma once
// User-bound protection of small secrets, in place of the platform's data-protection service:
// AES-256-GCM under a key of the user's own that never lies on disk. The key is 32 random bytes
// kept as a "user" key in the user's kernel keyring (KEY_SPEC_USER_KEYRING), readable by that user
// only, so a blob opens only in a process of that user on this machine while the key lives. The key
// times out after the lifetime given to protect, and each protect renews it; once the key is gone
// (timed out, revoked, the machine restarted) its blobs never open again and the next protect
// makes a new key.
//
// A blob is bound to its description, the user id, the machine id, the caller's context (the token
// serial) and its creation time, so a blob copied to another token, user or machine does not open
// and its creation time cannot be changed.
//
// Blob: "VDP2", 12-byte nonce, 8-byte creation time (seconds since the epoch, big-endian),
// ciphertext, 16-byte tag. Safe to call from several threads and processes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::dpapi {

// False where the kernel keyring cannot be used (a restricted container): nothing is protected.
bool keyringAvailable();

// Nothing when the keyring cannot be used.
std::optional<std::vector<uint8_t>> protect(const std::vector<uint8_t>& secret, const std::string& description,
                                            const std::string& context, int64_t createdAt,
                                            uint32_t keyLifetimeSeconds);

// An opened blob; the secret is wiped when the value goes.
struct Opened {
  std::vector<uint8_t> secret;
  int64_t createdAt = 0;
  Opened() = default;
  Opened(const Opened& other) = default;
  Opened& operator=(const Opened& other) = default;
  ~Opened();
};

// Nothing when the blob is damaged, bound to something else, or its key is gone.
std::optional<Opened> unprotect(const std::vector<uint8_t>& blob, const std::string& description,
                                const std::string& context);

// The name of the key in the user keyring.
std::string keyName();

// True when the bytes begin as a blob of the current format does; a blob of an earlier version
// (whose key lay on disk) or anything else does not.
bool isCurrentFormat(const uint8_t* bytes, size_t length);

// Earlier versions kept their key in a file, <local data folder>/Velqor/dpapi.key: with a copy of
// it their blobs open offline. Deletes that file through `velqorFolder`, an open descriptor of that
// folder reached without following anybody else's link, and only when the folder is the user's
// own and private (platform/dpapi_leftovers.cpp).
void removeEarlierKeyFile(int velqorFolder);

// Tests: another key name (so that tests revoking keys leave other programs' key alone), and a
// keyring that counts as unavailable. nullopt / false restore the real ones.
void setKeyNameOverride(std::optional<std::string> name);
void setKeyringUnavailableOverride(bool unavailable);

}  // namespace platform::dpapi
