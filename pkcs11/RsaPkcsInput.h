#pragma once
// What CKM_RSA_PKCS signs. The core library reduces a DigestInfo at the start of its input to the
// hash inside, and the token wraps a hash in the DigestInfo its length names; so a bare hash of
// such a length and a whole DigestInfo in that same form are signed exactly, and every other input
// would be signed as other bytes than the caller gave (a DigestInfo with bytes after it is signed
// as the DigestInfo alone). Those are refused before anything reaches the token.
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

// CKR_OK with `block` set to the DigestInfo the signature will hold; CKR_DATA_LEN_RANGE for an
// input of no length a bare hash or a DigestInfo has; CKR_DATA_INVALID for one of a DigestInfo's
// length that is not that DigestInfo.
CK_RV rsaPkcsSignedBlock(const unsigned char* data, size_t length, Bytes& block);

// The block a CKM_RSA_PKCS signature over `data` holds: its DigestInfo for a bare hash, as the
// token signs it; the data as they stand for anything else.
Bytes rsaPkcsExpectedBlock(const Bytes& data);

}  // namespace p11
