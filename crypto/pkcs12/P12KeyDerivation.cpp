#include "crypto/pkcs12/P12KeyDerivation.h"

#include <cstring>
#include <string>

#include "common/SecureBuffer.h"
#include "crypto/pkcs12/P12CngWrappers.h"

// The derivations hold the password and everything derived from it (the key and IV to be) in
// storage that is wiped when released, whichever way a function ends.
namespace {

using secure::SecureBytes;

// A digest the hash wrappers handed out, moved into wiped storage (their copy wiped).
SecureBytes takeWiped(std::vector<unsigned char>&& bytes) {
  SecureBytes kept(bytes.begin(), bytes.end());
  secure::wipe(bytes);
  return kept;
}

// The first `wanted` bytes as the caller's vector (a tail beyond them is wiped first).
std::vector<unsigned char> handOut(std::vector<unsigned char>& result, size_t wanted) {
  if (result.size() > wanted) secure::wipeMemory(result.data() + wanted, result.size() - wanted);
  result.resize(wanted);
  return std::move(result);
}

struct HashShape {
  size_t outputLength;  // u
  size_t blockLength;   // v
};

// An unknown name gives false, which makes both derivations return an empty vector.
bool shapeOf(const char16_t* hash, HashShape& shape) {
  if (hash == nullptr) return false;
  const std::u16string name(hash);
  if (name == u"SHA1") shape = {20, 64};
  else if (name == u"SHA256") shape = {32, 64};
  else if (name == u"SHA384") shape = {48, 128};
  else if (name == u"SHA512") shape = {64, 128};
  else return false;
  return true;
}

// `source` repeated to fill the smallest whole number of v-byte blocks; nothing when empty.
void appendRepeated(SecureBytes& out, const unsigned char* source, size_t length, size_t v) {
  if (source == nullptr || length == 0) return;
  // Rounds up to whole blocks: with v = 64, an 8-byte salt is repeated eight times and a 70-byte
  // password fills 128 bytes.
  const size_t total = v * ((length + v - 1) / v);
  for (size_t i = 0; i < total; ++i) out.push_back(source[i % length]);
}

// I_j = (I_j + B + 1) mod 2^(8v), big-endian.
void addBlockPlusOne(unsigned char* block, const SecureBytes& b) {
  // The carry starts at 1 to add the extra one and runs from the last byte to the first. A carry
  // out of the first byte is dropped, so a block ending FF plus a B ending 00 ends 00 and carries
  // one into the byte before.
  unsigned carry = 1;
  for (size_t k = b.size(); k-- > 0;) {
    const unsigned sum = block[k] + b[k] + carry;
    block[k] = static_cast<unsigned char>(sum & 0xFF);
    carry = sum >> 8;
  }
}

void appendUtf16Be(SecureBytes& out, char16_t unit) {
  out.push_back(static_cast<unsigned char>(unit >> 8));
  out.push_back(static_cast<unsigned char>(unit & 0xFF));
}

// Decodes one UTF-8 sequence at text[i]; returns its code point (U+FFFD when malformed) and
// advances i past it.
char32_t nextCodePoint(const unsigned char* text, size_t length, size_t& i) {
  const unsigned char lead = text[i];
  size_t extra = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) { ++i; return lead; }
  if ((lead & 0xE0) == 0xC0) { extra = 1; value = lead & 0x1F; minimum = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { extra = 2; value = lead & 0x0F; minimum = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { extra = 3; value = lead & 0x07; minimum = 0x10000; }
  else { ++i; return 0xFFFD; }
  size_t j = 1;
  for (; j <= extra; ++j) {
    // The bounds test comes first, so text is never read at or past length.
    if (i + j >= length || (text[i + j] & 0xC0) != 0x80) break;
    value = (value << 6) | (text[i + j] & 0x3F);
  }
  // Only the lead byte and the valid continuations before the break are consumed, so the offending
  // byte is decoded on its own: E2 41 gives U+FFFD and then 'A'.
  if (j <= extra) { i += j; return 0xFFFD; }
  i += extra + 1;
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum of 0x80), values past U+10FFFF
  // and encoded surrogates.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  return value;
}

}  // namespace

std::vector<unsigned char> pkcs12Kdf(const char16_t* hash, unsigned char id, const unsigned char* password,
                                     size_t passwordLength, const unsigned char* salt, size_t saltLength,
                                     uint32_t iterations, size_t wantedLength) {
  HashShape shape;
  if (!shapeOf(hash, shape) || wantedLength == 0 || iterations > kP12MaxIterations) return {};
  const size_t u = shape.outputLength;
  const size_t v = shape.blockLength;

  SecureBytes input(v, id);  // D || I, with I = S || P
  input.reserve(v + v * ((saltLength + v - 1) / v) + v * ((passwordLength + v - 1) / v));
  appendRepeated(input, salt, saltLength, v);
  appendRepeated(input, password, passwordLength, v);
  const size_t iLength = input.size() - v;

  std::vector<unsigned char> result;
  result.reserve(wantedLength + u);  // never grows past this, so never leaves a copy behind
  while (result.size() < wantedLength) {
    SecureBytes a = takeWiped(hashBytes(hash, input.data(), input.size()));
    // r starts at 1 because the line above is the first hash. An empty digest ends the chain early
    // and is caught by the size check.
    for (uint32_t r = 1; r < iterations && !a.empty(); ++r) a = takeWiped(hashBytes(hash, a.data(), a.size()));
    if (a.size() != u) {
      secure::wipe(result);
      return {};
    }
    result.insert(result.end(), a.begin(), a.end());
    if (result.size() >= wantedLength) break;

    SecureBytes b(v);
    // B is A repeated to v bytes (for SHA-1, three copies and four more bytes fill 64). It is
    // added, plus one, to each v-byte block of I, which changes the next round's input.
    for (size_t k = 0; k < v; ++k) b[k] = a[k % u];
    for (size_t j = 0; j < iLength; j += v) addBlockPlusOne(input.data() + v + j, b);
  }
  return handOut(result, wantedLength);
}

std::vector<unsigned char> passwordToBmpString(const char* password) {
  if (password == nullptr || password[0] == '\0') return {};
  const auto* text = reinterpret_cast<const unsigned char*>(password);
  const size_t length = std::strlen(password);
  SecureBytes bmp;
  // Each input byte adds at most two output bytes, because a four-byte sequence becomes a
  // four-byte surrogate pair, so this reservation is never outgrown.
  bmp.reserve(4 * length + 2);
  for (size_t i = 0; i < length;) {
    const char32_t codePoint = nextCodePoint(text, length, i);
    if (codePoint >= 0x10000) {
      // U+1F600 has offset 0xF600, which gives the pair D83D DE00.
      const char32_t offset = codePoint - 0x10000;
      appendUtf16Be(bmp, static_cast<char16_t>(0xD800 + (offset >> 10)));
      appendUtf16Be(bmp, static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      appendUtf16Be(bmp, static_cast<char16_t>(codePoint));
    }
  }
  bmp.push_back(0);
  bmp.push_back(0);
  return std::vector<unsigned char>(bmp.begin(), bmp.end());
}

std::vector<unsigned char> pbkdf2(const char16_t* hash, const unsigned char* password, size_t passwordLength,
                                  const unsigned char* salt, size_t saltLength, uint64_t iterations,
                                  size_t wantedLength) {
  HashShape shape;
  if (!shapeOf(hash, shape) || wantedLength == 0 || iterations > kP12MaxIterations) return {};
  std::vector<unsigned char> result;
  result.reserve(wantedLength + shape.outputLength);  // never grows past this
  // Block indexes start at 1 and are appended to the salt in big-endian order. SHA-1 with 32
  // wanted bytes runs blocks 1 and 2 and keeps 32 of their 40 bytes.
  for (uint32_t blockIndex = 1; result.size() < wantedLength; ++blockIndex) {
    std::vector<unsigned char> message(salt, salt + (salt == nullptr ? 0 : saltLength));
    message.push_back(static_cast<unsigned char>(blockIndex >> 24));
    message.push_back(static_cast<unsigned char>(blockIndex >> 16));
    message.push_back(static_cast<unsigned char>(blockIndex >> 8));
    message.push_back(static_cast<unsigned char>(blockIndex));
    SecureBytes u = takeWiped(hmacBytes(hash, password, passwordLength, message.data(), message.size()));
    if (u.empty()) {
      secure::wipe(result);
      return {};
    }
    SecureBytes t = u;
    // T is U1 XORed with U2 through Uc, with the password as the HMAC key each time; for counts of
    // 0 or 1 the loop does not run.
    for (uint64_t n = 1; n < iterations; ++n) {
      u = takeWiped(hmacBytes(hash, password, passwordLength, u.data(), u.size()));
      if (u.size() != t.size()) {
        secure::wipe(result);
        return {};
      }
      for (size_t k = 0; k < t.size(); ++k) t[k] ^= u[k];
    }
    result.insert(result.end(), t.begin(), t.end());
  }
  return handOut(result, wantedLength);
}
