/*
 * Plays the card side of an SCP03 handshake and key replacement. INITIALIZE UPDATE stores the host
 * and card challenges as `context_`, derives the session MAC key from them and answers with the
 * card cryptogram. EXTERNAL AUTHENTICATE must come next and must carry the matching host
 * cryptogram and MAC before `authenticated_` is set. PUT KEY needs that flag, and it replaces the
 * whole key set only when all three wrapped components open under the current DEK.
 */
#include "tests/emulator/chip/ChipScp03.h"

#include <openssl/evp.h>

#include <memory>

#include "tests/emulator/chip/ChipCrypto.h"

namespace velqor::chip {

namespace {

constexpr uint8_t kCardCryptogram = 0x00;
constexpr uint8_t kHostCryptogram = 0x01;
constexpr uint8_t kSessionMac = 0x06;
constexpr size_t kComponentLength = 23;

Bytes aesEcbDecrypt(const Bytes& key, const Bytes& block) {
  if (key.size() != 16 || block.size() != 16) return {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // With padding off one block decrypts to 16 bytes; the buffer is larger so the update and final
  // calls always have room.
  Bytes out(32);
  int length = 0;
  int tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) return {};
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &length, block.data(), 16) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &tail) != 1) {
    return {};
  }
  out.resize(static_cast<size_t>(length + tail));
  return out;
}

}  // namespace

namespace scp03 {

Bytes derive(uint8_t constant, const Bytes& context, const Bytes& key, size_t length) {
  // The input is 11 zero bytes, the constant, a 00 separator, the output length in bits (16 bytes
  // gives 00 80, 8 gives 00 40), counter 01 and then the context; lengths above one CMAC block
  // give an empty result.
  Bytes input(11, 0x00);
  input.push_back(constant);
  input.push_back(0x00);
  input.push_back(static_cast<uint8_t>((length * 8) >> 8));
  input.push_back(static_cast<uint8_t>(length * 8));
  input.push_back(0x01);
  input.insert(input.end(), context.begin(), context.end());
  Bytes out = crypto::aesCmac(key, input);
  if (out.size() < length) return {};
  out.resize(length);
  return out;
}

Bytes openKeyComponent(const Bytes& component, const Bytes& dek) {
  // The component must be 23 bytes: the three fixed header bytes, 16 encrypted key bytes, a fixed
  // 03 and three check bytes.
  if (component.size() != kComponentLength || component[0] != 0x88 || component[1] != 0x11 || component[2] != 0x10 ||
      component[19] != 0x03) {
    return {};
  }
  Bytes key = aesEcbDecrypt(dek, Bytes(component.begin() + 3, component.begin() + 19));
  // The check bytes must equal the first three bytes of the opened key's encryption of sixteen 01
  // bytes; otherwise the result is empty.
  Bytes check = crypto::aesBlock(key, Bytes(16, 0x01));
  if (key.size() != 16 || check.size() != 16 ||
      !crypto::equalConstantTime(Bytes(check.begin(), check.begin() + 3), Bytes(component.begin() + 20, component.end()))) {
    return {};
  }
  return key;
}

}  // namespace scp03

void Scp03SecurityDomain::endSession() {
  initialized_ = false;
  authenticated_ = false;
  sessionMac_.clear();
  context_.clear();
}

Bytes Scp03SecurityDomain::initializeUpdate(const Command& command, const Random& random, bool wrongCardCryptogram) {
  // Any earlier session ends first, so an INITIALIZE UPDATE that is then rejected also drops an
  // authenticated channel.
  endSession();
  if (command.p1 != 0x00 && command.p1 != keys_.version) return answer(sw::kReferenceNotFound);
  if (command.p2 != 0x00) return answer(sw::kWrongParameters);
  if (command.data.size() != 8) return answer(sw::kWrongLength);
  const Bytes cardChallenge = random(8);
  context_ = command.data;
  context_.insert(context_.end(), cardChallenge.begin(), cardChallenge.end());
  // Only the session MAC key is derived, from the static MAC key; both cryptograms are derived
  // under it.
  sessionMac_ = scp03::derive(kSessionMac, context_, keys_.mac, 16);
  Bytes cryptogram = scp03::derive(kCardCryptogram, context_, sessionMac_, 8);
  if (wrongCardCryptogram) cryptogram[0] ^= 0x01;
  // The answer is 29 bytes: 10 zero bytes, the key version, 03, 00, the 8-byte card challenge and
  // the 8-byte cryptogram.
  Bytes data(10, 0x00);  // key diversification data
  data.push_back(keys_.version);
  data.push_back(0x03);  // SCP03
  data.push_back(0x00);  // i: random card challenge, no sequence counter
  data.insert(data.end(), cardChallenge.begin(), cardChallenge.end());
  data.insert(data.end(), cryptogram.begin(), cryptogram.end());
  initialized_ = true;
  return answer(data, sw::kSuccess);
}

uint16_t Scp03SecurityDomain::externalAuthenticate(const Command& command) {
  if (!initialized_) return sw::kConditionsOfUse;
  // The flag is cleared at once, so each INITIALIZE UPDATE allows a single EXTERNAL AUTHENTICATE
  // attempt.
  initialized_ = false;
  if (command.p1 != 0x00 || command.p2 != 0x00) {
    endSession();
    return sw::kWrongParameters;
  }
  if (command.data.size() != 16) {
    endSession();
    return sw::kWrongLength;
  }
  const Bytes hostCryptogram(command.data.begin(), command.data.begin() + 8);
  const Bytes mac(command.data.begin() + 8, command.data.end());
  // The MAC runs over a 16-byte zero chaining value, the header with Lc 10 and the host
  // cryptogram, and is cut to 8 bytes.
  Bytes macInput(16, 0x00);
  macInput.reserve(16 + 5 + hostCryptogram.size());
  for (uint8_t byte : {command.cla, command.ins, command.p1, command.p2, uint8_t{0x10}}) macInput.push_back(byte);
  macInput.insert(macInput.end(), hostCryptogram.begin(), hostCryptogram.end());
  Bytes expectedMac = crypto::aesCmac(sessionMac_, macInput);
  expectedMac.resize(8);
  const bool cryptogramOk = crypto::equalConstantTime(hostCryptogram, scp03::derive(kHostCryptogram, context_, sessionMac_, 8));
  const bool macOk = crypto::equalConstantTime(mac, expectedMac);
  if (!cryptogramOk || !macOk) {
    endSession();
    return sw::kAuthenticationFailed;
  }
  authenticated_ = true;
  return sw::kSuccess;
}

uint16_t Scp03SecurityDomain::putKey(const Command& command) {
  if (!authenticated_) return sw::kSecurityStatus;
  // P1 old version (00: a new set), P2 key identifier 01 with the "several keys" bit.
  if ((command.p1 != 0x00 && command.p1 != keys_.version) || command.p2 != 0x81) return sw::kWrongParameters;
  // The data are one version byte and three 23-byte components, 70 bytes in all.
  if (command.data.size() != 1 + 3 * kComponentLength) return sw::kWrongLength;
  const uint8_t newVersion = command.data[0];
  // Version 00 and FF are refused as new versions.
  if (newVersion == 0x00 || newVersion == 0xFF) return sw::kWrongData;
  Bytes opened[3];
  for (size_t i = 0; i < 3; ++i) {
    const auto begin = command.data.begin() + 1 + static_cast<long>(i * kComponentLength);
    opened[i] = scp03::openKeyComponent(Bytes(begin, begin + kComponentLength), keys_.dek);
    // Every component must open before anything changes, so one bad component leaves the current
    // set in place.
    if (opened[i].empty()) return sw::kWrongData;
  }
  // The three keys are stored in the order they arrived, so later sessions and PUT KEYs use the
  // new MAC key and DEK.
  keys_ = Scp03KeySet{newVersion, opened[0], opened[1], opened[2]};
  return sw::kSuccess;
}

}  // namespace velqor::chip
