#pragma once
// The decoded private keys of the client credential files, kept for the life of the process (never
// freed at exit: the crypto library may already be torn down by then). A
// session challenge with the static key needs the key of its identity's file; decoding that file
// (a PKCS #12 with its key derivation) costs tens of milliseconds, far more than the exchanges of
// the challenge, and must not happen while a turn with the token is held. So the key is decoded
// before the turn, once per process, and again only when the file is no longer the one decoded
// (another device, inode, size, modification or status-change time) or another password or path
// is asked for (the default identity's). The password is kept only as a digest.
//
// Safe from any thread: one decoding at a time in the process, so threads that come together
// decode once. A forked child starts with nothing kept and decodes for itself: no lock of the
// parent's is ever waited for in it.
#include <string>

#include "transport/TokenCrypto.h"

namespace client_credential {

// The key of the credential file at `path` opened with `password`: the kept one while the file is
// unchanged, else decoded now. 0, or token_crypto::kDeriveFailed when the file cannot be read, is
// empty, or is no PFX that the password opens (nothing is kept then).
int keyFor(const std::string& path, const std::string& password, token_crypto::ClientKeyRef& key);

// How many times this process read a credential file to decode it (tests).
int decodeCountForTesting();
// Called as each decoding starts (tests); null for none.
void setDecodeHookForTesting(void (*hook)());

}  // namespace client_credential
