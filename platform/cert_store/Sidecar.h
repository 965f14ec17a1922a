#pragma once
// The JSON sidecar of a store entry (format in docs/manager.md): display name, key-provider record
// or null, the program that added the entry and the token it came from.
#include <optional>
#include <string>

#include "platform/cert_store/CertStore.h"

namespace platform::cert_store {

std::string sidecarText(const std::string& displayName, const std::optional<KeyProvider>& keyProvider,
                        const std::string& addedBy, const std::string& tokenSerial);

// Fills the entry's display name, key provider, adder and serial; false for text that is not a
// well-formed sidecar (the entry is then to be skipped).
bool parseSidecar(const std::string& text, Entry& entry);

}  // namespace platform::cert_store
