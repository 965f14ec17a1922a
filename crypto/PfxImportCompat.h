#pragma once
// The one entry point through which the core library opens PFX data: an in-memory certificate
// store whose key-bearing certificate has its private key available as a CNG key.
//
// The platform importer runs first (with the password, then with the empty password). When it
// reads the file, the own PKCS #12 reader also makes an exportable companion key, handed out
// through `key`. When it cannot, the own reader's result is turned into a store by hand, its key
// imported into the software key storage provider and attached to the leaf certificate. The last
// manual parse is cached, keyed by a SHA-256 of the PFX bytes and the password (never the password
// itself).
#include <cstddef>

#include "platform/cng/KeyObject.h"
#include "platform/cng/StorageProvider.h"
#include "platform/crypt32/CertificateStore.h"

// Null when no import worked; then `key` and `provider` are null too. Both are set to null at
// entry and are non-null only when this function made the key itself. `passwordUtf8` may be null.
platform::crypt32::StoreHandle pfxImportCompat(const unsigned char* pfx, size_t length, const char16_t* password,
                                               const char* passwordUtf8, platform::cng::KeyHandle* key,
                                               platform::cng::ProviderHandle* provider);

// Test seams: skip the platform importer so that the manual path runs, and count the own
// reader's parses on the manual path (cache misses).
void setPfxPlatformImportDisabledForTesting(bool disabled);
int pfxManualParseCountForTesting();
