/*
 * Maps the four SHA mechanisms to digests fetched once, and drives one reusable OpenSSL context
 * per session through start, add and finish. running_ gates add and finish, so they fail unless
 * start succeeded and no failure or finish has come since.
 */
#include "pkcs11/SessionDigest.h"

#include <openssl/evp.h>

#include "platform/cng/Hash.h"

namespace p11 {

namespace {

// Fetched once per process (the fetch takes OpenSSL's and the context's locks each time). The
// context never releases what it fetched.
struct Digests {
  const EVP_MD* sha1 = platform::cng::digestOf(platform::cng::HashAlgorithm::Sha1);
  const EVP_MD* sha256 = platform::cng::digestOf(platform::cng::HashAlgorithm::Sha256);
  const EVP_MD* sha384 = platform::cng::digestOf(platform::cng::HashAlgorithm::Sha384);
  const EVP_MD* sha512 = platform::cng::digestOf(platform::cng::HashAlgorithm::Sha512);
};

const EVP_MD* digestOf(CK_MECHANISM_TYPE mechanism) {
  // A function-local static, so the fetches run on the first call and concurrent first calls are
  // serialised by the language.
  static const Digests digests;
  switch (mechanism) {
    case CKM_SHA_1: return digests.sha1;
    case CKM_SHA256: return digests.sha256;
    case CKM_SHA384: return digests.sha384;
    case CKM_SHA512: return digests.sha512;
    default: return nullptr;
  }
}

}  // namespace

SessionDigest::~SessionDigest() { EVP_MD_CTX_free(context_); }

bool SessionDigest::offers(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_SHA_1:
    case CKM_SHA256:
    case CKM_SHA384:
    case CKM_SHA512: return true;
    default: return false;
  }
}

bool SessionDigest::start(CK_MECHANISM_TYPE mechanism) {
  // Cleared first, so an unknown mechanism or a failed init leaves no digest running.
  running_ = false;
  const EVP_MD* md = digestOf(mechanism);
  if (md == nullptr) return false;
  if (context_ == nullptr) context_ = EVP_MD_CTX_new();
  running_ = context_ != nullptr && EVP_DigestInit_ex(context_, md, nullptr) == 1;
  return running_;
}

bool SessionDigest::add(const unsigned char* data, size_t length) {
  if (!running_) return false;
  running_ = EVP_DigestUpdate(context_, data, length) == 1;
  return running_;
}

bool SessionDigest::finish(PendingBytes& output) {
  if (!running_) return false;
  // Cleared before the final step, so a failed finish also ends the digest; a zero length counts
  // as failure and nothing is appended.
  running_ = false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1 || length == 0) return false;
  output.append(digest, length);
  return true;
}

}  // namespace p11
