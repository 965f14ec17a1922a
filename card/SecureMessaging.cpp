/*
 * Implements PACE secure messaging over a send sequence counter the caller owns. protectCommand
 * raises the counter and encrypts the data into an 87 object with the encrypted counter as IV. It
 * then MACs counter, padded header and objects and appends 8E. unprotectAnswer raises the same
 * counter, walks 87, 99 and 8E with readObject, checks the MAC before the status, then decrypts. A
 * normal exchange moves the counter by two, so commands and answers must be handled in order on
 * the same counter vector.
 */
#include "card/SecureMessaging.h"

#include <openssl/crypto.h>

#include "common/Utils.h"
#include "crypto/CryptoAES.h"
#include "crypto/CryptoCMAC.h"

namespace sm {
namespace {

constexpr size_t kBlock = 16;
constexpr int kModeCbc128 = 1;
constexpr int kModeEcb128 = 5;
// Prefixed to the ciphertext inside 87, and stripped again from an answer's 87 when present.
constexpr uint8_t kPaddingIndicator = 0x01;

bool keyed(const Bytes& encKey, const Bytes& counter) { return encKey.size() == kBlock && counter.size() == kBlock; }

// The IV of both directions: the counter encrypted under the encryption key.
Bytes counterIv(const Bytes& encKey, const Bytes& counter) {
  Bytes iv(kBlock);
  uint64_t written = 0;
  if (CryptoAES().aesEncrypt(kModeEcb128, 0, counter.data(), kBlock, iv.data(), iv.size(), &written, encKey.data(),
                             nullptr, 0, nullptr, 0) != 0 ||
      written != kBlock) {
    return {};
  }
  return iv;
}

// Always adds at least the 80 byte: 5 bytes pad to 16, while 16 bytes grow to 32.
void padTo16(Bytes& bytes) {
  bytes.push_back(0x80);
  while (bytes.size() % kBlock != 0) bytes.push_back(0x00);
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

std::string hex(const uint8_t* data, size_t length) { return Utils().bytesToHex(data, static_cast<int>(length)); }

// One data object of the answer: where its value starts and how long it is (tag and length read).
struct Object {
  size_t start = 0;  // first byte of the tag
  size_t valueStart = 0;
  size_t valueLength = 0;
  size_t end() const { return valueStart + valueLength; }
};

// Reads a tag-length-value at `position`; false when it does not fit the answer.
bool readObject(const uint8_t* answer, size_t length, size_t position, Object* object) {
  // Tags are one byte, so the length byte is at position + 1; both bytes must exist.
  if (position + 2 > length) return false;
  size_t cursor = position + 1;
  size_t valueLength = answer[cursor++];
  // Long form allows one or two length bytes: 81 91 gives 145 and 82 01 2C gives 300; a count of 0
  // or over 2 is rejected.
  if (valueLength & 0x80) {
    size_t count = valueLength & 0x7F;
    if (count == 0 || count > 2 || cursor + count > length) return false;
    valueLength = 0;
    for (size_t i = 0; i < count; ++i) valueLength = (valueLength << 8) | answer[cursor++];
  }
  // Written as a subtraction so a huge length cannot overflow; cursor never exceeds length here.
  if (valueLength > length - cursor) return false;
  *object = Object{position, cursor, valueLength};
  return true;
}

Answer failure(bool dropChannel, std::string line) {
  Answer answer;
  answer.result = -108;
  answer.dropChannel = dropChannel;
  answer.errorLine = std::move(line);
  return answer;
}

}  // namespace

void incrementCounter(Bytes& counter) {
  // Carries from the last byte: 00 .. 00 FF becomes 00 .. 01 00.
  for (size_t i = counter.size(); i-- > 0;) {
    if (++counter[i] != 0) break;
  }
}

Bytes berLength(size_t length) {
  if (length < 0x80) return {static_cast<uint8_t>(length)};
  Bytes value;
  for (size_t rest = length; rest != 0; rest >>= 8) value.insert(value.begin(), static_cast<uint8_t>(rest & 0xFF));
  value.insert(value.begin(), static_cast<uint8_t>(0x80 + value.size()));
  return value;
}

Bytes encryptData(const Bytes& encKey, const Bytes& counter, const Bytes& data) {
  if (!keyed(encKey, counter)) return {};
  Bytes iv = counterIv(encKey, counter);
  if (iv.empty()) return {};
  Bytes padded = data;
  padTo16(padded);
  Bytes out(padded.size());
  uint64_t written = 0;
  int code = CryptoAES().aesEncrypt(kModeCbc128, 0, padded.data(), padded.size(), out.data(), out.size(), &written,
                                    encKey.data(), iv.data(), kBlock, nullptr, 0);
  OPENSSL_cleanse(padded.data(), padded.size());
  if (code != 0 || written != out.size()) return {};
  return out;
}

Bytes decryptData(const Bytes& encKey, const Bytes& counter, const Bytes& ciphertext) {
  Bytes plain;
  decryptInto(encKey, counter, ciphertext, &plain);
  return plain;
}

bool decryptInto(const Bytes& encKey, const Bytes& counter, const Bytes& ciphertext, Bytes* plain) {
  plain->clear();
  // CBC needs whole blocks; empty or unaligned ciphertext is a failure, not empty data.
  if (!keyed(encKey, counter) || ciphertext.empty() || ciphertext.size() % kBlock != 0) return false;
  Bytes iv = counterIv(encKey, counter);
  if (iv.empty()) return false;
  Bytes out(ciphertext.size());
  uint64_t written = 0;
  if (CryptoAES().aesDecrypt(kModeCbc128, 0, ciphertext.data(), ciphertext.size(), out.data(), out.size(), &written,
                             encKey.data(), iv.data(), kBlock, nullptr, 0) != 0 ||
      written != out.size()) {
    return false;
  }
  // Example: 41 80 00 00 ends at 41, but 41 00 keeps both bytes since no 80 precedes the zeros.
  size_t end = out.size();
  while (end > 0 && out[end - 1] == 0x00) --end;
  if (end > 0 && out[end - 1] == 0x80) out.resize(end - 1);
  *plain = std::move(out);
  return true;
}

Bytes mac8(const Bytes& macKey, const Bytes& input) {
  // Works on copies so the key copy can be cleansed; a tag under 8 bytes means the CMAC layer
  // failed.
  Bytes key = macKey;
  Bytes padded = input;
  padTo16(padded);
  Bytes tag = CryptoCMAC::getCMAC(key, padded);
  OPENSSL_cleanse(key.data(), key.size());
  if (tag.size() < 8) return {};
  tag.resize(8);
  return tag;
}

int protectCommand(const Bytes& encKey, const Bytes& macKey, Bytes& counter, const Command& command,
                   bool largeBlocks, Bytes* apdu) {
  // Worst case: header, extended lengths, 87 with a 3-byte length and a padding block, 97, 8E, Le.
  const size_t paddedData = (command.data.size() / kBlock + 1) * kBlock;
  // Checked before any state changes: 2016 data bytes pad to 2032 and the worst case reaches 2061,
  // over 2048, so -103 leaves the counter untouched. Empty data skips the check.
  if (!command.data.empty() && 4 + 3 + (1 + 4 + 1 + paddedData) + 4 + 10 + 2 > kMaxCommand) return -103;
  if (macKey.size() != kBlock || !keyed(encKey, counter)) return -1;
  // The counter rises before encryption, so the IV and the MAC both use the new value; the answer
  // then uses one more.
  incrementCounter(counter);

  Bytes do87;
  if (!command.data.empty()) {
    Bytes ciphertext = encryptData(encKey, counter, command.data);
    if (ciphertext.empty()) return -1;
    do87.push_back(0x87);
    append(do87, berLength(ciphertext.size() + 1));
    do87.push_back(kPaddingIndicator);
    append(do87, ciphertext);
  }
  Bytes do97;
  if (command.le != 0) {
    do97 = {0x97, 0x02, static_cast<uint8_t>(command.le >> 8), static_cast<uint8_t>(command.le & 0xFF)};
  }
  Bytes macInput = counter;
  // The header is padded to its own block (80 then zeros) before the objects, apart from mac8's
  // final padding.
  Bytes header = {command.cla, command.ins, command.p1, command.p2, 0x80};
  header.resize(kBlock, 0x00);
  append(macInput, header);
  append(macInput, do87);
  append(macInput, do97);
  Bytes mac = mac8(macKey, macInput);
  if (mac.empty()) return -1;

  Bytes body = do87;
  append(body, do97);
  body.push_back(0x8E);
  body.push_back(0x08);
  append(body, mac);

  const uint8_t leByte = largeBlocks ? 0x00 : 0x80;
  Bytes out = {command.cla, command.ins, command.p1, command.p2};
  // Short form applies only while Lc fits one byte and le stays under 201; otherwise extended form
  // is used, with 00, a two-byte Lc and a two-byte Le.
  if (body.size() < 256 && command.le < 201) {
    out.push_back(static_cast<uint8_t>(body.size()));
    append(out, body);
    out.push_back(leByte);
  } else {
    out.push_back(0x00);
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.push_back(static_cast<uint8_t>(body.size() & 0xFF));
    append(out, body);
    out.push_back(0x00);
    out.push_back(leByte);
  }
  *apdu = std::move(out);
  return 0;
}

Answer unprotectAnswer(const Bytes& encKey, const Bytes& macKey, Bytes& counter, const uint8_t* answer,
                       size_t length, size_t answerMax) {
  if (length < 2) {
    // A card that dies mid-command leaves an empty answer behind, which is no success.
    return failure(true, "CCID secure: answer shorter than a status word (" + std::to_string(length) + " bytes)");
  }
  // These plain errors return before the counter is raised.
  if (length == 2 || answer[0] == 0x69 || answer[0] == 0x6A) {
    return failure(true, "CCID secure: raw error response : " + hex(answer, length));
  }
  incrementCounter(counter);

  // 87 (optional), 99 and 8E, in this order; the card's own status word follows.
  size_t position = 0;
  Object do87;
  bool hasData = false;
  if (answer[0] == 0x87) {
    if (!readObject(answer, length, 0, &do87)) {
      return failure(true, "CCID secure: malformed data object in answer : " + hex(answer, length));
    }
    hasData = true;
    position = do87.end();
  }
  Object do99;
  // The status object must follow 87 directly, or open the answer, and hold exactly two bytes.
  if (position >= length || answer[position] != 0x99 || !readObject(answer, length, position, &do99) ||
      do99.valueLength != 2) {
    return failure(true, "CCID secure: answer without status object : " + hex(answer, length));
  }
  position = do99.end();
  Object do8e;
  if (position >= length || answer[position] != 0x8E || !readObject(answer, length, position, &do8e) ||
      do8e.valueLength != 8) {
    return failure(true, "CCID secure: answer without MAC : " + hex(answer, length));
  }

  // MAC input is the raised counter plus every answer byte through the end of 99; 8E itself is
  // excluded.
  Bytes macInput = counter;
  macInput.insert(macInput.end(), answer, answer + do99.end());
  Bytes expected = mac8(macKey, macInput);
  if (expected.size() != 8 || CRYPTO_memcmp(expected.data(), answer + do8e.valueStart, 8) != 0) {
    return failure(true, "CCID secure: answer MAC mismatch : " + hex(answer, length));
  }
  // Checked only after the MAC, so a card error with a valid MAC keeps the channel.
  if (answer[do99.valueStart] != 0x90 || answer[do99.valueStart + 1] != 0x00) {
    return failure(false, "CCID secure: command failed : " + hex(answer, length));
  }

  Answer result;
  if (hasData && do87.valueLength > 0) {
    size_t cipherStart = do87.valueStart;
    size_t cipherLength = do87.valueLength;
    // The 01 indicator is optional here; an 87 holding only it yields empty data.
    if (answer[cipherStart] == kPaddingIndicator) {
      ++cipherStart;
      --cipherLength;
    }
    Bytes plain;
    if (cipherLength != 0 &&
        !decryptInto(encKey, counter, Bytes(answer + cipherStart, answer + cipherStart + cipherLength), &plain)) {
      return failure(true, "CCID secure: answer data cannot be decrypted");
    }
    // Data beyond answerMax are cut off rather than failing.
    if (plain.size() > answerMax) plain.resize(answerMax);
    result.data = std::move(plain);
  }
  return result;
}

}  // namespace sm
