/*
 * Implements the host side of SCP03 over the AES and CMAC layers. kdfCounterCmac chains CMAC
 * blocks around a one-byte counter, and scp03DeriveData builds the SCP03 label for it. The session
 * MAC key and both cryptograms are single derivations over the 16-byte context of the two
 * challenges. EXTERNAL AUTHENTICATE and PUT KEY are built from those results. Intermediate keys
 * are wiped before return, and any failure yields an empty result rather than a partial one.
 */
#include "card/Scp03Crypto.h"

#include <openssl/crypto.h>

#include "common/SecureBuffer.h"
#include "crypto/CryptoAES.h"
#include "crypto/CryptoCMAC.h"

namespace scp03 {
namespace {

constexpr size_t kCmacLength = 16;
constexpr size_t kLabelZeros = 11;
constexpr size_t kContextLength = 2 * kChallengeLength;
constexpr size_t kCheckValueLength = 3;
constexpr int32_t kAes128Ecb = 5;

const Bytes kExternalAuthenticateHeader = {0x84, 0x82, 0x00, 0x00, 0x10};

using secure::wipe;

// Runs CMAC on copies of key and message so the copies can be wiped; a tag of any length but 16 is
// wiped empty, which kdfCounterCmac and the command builder treat as failure.
Bytes cmac(const Bytes& key, const Bytes& message) {
  Bytes keyCopy = key;
  Bytes messageCopy = message;
  Bytes tag = CryptoCMAC::getCMAC(keyCopy, messageCopy);
  wipe(keyCopy);
  wipe(messageCopy);
  if (tag.size() != kCmacLength) wipe(tag);
  return tag;
}

// One AES-128 block encrypted under key; empty when the AES layer fails.
Bytes encryptBlock(const Bytes& key, const Bytes& block) {
  Bytes out(kKeyLength);
  uint64_t written = 0;
  CryptoAES aes;
  if (key.size() != kKeyLength || block.size() != kKeyLength ||
      aes.aesEncrypt(kAes128Ecb, 0, block.data(), block.size(), out.data(), out.size(), &written, key.data(), nullptr,
                     0, nullptr, 0) != 0 ||
      written != kKeyLength) {
    wipe(out);
  }
  return out;
}

// Host challenge then card challenge, 16 bytes; empty when either is not 8 bytes, and each caller
// passes that on as its own empty result.
Bytes context(const Bytes& hostChallenge, const Bytes& cardChallenge) {
  if (hostChallenge.size() != kChallengeLength || cardChallenge.size() != kChallengeLength) return {};
  Bytes joined = hostChallenge;
  joined.insert(joined.end(), cardChallenge.begin(), cardChallenge.end());
  return joined;
}

Bytes cryptogram(uint8_t constant, const Bytes& sessionMac, const Bytes& hostChallenge, const Bytes& cardChallenge) {
  if (sessionMac.size() != kKeyLength) return {};
  const Bytes joined = context(hostChallenge, cardChallenge);
  if (joined.empty()) return {};
  return scp03DeriveData(constant, joined, sessionMac, kCryptogramLength);
}

}  // namespace

Bytes kdfCounterCmac(const Bytes& key, const Bytes& before, const Bytes& after, size_t outputLength) {
  // Rounded-up block count: 16 bytes need 1 block, while 20 need 2 (32 bytes, cut to 20). The
  // counter is one byte, so more than 255 blocks (4080 bytes) is refused.
  const size_t blocks = (outputLength + kCmacLength - 1) / kCmacLength;
  if (outputLength == 0 || blocks > 255) return {};
  Bytes output;
  Bytes input = before;
  // The counter byte sits between before and after and is overwritten in place on each pass, so
  // the rest of the input is built once.
  const size_t counterAt = input.size();
  input.push_back(0);
  input.insert(input.end(), after.begin(), after.end());
  for (size_t counter = 1; counter <= blocks; ++counter) {
    input[counterAt] = static_cast<uint8_t>(counter);
    Bytes block = cmac(key, input);
    // A failed block wipes everything produced so far, so the result is empty rather than short.
    if (block.empty()) {
      wipe(output);
      break;
    }
    output.insert(output.end(), block.begin(), block.end());
    wipe(block);
  }
  wipe(input);
  // The surplus of the last block is cleansed first, since resize leaves those bytes in the
  // vector's storage.
  if (output.size() > outputLength) {
    OPENSSL_cleanse(output.data() + outputLength, output.size() - outputLength);
    output.resize(outputLength);
  }
  return output;
}

Bytes scp03DeriveData(uint8_t derivationConstant, const Bytes& context, const Bytes& key, size_t outputLength) {
  if (context.size() != kContextLength || key.size() != kKeyLength || outputLength == 0 ||
      outputLength > kCmacLength) {
    return {};
  }
  Bytes label(kLabelZeros, 0x00);
  label.push_back(derivationConstant);
  label.push_back(0x00);  // separation indicator
  // Length in bits, big-endian: 8 bytes give 64 = 00 40, and 16 give 128 = 00 80. These 15 label
  // bytes plus the counter kdfCounterCmac inserts make 16 bytes before the context.
  const size_t bits = outputLength * 8;
  label.push_back(static_cast<uint8_t>(bits >> 8));
  label.push_back(static_cast<uint8_t>(bits));
  return kdfCounterCmac(key, label, context, outputLength);
}

Bytes deriveSessionMac(const Bytes& macKey, const Bytes& hostChallenge, const Bytes& cardChallenge) {
  const Bytes joined = context(hostChallenge, cardChallenge);
  if (joined.empty()) return {};
  return scp03DeriveData(kSessionMacConstant, joined, macKey, kKeyLength);
}

Bytes computeHostCryptogram(const Bytes& sessionMac, const Bytes& hostChallenge, const Bytes& cardChallenge) {
  return cryptogram(kHostCryptogramConstant, sessionMac, hostChallenge, cardChallenge);
}

Bytes computeCardCryptogram(const Bytes& sessionMac, const Bytes& hostChallenge, const Bytes& cardChallenge) {
  return cryptogram(kCardCryptogramConstant, sessionMac, hostChallenge, cardChallenge);
}

bool verifyCardCryptogram(const Bytes& macKey, const Bytes& hostChallenge, const Bytes& cardChallenge,
                          const Bytes& cardCryptogram) {
  if (cardCryptogram.size() != kCryptogramLength) return false;
  // A failed derivation leaves sessionMac empty, so computeCardCryptogram also returns empty and
  // the size test below turns that into false.
  Bytes sessionMac = deriveSessionMac(macKey, hostChallenge, cardChallenge);
  const Bytes expected = computeCardCryptogram(sessionMac, hostChallenge, cardChallenge);
  wipe(sessionMac);
  return expected.size() == kCryptogramLength &&
         CRYPTO_memcmp(expected.data(), cardCryptogram.data(), kCryptogramLength) == 0;
}

Bytes buildExternalAuthenticate(const Bytes& hostChallenge, const Bytes& cardChallenge, const Bytes& macKey) {
  Bytes sessionMac = deriveSessionMac(macKey, hostChallenge, cardChallenge);
  const Bytes hostCryptogram = computeHostCryptogram(sessionMac, hostChallenge, cardChallenge);
  Bytes command;
  if (hostCryptogram.size() == kCryptogramLength) {
    // The first command of the session: its MAC chaining value is 16 zero bytes.
    Bytes macInput(kCmacLength, 0x00);
    macInput.insert(macInput.end(), kExternalAuthenticateHeader.begin(), kExternalAuthenticateHeader.end());
    macInput.insert(macInput.end(), hostCryptogram.begin(), hostCryptogram.end());
    // The zero block serves as chaining value; the header's 10 (16 data bytes) counts the 8-byte
    // cryptogram plus the 8 MAC bytes appended below.
    const Bytes cMac = cmac(sessionMac, macInput);
    if (cMac.size() == kCmacLength) {
      command = kExternalAuthenticateHeader;
      command.insert(command.end(), hostCryptogram.begin(), hostCryptogram.end());
      // Only the first 8 of the 16 CMAC bytes are sent, giving 5 + 8 + 8 = 21 bytes.
      command.insert(command.end(), cMac.begin(), cMac.begin() + kCryptogramLength);
    }
  }
  wipe(sessionMac);
  return command;
}

Bytes buildKeyComponent(const Bytes& key, const Bytes& dataEncryptionKey) {
  if (key.size() != kKeyLength || dataEncryptionKey.size() != kKeyLength) return {};
  // The check block uses the key being sent as its own key; both encryptions must succeed or the
  // component stays empty.
  Bytes encrypted = encryptBlock(dataEncryptionKey, key);
  const Bytes checkBlock = encryptBlock(key, Bytes(kKeyLength, 0x01));
  Bytes component;
  if (!encrypted.empty() && !checkBlock.empty()) {
    // AES key, 17 bytes follow, of which 16 are the key. Reserved first: GCC 12 otherwise warns
    // of a copy past a three-byte vector that never happens.
    component.reserve(3 + encrypted.size() + 1 + kCheckValueLength);
    component.push_back(0x88);
    component.push_back(0x11);
    component.push_back(0x10);
    component.insert(component.end(), encrypted.begin(), encrypted.end());
    component.push_back(static_cast<uint8_t>(kCheckValueLength));
    component.insert(component.end(), checkBlock.begin(), checkBlock.begin() + kCheckValueLength);
  }
  wipe(encrypted);
  return component;
}

Bytes buildPutKey(uint8_t newKeyVersion, uint8_t keyIdentifier, uint8_t oldKeyVersion, const Bytes& encKey,
                  const Bytes& macKey, const Bytes& dek, const Bytes& dataEncryptionKey) {
  // 46 is 70 data bytes: the new key version plus three 23-byte components. With the 5 header
  // bytes and the trailing 00, the command is 76 bytes. OR-ing 80 sets the key identifier's top
  // bit.
  Bytes command = {0x80, 0xD8, oldKeyVersion, static_cast<uint8_t>(keyIdentifier | 0x80), 0x46, newKeyVersion};
  for (const Bytes* key : {&encKey, &macKey, &dek}) {
    Bytes component = buildKeyComponent(*key, dataEncryptionKey);
    // A failed component wipes the partial command and returns empty, so no command with fewer
    // than three keys is built.
    if (component.empty()) {
      wipe(command);
      return {};
    }
    command.insert(command.end(), component.begin(), component.end());
    wipe(component);
  }
  command.push_back(0x00);
  return command;
}

}  // namespace scp03
