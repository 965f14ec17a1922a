#pragma once
// Takes a token's certificate out of the user's store: only the entries this program added for
// that token, matched by the exact certificate (its thumbprint), never by a name that another
// certificate may share.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cert_store/CertStore.h"

namespace manager::window {

// False when a matching entry could not be removed; no matching entry is no failure.
bool removeCertificateFromStore(platform::cert_store::CertStore& store, const std::vector<uint8_t>& der,
                                const std::string& serial);

}  // namespace manager::window
