#pragma once
// Answers copied into the fixed-size fields of the records handed to callers (key pairs, own
// credentials, certificates): cut to the field, never past it; and the checks of caller bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fixed_fields {

// Copies at most `capacity` bytes into the field and tells how many were copied.
inline uint32_t copyInto(uint8_t* field, size_t capacity, const uint8_t* bytes, size_t length) {
  length = std::min(capacity, length);
  if (length > 0) std::memcpy(field, bytes, length);
  return static_cast<uint32_t>(length);
}

inline uint32_t copyInto(uint8_t* field, size_t capacity, const std::vector<uint8_t>& bytes) {
  return copyInto(field, capacity, bytes.data(), bytes.size());
}

// The text, cut to leave room for the terminating zero (capacity is at least 1).
inline void copyText(char* field, size_t capacity, const std::string& text) {
  const size_t length = std::min(capacity - 1, text.size());
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// Bytes a caller hands in: a length the claims can carry, and a pointer unless nothing is handed.
inline bool validBytes(const unsigned char* bytes, int length) {
  return length >= 0 && length <= 0xFFFF && (bytes || length == 0);
}

}  // namespace fixed_fields
