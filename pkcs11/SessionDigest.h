#pragma once
// A session's C_Digest state. Digesting reaches neither the token nor the core library: the module
// hashes on the host with its own OpenSSL context, and the session keeps one context for all its
// digests, so a digest costs no allocation after the session's first. Guarded by the session's lock.
#include <openssl/types.h>

#include <cstddef>

#include "pkcs11/PendingBytes.h"
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

class SessionDigest {
 public:
  SessionDigest() = default;
  ~SessionDigest();
  SessionDigest(const SessionDigest&) = delete;
  SessionDigest& operator=(const SessionDigest&) = delete;

  // Whether the module digests with that mechanism (SHA-1, SHA-256, SHA-384, SHA-512).
  static bool offers(CK_MECHANISM_TYPE mechanism);

  // Starts a digest afresh (one already running is dropped); false when the host's crypto fails.
  bool start(CK_MECHANISM_TYPE mechanism);
  // Adds data of any length; false when no digest runs or the host's crypto fails.
  bool add(const unsigned char* data, size_t length);
  // Appends the digest to `output` and ends the digest whatever the outcome; false on failure.
  bool finish(PendingBytes& output);
  // Drops a running digest.
  void end() { running_ = false; }

 private:
  EVP_MD_CTX* context_ = nullptr;
  bool running_ = false;
};

}  // namespace p11
