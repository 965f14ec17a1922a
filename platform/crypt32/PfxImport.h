#pragma once
// The platform's PFX importer: reads a PKCS #12 file with OpenSSL into an in-memory store. The
// certificate that belongs to the private key comes first and carries the key as its key
// container property; the other certificates follow in file order without a key.
#include <cstddef>
#include <cstdint>

#include "platform/crypt32/CertificateStore.h"

namespace platform::crypt32 {

// Import flags with their published values. Keys always become CNG keys that may be exported;
// the flags are accepted for the callers' sake.
constexpr uint32_t kCryptExportable = 0x0001;
constexpr uint32_t kPkcs12AlwaysCngKsp = 0x0200;
constexpr uint32_t kCryptUserKeyset = 0x1000;

// Null when the bytes are no PFX or the password (UTF-16, zero-terminated, may be null) does not
// open it. An empty password also opens a file protected without a password.
StoreHandle pfxImportCertStore(const uint8_t* pfx, size_t length, const char16_t* password, uint32_t flags);

}  // namespace platform::crypt32
