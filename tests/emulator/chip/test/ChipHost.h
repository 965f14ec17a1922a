// A small host for the chip's unit tests: runs PACE and protected commands the way the card path
// sends them (short form below 201 expected bytes, else extended; the outer Le 00 or 80 by block
// size), follows 61 xx, and checks every answer's MAC. It uses the chip's crypto helpers; the
// worked examples of the PACE and SM tests pin those down on their own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/emulator/chip/ChipApdu.h"
#include "tests/emulator/chip/ChipCrypto.h"
#include "tests/emulator/chip/ChipPace.h"
#include "tests/emulator/chip/VirtualChip.h"
#include "tests/support/Hex.h"

namespace velqor::chip::test {

inline Bytes hex(const std::string& text) { return test_hex::fromHex(text); }
using test_hex::toHex;

// Takes the last two bytes big-endian, so an answer ending 90 00 gives 0x9000; fewer than two
// bytes give 0, which no status check here treats as success.
inline uint16_t statusOf(const Bytes& answer) {
  return answer.size() < 2 ? 0 : static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

// Sent as the 80 object of MSE SET AT; its ten bytes match the 0A length written there.
inline const Bytes kOid = {0x04, 0x00, 0x7F, 0x00, 0x07, 0x02, 0x02, 0x04, 0x02, 0x02};

// After pace() the host holds the session keys and a 16-byte counter; transmit() steps the counter
// once for the command and once for the answer, so it must stay in step with the chip.
class ChipHost {
 public:
  using Transport = std::function<Bytes(const Bytes& apdu)>;

  // blockSize only chooses transmit()'s outer Le byte: 900 gives 00, and anything else gives 80.
  explicit ChipHost(VirtualChip& chip, size_t blockSize = 900)
      : ChipHost([&chip](const Bytes& apdu) { return chip.process(apdu); }, blockSize) {}
  ChipHost(Transport transport, size_t blockSize) : transport_(std::move(transport)), blockSize_(blockSize) {}

  Bytes send(const Bytes& apdu) { return transport_(apdu); }

  // Wraps one tag-length-value in 7C with single-byte lengths and Le 00: a 65-byte point under tag
  // 81 gives Lc 45, then 7C 43, then 81 41.
  static Bytes generalAuthenticate(uint8_t cla, uint8_t tag, const Bytes& data) {
    if (data.empty()) return {cla, 0x86, 0x00, 0x00, 0x02, 0x7C, 0x00, 0x00};
    Bytes apdu = {cla, 0x86, 0x00, 0x00, static_cast<uint8_t>(data.size() + 4), 0x7C,
                  static_cast<uint8_t>(data.size() + 2), tag, static_cast<uint8_t>(data.size())};
    apdu.insert(apdu.end(), data.begin(), data.end());
    apdu.push_back(0x00);
    return apdu;
  }

  // Takes the single object inside 7C, skipping the outer length byte, so the trailing status word
  // is left out; a wrong tag or too few bytes give an empty result, which pace() catches through
  // its size checks.
  static Bytes value(const Bytes& answer, uint8_t tag) {
    if (answer.size() < 4 || answer[0] != 0x7C || answer[2] != tag || answer.size() < 4u + answer[3]) return {};
    return Bytes(answer.begin() + 4, answer.begin() + 4 + answer[3]);
  }

  // Lc 12 is 18 bytes: 2 + 10 for the 80 object, and 3 each for 83 and 84.
  static Bytes mseSetAt() {
    Bytes apdu = {0x00, 0x22, 0xC1, 0xA4, 0x12, 0x80, 0x0A};
    apdu.insert(apdu.end(), kOid.begin(), kOid.end());
    apdu.insert(apdu.end(), {0x83, 0x01, 0x01, 0x84, 0x01, 0x0D});
    return apdu;
  }

  // A whole PACE run with random host keys; false (and `failure` set) when a step fails.
  bool pace(const Bytes& passwordKey, std::string* failure = nullptr) {
    auto fail = [&](const std::string& why) {
      if (failure) *failure = why;
      return false;
    };
    if (statusOf(send(hex("00A4040007A0000000003F0000"))) != 0x9000) return fail("SELECT");
    if (statusOf(send(mseSetAt())) != 0x9000) return fail("MSE");
    // Step 1 returns the nonce encrypted under tag 80, and the host decrypts it with the password
    // key and a zero IV; class 10 chains every step except the last.
    Bytes ga1 = send(generalAuthenticate(0x10, 0, {}));
    Bytes encrypted = value(ga1, 0x80);
    if (encrypted.size() != 16) return fail("GA1");
    Bytes nonce = crypto::aesCbcDecrypt(passwordKey, Bytes(16, 0), encrypted);
    Bytes a1 = randomScalar();
    Bytes generator = crypto::brainpool::generator();
    Bytes p2 = value(send(generalAuthenticate(0x10, 0x81, crypto::brainpool::multiply(a1, generator))), 0x82);
    if (p2.size() != 65) return fail("GA2");
    // The mapped generator is nonce·G + a1·P2, so both sides reach the same point only if the chip
    // used a1·G the same way.
    Bytes mapped = crypto::brainpool::add(crypto::brainpool::multiply(nonce, generator), crypto::brainpool::multiply(a1, p2));
    Bytes a2 = randomScalar();
    Bytes p3 = crypto::brainpool::multiply(a2, mapped);
    Bytes p4 = value(send(generalAuthenticate(0x10, 0x83, p3)), 0x84);
    if (p4.size() != 65) return fail("GA3");
    Bytes shared = crypto::brainpool::multiply(a2, p4);
    // Bytes 1 to 32 of the shared point follow its first byte and seed both keys: enc with counter
    // 1, mac with 2.
    Bytes secret(shared.begin() + 1, shared.begin() + 33);
    enc_ = PaceResponder::deriveKey(secret, 1);
    mac_ = PaceResponder::deriveKey(secret, 2);
    // The host's token covers the chip's key p4, and the chip must answer with a token over p3;
    // class 00 ends the chain.
    Bytes ga4 = send(generalAuthenticate(0x00, 0x85, PaceResponder::authToken(mac_, p4)));
    Bytes token = value(ga4, 0x86);
    if (token.empty()) return fail("GA4 " + toHex(ga4));
    if (token != PaceResponder::authToken(mac_, p3)) return fail("token mismatch");
    // enc_ and mac_ are already replaced if the token check fails; only a successful run zeroes
    // the counter.
    counter_.assign(16, 0);
    return true;
  }

  struct Result {
    uint16_t outer = 0;       // the status word of the raw answer
    uint16_t inner = 0;       // DO99's, 0 when absent
    // True only when the answer holds an 8-byte 8E equal to the CMAC of the counter and the other
    // objects.
    bool macOk = false;
    Bytes data;
    Bytes raw;
    int getResponses = 0;
  };

  // The command exactly as built by the card path, then the answer collected and opened.
  Result transmit(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, uint16_t le) {
    // This step gives the command its counter value; the answer uses the next one.
    increment();
    Bytes header = crypto::pad({cla, ins, p1, p2});
    Bytes do87;
    if (!data.empty()) {
      Bytes cipher = crypto::aesCbcEncrypt(enc_, crypto::aesBlock(enc_, counter_), crypto::pad(data));
      do87 = {0x87};
      const size_t length = cipher.size() + 1;
      // length counts the padding-indicator byte: a 48-byte cipher gives 49, written as the single
      // byte 31, and a 208-byte cipher gives 209, written 81 D1.
      if (length < 128) {
        do87.push_back(static_cast<uint8_t>(length));
      } else if (length < 256) {
        do87.insert(do87.end(), {0x81, static_cast<uint8_t>(length)});
      } else {
        do87.insert(do87.end(), {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
      }
      do87.push_back(0x01);
      do87.insert(do87.end(), cipher.begin(), cipher.end());
    }
    Bytes do97;
    if (le) do97 = {0x97, 0x02, static_cast<uint8_t>(le >> 8), static_cast<uint8_t>(le)};
    Bytes input = counter_;
    input.insert(input.end(), header.begin(), header.end());
    input.insert(input.end(), do87.begin(), do87.end());
    input.insert(input.end(), do97.begin(), do97.end());
    // The MAC covers the counter, the padded header, DO87 and DO97, and only its first 8 bytes go
    // into 8E.
    Bytes mac = crypto::aesCmac(mac_, crypto::pad(input));
    mac.resize(16);  // zeros without keys: the chip must refuse it
    Bytes body = do87;
    body.insert(body.end(), do97.begin(), do97.end());
    body.insert(body.end(), {0x8E, 0x08});
    body.insert(body.end(), mac.begin(), mac.begin() + 8);
    const uint8_t leByte = blockSize_ == 900 ? 0x00 : 0x80;
    Bytes apdu = {cla, ins, p1, p2};
    // read(0, 32) has a 14-byte body (DO97 is 4 bytes, 8E is 10), so it takes the short form 0C B0
    // 00 00 0E, then the body, then Le; an le of 201 or more switches to extended lengths.
    if (body.size() < 256 && le < 201) {
      apdu.push_back(static_cast<uint8_t>(body.size()));
      apdu.insert(apdu.end(), body.begin(), body.end());
      apdu.push_back(leByte);
    } else {
      apdu.insert(apdu.end(), {0x00, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
      apdu.insert(apdu.end(), body.begin(), body.end());
      apdu.insert(apdu.end(), {0x00, leByte});
    }
    Result result;
    Bytes raw = send(apdu);
    while (raw.size() >= 2 && raw[raw.size() - 2] == 0x61) {
      // 61 00, or a count above 128, asks for 128 bytes; each round strips the 61 xx before
      // appending the next part.
      uint8_t n = raw.back() == 0 || raw.back() > 128 ? 128 : raw.back();
      raw.resize(raw.size() - 2);
      Bytes more = send({0x00, 0xC0, 0x00, 0x00, n});
      raw.insert(raw.end(), more.begin(), more.end());
      ++result.getResponses;
    }
    result.raw = raw;
    result.outer = statusOf(raw);
    // Short answers and answers starting 69 or 6A come back unopened, with macOk false and inner
    // 0, and without the answer's counter step.
    if (raw.size() <= 2 || raw[0] == 0x69 || raw[0] == 0x6A) return result;
    increment();
    Bytes objects(raw.begin(), raw.end() - 2);
    size_t at = 0;
    Bytes macInput = counter_;
    Bytes cipher;
    Bytes answerMac;
    while (at + 2 <= objects.size()) {
      const size_t start = at;
      uint8_t tag = objects[at++];
      size_t length = objects[at++];
      // 81 takes one more length byte and 82 takes two, so 82 01 05 is 261.
      if (length > 0x80) {
        size_t count = length - 0x80;
        if (count > 2 || at + count > objects.size()) break;  // a malformed answer fails the MAC check
        length = 0;
        for (size_t i = 0; i < count; ++i) length = length << 8 | objects[at++];
      }
      if (at + length > objects.size()) break;
      Bytes value(objects.begin() + static_cast<long>(at), objects.begin() + static_cast<long>(at + length));
      at += length;
      // 8E stays out of the MAC input; every other object goes in with its tag and length bytes,
      // in order.
      if (tag == 0x8E) {
        answerMac = value;
        continue;
      }
      macInput.insert(macInput.end(), objects.begin() + static_cast<long>(start), objects.begin() + static_cast<long>(at));
      if (tag == 0x87 && !value.empty()) cipher.assign(value.begin() + 1, value.end());
      if (tag == 0x99 && value.size() == 2) result.inner = static_cast<uint16_t>(value[0] << 8 | value[1]);
    }
    Bytes expected = crypto::aesCmac(mac_, crypto::pad(macInput));
    expected.resize(16);
    result.macOk = answerMac.size() == 8 && std::equal(answerMac.begin(), answerMac.end(), expected.begin());
    // The IV comes from the answer's counter value, so this has to follow the second increment.
    if (!cipher.empty()) {
      bool ok = false;
      result.data = crypto::unpad(crypto::aesCbcDecrypt(enc_, crypto::aesBlock(enc_, counter_), cipher), ok);
    }
    return result;
  }

  Result select(uint8_t p1, uint16_t fileId) {
    return transmit(0x0C, 0xA4, p1, 0x00, {static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId)}, 0);
  }
  // The offset is split into P1 and P2, and length becomes Le, carried in DO97.
  Result read(uint16_t offset, uint16_t length) {
    return transmit(0x0C, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), {}, length);
  }

  const Bytes& counter() const { return counter_; }
  const Bytes& encKey() const { return enc_; }
  const Bytes& macKey() const { return mac_; }

 private:
  // The first byte keeps bit 0 set and bit 7 clear, so the scalar is nonzero and below 2^255; for
  // example, 0xF0 becomes 0x71.
  static Bytes randomScalar() {
    Bytes scalar(32);
    for (size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<uint8_t>(rand());
    scalar[0] = 0x01 | (scalar[0] & 0x7F);
    return scalar;
  }
  // Increments big-endian from the last byte: ...00 FF becomes ...01 00, and all FF wraps to zero.
  void increment() {
    for (size_t i = 16; i-- > 0;) {
      if (++counter_[i] != 0) break;
    }
  }

  Transport transport_;
  size_t blockSize_;
  Bytes enc_;
  Bytes mac_;
  // The counter stays zero until pace() resets it again, and the keys stay empty before the first
  // run.
  Bytes counter_ = Bytes(16, 0);
};

}  // namespace velqor::chip::test
