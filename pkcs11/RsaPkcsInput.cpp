/*
 * Turns a CKM_RSA_PKCS input into the DigestInfo block the token will sign, or refuses it. Each
 * table row pairs a hash length with its DER prefix. A bare hash is wrapped by the row its length
 * picks. A whole DigestInfo is found by its total length and then checked byte for byte against
 * that row's prefix.
 */
#include "pkcs11/RsaPkcsInput.h"

#include <algorithm>
#include <iterator>

namespace p11 {

namespace {

// The DER of DigestInfo { AlgorithmIdentifier { oid, NULL }, OCTET STRING } up to the hash, for
// each hash the core library recognises in a DigestInfo; the token writes these same bytes.
struct DigestInfoPrefix {
  size_t hashLength;
  Bytes prefix;
};

// The hash lengths differ from every prefix-plus-hash total, so a length never matches both
// searches.
const DigestInfoPrefix kPrefixes[] = {
    {16, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {32, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
          0x20}},
    {48, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
          0x30}},
    {64, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
          0x40}},
};

const DigestInfoPrefix* prefixForHash(size_t length) {
  auto found = std::find_if(std::begin(kPrefixes), std::end(kPrefixes),
                            [length](const DigestInfoPrefix& row) { return row.hashLength == length; });
  return found == std::end(kPrefixes) ? nullptr : &*found;
}

const DigestInfoPrefix* prefixForDigestInfo(size_t length) {
  auto found = std::find_if(std::begin(kPrefixes), std::end(kPrefixes), [length](const DigestInfoPrefix& row) {
    return row.prefix.size() + row.hashLength == length;
  });
  return found == std::end(kPrefixes) ? nullptr : &*found;
}

Bytes wrapped(const DigestInfoPrefix& row, const unsigned char* hash) {
  Bytes block = row.prefix;
  block.insert(block.end(), hash, hash + row.hashLength);
  return block;
}

}  // namespace

// A bare hash is tried first: 20 bytes take that row's 15-byte prefix and become a 35-byte block.
CK_RV rsaPkcsSignedBlock(const unsigned char* data, size_t length, Bytes& block) {
  if (const DigestInfoPrefix* row = prefixForHash(length)) {
    block = wrapped(*row, data);
    return CKR_OK;
  }
  const DigestInfoPrefix* row = prefixForDigestInfo(length);
  // A 35-byte input is no hash length, so it is taken as a whole DigestInfo; 40 bytes fit no row
  // and are refused.
  if (row == nullptr) return CKR_DATA_LEN_RANGE;
  // The length equals the row's prefix plus its hash, so reading the prefix's bytes from data
  // stays inside the input.
  if (!std::equal(row->prefix.begin(), row->prefix.end(), data)) return CKR_DATA_INVALID;
  block.assign(data, data + length);
  return CKR_OK;
}

// Unlike rsaPkcsSignedBlock this refuses nothing: a length that is no hash length gives the data
// back unchanged.
Bytes rsaPkcsExpectedBlock(const Bytes& data) {
  if (const DigestInfoPrefix* row = prefixForHash(data.size())) return wrapped(*row, data.data());
  return data;
}

}  // namespace p11
