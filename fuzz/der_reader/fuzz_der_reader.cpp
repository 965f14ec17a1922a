// Any bytes through the DER reader and the small DER consumers built on it. Every element read
// must lie inside its parent; anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/der/DerReader.h"
#include "crypto/pkcs12/P12KeyBlob.h"
#include "crypto/pkcs12/P12LeafCertificate.h"

namespace {

// Caps the recursion depth of walk; children below this depth are not visited, so deeply nested
// input cannot exhaust the stack.
constexpr int kMaxDepth = 32;

void require(bool condition) {
  if (!condition) std::abort();
}

// Every element needs at least a tag byte and a length byte, so the total is at least 2 and the
// content starts at least two bytes in; the whole element must fit in the span given.
void checkInside(const DerElement& element, const unsigned char* begin, size_t length) {
  require(element.totalLength >= 2 && element.totalLength <= length);
  require(element.contentLength <= element.totalLength - 2);
  require(element.content >= begin + 2 && element.content + element.contentLength <= begin + length);
  require(der::elementStart(element) >= begin);
}

void walk(const DerElement& parent, int depth) {
  uint64_t value = 0;
  const bool isUInt = derReadUInt(parent, value);
  // A successful unsigned read is only allowed on an INTEGER of 1 to 8 content bytes, the most a
  // uint64_t holds.
  require(!isUInt || (parent.tag == der::kInteger && parent.contentLength >= 1 && parent.contentLength <= 8));
  const auto magnitude = derIntegerBytes(parent);
  require(magnitude.size() <= parent.contentLength);
  if (depth >= kMaxDepth) return;

  size_t used = 0;
  for (const DerElement& child : derChildren(parent)) {
    checkInside(child, parent.content + used, parent.contentLength - used);
    // Children must sit back to back: with children of 3 and 5 bytes, the second starts at content
    // offset 3 and used ends at 8.
    require(der::elementStart(child) == parent.content + used);
    used += child.totalLength;
    walk(child, depth + 1);
  }
  require(used <= parent.contentLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DerElement root;
  if (derReadTlv(data, size, root)) {
    checkInside(root, data, size);
    walk(root, 0);
  }
  // The DER consumers of key and certificate input.
  const std::vector<unsigned char> bytes(data, data + size);
  std::vector<unsigned char> blob;
  const char16_t* type = nullptr;
  bool isRsa = false;
  // A successful key conversion must report a type and a non-empty blob.
  if (rsaPrivateKeyToBlob(data, size, blob, type, isRsa)) require(type != nullptr && !blob.empty());
  (void)certificatePublicKey(bytes, true);
  (void)certificatePublicKey(bytes, false);
  return 0;
}
