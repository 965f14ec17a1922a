#pragma once
// A session's pending bytes: a result waiting to be fetched (a decrypted plain text, a signature)
// or data collected between the parts of an operation. Every byte is wiped before its storage is
// let go or reused: when the result is fetched or replaced, the operation ends, the session
// closes or the module is finalised. The host process lives long and hands freed memory out again.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "common/SecureBuffer.h"

namespace p11 {

template <typename Allocator = std::allocator<unsigned char>>
class BasicPendingBytes {
 public:
  using Storage = std::vector<unsigned char, Allocator>;

  BasicPendingBytes() = default;
  ~BasicPendingBytes() { secure::wipe(bytes_); }
  BasicPendingBytes(const BasicPendingBytes&) = delete;
  BasicPendingBytes& operator=(const BasicPendingBytes&) = delete;

  // Takes the buffer over (no copy stays behind); the old content is wiped first.
  BasicPendingBytes& operator=(Storage&& value) {
    secure::wipe(bytes_);
    bytes_ = std::move(value);
    return *this;
  }

  // Appends; when the storage must grow, the old storage is wiped before it goes.
  void append(const unsigned char* data, size_t length) {
    if (length == 0) return;
    if (bytes_.size() + length > bytes_.capacity()) {
      Storage grown(bytes_.get_allocator());
      grown.reserve(std::max(bytes_.size() + length, 2 * bytes_.capacity()));
      grown.assign(bytes_.begin(), bytes_.end());
      secure::wipe(bytes_);
      bytes_.swap(grown);
    }
    bytes_.insert(bytes_.end(), data, data + length);
  }

  // Wipes the whole storage and empties it; the storage is kept for the next operation.
  void clear() { secure::wipe(bytes_); }

  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }
  const unsigned char* data() const { return bytes_.data(); }
  const Storage& bytes() const { return bytes_; }

 private:
  Storage bytes_;
};

using PendingBytes = BasicPendingBytes<>;

}  // namespace p11
