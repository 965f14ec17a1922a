#pragma once
// The OpenSSL library context that all of this code's cryptography runs in, apart from whatever the
// host process made of OpenSSL: its configuration file, default properties, loaded providers and
// default ENGINEs never reach these keys, digests and ciphers, so a host that routes its own keys
// through an engine (`openssl -engine ...`) cannot break the token's session agreement or checks.
//
// The context holds the "default" provider behind a thin provider of our own that renames every
// key management (the OpenSSL 3.0 key-context code still hands any key type it knows by a legacy
// name to a default ENGINE, provider keys included). Keys made or decoded here therefore carry
// our key management; keys that come from elsewhere are copied in by ownKey() before use.
//
// Created once, on first use, from any thread. Each library that links this file has its own
// context, kept for the life of the process: OpenSSL reaches it from the clean-up of every thread
// that used it, whenever that thread ends (the libraries that link this file stay loaded for the
// same reason).
#include <openssl/types.h>

namespace platform::cng {

// Null only when OpenSSL cannot give a context (out of memory).
OSSL_LIB_CTX* libraryContext();

// Adds the "legacy" provider (RC2 and the other old PKCS #12 algorithms) to the context; true when
// it is there. Only PFX reading asks for it.
bool enableLegacyAlgorithms();

// A context for making a key of the type ("EC", "RSA") from parameters or by generation.
EVP_PKEY_CTX* newKeyContext(const char* keyType);
// A context for an operation with the key (sign, verify, derive, encrypt, checks). A key from
// outside this context is copied in first. Null on failure.
EVP_PKEY_CTX* newKeyContext(EVP_PKEY* key);

// True when the key belongs to this context's key management.
bool isOwnKey(const EVP_PKEY* key);
// Returns a key of this context with the same material, taking over `key`: the same key when it
// is already ours, otherwise a copy (and `key` is freed). Null in, or a key that cannot be copied:
// null out.
EVP_PKEY* ownKey(EVP_PKEY* key);

// Decoders bound to the context, as d2i_PUBKEY, d2i_PublicKey (PKCS #1 RSAPublicKey) and d2i_X509
// are: the cursor moves past what was read; null on failure.
EVP_PKEY* decodePublicKeyInfo(const unsigned char** cursor, long length);
EVP_PKEY* decodeRsaPublicKey(const unsigned char** cursor, long length);
X509* decodeCertificate(const unsigned char** cursor, long length);

// Fetched once per name from the context; null when the name is unknown.
const EVP_MD* fetchedDigest(const char* name);
const EVP_CIPHER* fetchedCipher(const char* name);
EVP_MAC* fetchedMac(const char* name);

}  // namespace platform::cng
