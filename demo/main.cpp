// Self-check of the core library: its version, a known digest and AES round trips on the routes
// the token protocol uses. Exits non-zero when a check fails.
#include "common/Constants.h"
#include "crypto/CryptoAES.h"
#include "crypto/CryptoHash.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so the byte 0xBA becomes "ba"
// and the output is always twice the input length.
std::string toHex(const unsigned char* data, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

// Returns `ok` unchanged so callers can fold each outcome into a running result with `&&`.
bool report(const char* what, bool ok, const std::string& detail = "") {
  std::printf("%-40s %s%s%s\n", what, ok ? "OK" : "FAILED", detail.empty() ? "" : "  ", detail.c_str());
  return ok;
}

bool checkHash() {
  const unsigned char message[] = {'a', 'b', 'c'};
  unsigned char digest[64];
  uint32_t length = 0;
  // The 64-byte buffer leaves room for longer digests; `length` reports how many bytes were
  // written, and only that many are turned into hex.
  const int32_t result = CryptoHash().generateHash(3, message, sizeof message, digest, sizeof digest, &length);
  // On failure the text holds the result code, so it can never match the expected digest and is
  // what the report shows.
  const std::string value = result == 0 ? toHex(digest, length) : "result " + std::to_string(result);
  return report("SHA-256(\"abc\") known answer", value == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                value);
}

// Encrypts and decrypts a message in one mode; the nonce length picks the GCM route.
bool checkRoundTrip(const char* what, int32_t mode, size_t keyLength, size_t ivLength) {
  CryptoAES aes;
  // A fresh random key and IV on each run: the check proves decryption inverts encryption, not
  // that a fixed ciphertext comes out.
  std::vector<unsigned char> key(keyLength), iv(ivLength);
  if (aes.generateRandomBytes(key.data(), key.size()) != 0 || aes.generateRandomBytes(iv.data(), iv.size()) != 0)
    return report(what, false, "random bytes failed");
  const std::string text = "VelqorKey self-check: the quick brown fox jumps over the lazy dog";
  const auto* plain = reinterpret_cast<const unsigned char*>(text.data());
  // Both buffers have 32 spare bytes beyond the plaintext, to hold whatever padding or tag the
  // mode adds.
  std::vector<unsigned char> sealed(text.size() + 32), opened(text.size() + 32);
  uint64_t sealedLength = 0, openedLength = 0;
  const unsigned char aad[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Only modes 3 and 4 take the 16 bytes of associated data; every other mode gets a null pointer
  // and length 0.
  const bool gcm = mode == 3 || mode == 4;
  int32_t result = aes.aesEncrypt(mode, 1, plain, text.size(), sealed.data(), sealed.size(), &sealedLength, key.data(),
                                  iv.data(), static_cast<int>(iv.size()), gcm ? aad : nullptr, gcm ? 16 : 0);
  if (result != 0) return report(what, false, "encryption result " + std::to_string(result));
  result = aes.aesDecrypt(mode, 1, sealed.data(), sealedLength, opened.data(), opened.size(), &openedLength, key.data(),
                          iv.data(), static_cast<int>(iv.size()), gcm ? aad : nullptr, gcm ? 16 : 0);
  if (result != 0) return report(what, false, "decryption result " + std::to_string(result));
  const bool same = openedLength == text.size() && std::memcmp(opened.data(), plain, text.size()) == 0;
  if (!same) return report(what, false, "plaintext differs");
  if (gcm) {
    // A changed tag must be refused.
    sealed[sealedLength - 1] ^= 1;
    result = aes.aesDecrypt(mode, 1, sealed.data(), sealedLength, opened.data(), opened.size(), &openedLength,
                            key.data(), iv.data(), static_cast<int>(iv.size()), aad, 16);
    if (result != 11) return report(what, false, "changed tag accepted");
  }
  return report(what, true, std::to_string(text.size()) + " bytes -> " + std::to_string(sealedLength) + " bytes");
}

}  // namespace

int main() {
  std::printf("VelqorDSC self-check\n");
  std::printf("Version %s\n", APP_VERSION.c_str());
  // Each later check comes before `&& ok`, so every check still runs and prints after an earlier
  // one fails.
  bool ok = checkHash();
  ok = checkRoundTrip("AES-256-CBC round trip", 2, 32, 16) && ok;
  // The same mode runs with a 12-byte and then a 16-byte nonce, so both nonce-length routes are
  // checked.
  ok = checkRoundTrip("AES-256-GCM (12-byte nonce) round trip", 4, 32, 12) && ok;
  ok = checkRoundTrip("AES-256-GCM (16-byte nonce) round trip", 4, 32, 16) && ok;
  std::printf("%s\n", ok ? "Self-check OK" : "Self-check FAILED");
  return ok ? 0 : 1;
}
