/*
 * Implements the chip side of secure messaging. unwrap parses the protected command's data objects
 * and checks the 8-byte CMAC over the counter, the padded header and the DO87/DO97 objects exactly
 * as received, then decrypts DO87 and rebuilds the plain command. wrap encrypts the answer, adds
 * DO99 and appends the truncated CMAC. Both raise the shared 16-byte counter before using it, so a
 * command and its answer each consume one step, and the IV of each cryptogram depends on that
 * step. close wipes both keys and zeroes the counter.
 */
#include "tests/emulator/chip/ChipSecureMessaging.h"

#include "tests/emulator/chip/ChipCrypto.h"

namespace velqor::chip {

namespace {

// raw keeps the encoded bytes so the MAC input uses the exact form the host sent, long-form
// lengths included.
struct Tlv {
  uint8_t tag = 0;
  Bytes value;
  Bytes raw;  // tag, length and value as they stood
};

// BER-TLV objects with one-byte tags; lengths in the short form or 81/82.
std::optional<std::vector<Tlv>> parseObjects(const Bytes& data) {
  std::vector<Tlv> objects;
  size_t at = 0;
  while (at < data.size()) {
    const size_t start = at;
    Tlv tlv;
    tlv.tag = data[at++];
    if (at >= data.size()) return std::nullopt;
    size_t length = data[at++];
    // 81 takes one following length byte and 82 takes two; e.g. 82 01 10 gives 0x0110 = 272. 80
    // and 83..FF are refused, and anything below 80 is the length itself.
    if (length == 0x81 || length == 0x82) {
      const size_t count = length - 0x80;
      if (at + count > data.size()) return std::nullopt;
      length = 0;
      for (size_t i = 0; i < count; ++i) length = length << 8 | data[at++];
    } else if (length > 0x80) {
      return std::nullopt;
    }
    // A value running past the end fails the whole parse instead of returning a partial object
    // list.
    if (at + length > data.size()) return std::nullopt;
    tlv.value.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
    at += length;
    tlv.raw.assign(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(at));
    objects.push_back(std::move(tlv));
  }
  return objects;
}

// Shortest encoding: 127 gives 7F, 200 gives 81 C8, 300 gives 82 01 2C.
Bytes berLength(size_t length) {
  if (length < 0x80) return {static_cast<uint8_t>(length)};
  if (length < 0x100) return {0x81, static_cast<uint8_t>(length)};
  return {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

SecureChannel::SecureChannel(Bytes encKey, Bytes macKey)
    : open_(true), encKey_(std::move(encKey)), macKey_(std::move(macKey)) {}

void SecureChannel::close() {
  open_ = false;
  encKey_.clear();
  macKey_.clear();
  counter_.assign(16, 0);
}

// Big-endian increment with carry: ...00 FF becomes ...01 00, and all FF wraps to all zero.
void SecureChannel::increment() {
  for (size_t i = counter_.size(); i-- > 0;) {
    if (++counter_[i] != 0) break;
  }
}

Bytes SecureChannel::iv() const { return crypto::aesBlock(encKey_, counter_); }

std::optional<Command> SecureChannel::unwrap(const Command& outer) {
  if (!open_) return std::nullopt;
  // Raised before any check, so a rejected command still advances the counter.
  increment();
  auto objects = parseObjects(outer.data);
  if (!objects || objects->empty()) return std::nullopt;

  const Tlv* cryptogram = nullptr;
  const Tlv* expected = nullptr;
  const Tlv* mac = nullptr;
  for (const Tlv& tlv : *objects) {
    if (mac) return std::nullopt;  // nothing may follow the MAC
    // The accepted order is DO87, then DO97, then DO8E, each at most once; a second DO87, or a
    // DO87 after DO97, falls to the else branch and is refused.
    if (tlv.tag == 0x87 && !cryptogram && !expected) {
      cryptogram = &tlv;
    } else if (tlv.tag == 0x97 && !expected) {
      expected = &tlv;
    } else if (tlv.tag == 0x8E) {
      mac = &tlv;
    } else {
      return std::nullopt;
    }
  }
  if (!mac || mac->value.size() != 8) return std::nullopt;

  Bytes input = counter_;
  // The header is padded to a full block on its own before the objects are appended.
  append(input, crypto::pad({outer.cla, outer.ins, outer.p1, outer.p2}));
  if (cryptogram) append(input, cryptogram->raw);
  if (expected) append(input, expected->raw);
  Bytes full = crypto::aesCmac(macKey_, crypto::pad(input));
  // Only the first 8 of the 16 CMAC bytes are sent, so only those are compared.
  if (full.size() != 16 || !crypto::equalConstantTime(Bytes(full.begin(), full.begin() + 8), mac->value)) {
    return std::nullopt;
  }

  Command inner;
  // Clearing 0x0C drops the SM bits: class 0C becomes 00.
  inner.cla = static_cast<uint8_t>(outer.cla & ~0x0C);
  inner.ins = outer.ins;
  inner.p1 = outer.p1;
  inner.p2 = outer.p2;
  if (cryptogram) {
    const Bytes& value = cryptogram->value;
    // Byte 01 is the padding indicator; what follows must be one or more whole 16-byte blocks,
    // e.g. 33 bytes = 01 plus two blocks.
    if (value.size() < 17 || value[0] != 0x01 || (value.size() - 1) % 16 != 0) return std::nullopt;
    Bytes plain = crypto::aesCbcDecrypt(encKey_, iv(), Bytes(value.begin() + 1, value.end()));
    bool padded = false;
    inner.data = crypto::unpad(plain, padded);
    if (!padded) return std::nullopt;
  }
  if (expected) {
    const Bytes& le = expected->value;
    if (le.size() == 1) {
      // A one-byte Le of 00 means 256; a two-byte 0000 means 65536 and also marks the inner
      // command extended.
      inner.ne = le[0] == 0 ? 256 : le[0];
    } else if (le.size() == 2) {
      const size_t value = static_cast<size_t>(le[0]) << 8 | le[1];
      inner.ne = value == 0 ? 65536 : value;
      inner.extended = true;
    } else {
      return std::nullopt;
    }
  }
  return inner;
}

Bytes SecureChannel::wrap(const Bytes& data, uint16_t statusWord, AnswerFaults faults) {
  // Second step of the pair: the answer's IV and MAC use the counter one above the command's.
  increment();
  Bytes body;
  if (!data.empty()) {
    Bytes encrypted = crypto::aesCbcEncrypt(encKey_, iv(), crypto::pad(data));
    body.push_back(0x87);
    // The length counts the 01 indicator plus the ciphertext.
    append(body, berLength(encrypted.size() + 1));
    body.push_back(0x01);
    append(body, encrypted);
  }
  // Empty data leaves DO87 out entirely; DO99 carries the status word unless the fault drops it.
  if (!faults.noStatusObject) {
    append(body, {0x99, 0x02, static_cast<uint8_t>(statusWord >> 8), static_cast<uint8_t>(statusWord)});
  }
  Bytes input = counter_;
  append(input, body);
  Bytes full = crypto::aesCmac(macKey_, crypto::pad(input));
  full.resize(8);
  // Flipping one bit of the first MAC byte gives a MAC the host has to reject.
  if (faults.wrongMac) full[0] ^= 0x01;
  append(body, {0x8E, 0x08});
  append(body, full);
  return body;
}

}  // namespace velqor::chip
