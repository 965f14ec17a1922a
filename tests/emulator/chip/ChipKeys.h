// The applet's private-key objects 25-2A: creation from the 11-byte description, RSA loading of
// n and d, EC domain parameters (checked against OpenSSL's P-256, P-384 and P-521), generation,
// the security environment and the private-key operations. Only the key material lives here;
// who may call what is decided by the chip (the user PIN must be verified on the channel).
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "tests/emulator/chip/ChipApdu.h"

namespace velqor::chip {

constexpr uint8_t kFirstKeyReference = 0x25;
constexpr uint8_t kLastKeyReference = 0x2A;
constexpr uint8_t kKeyTypeRsa = 0x05;
constexpr uint8_t kKeyTypeEc = 0x0C;

struct ChipKeyObject;

class ChipKeys {
 public:
  ChipKeys();
  ~ChipKeys();

  void clear();
  void forgetEnvironment();

  uint16_t remove(const Bytes& data);                // DELETE: 00, reference
  uint16_t create(const Bytes& description);         // CREATE: the 11 bytes
  uint16_t load(uint8_t p2, const Bytes& data);      // LOAD: RSA n and d, or EC parameters
  Bytes generate(uint8_t reference);                 // GENERATE KEY PAIR: answer with status
  uint16_t setSignatureEnvironment(const Bytes& data);  // 91 02 alg ref|80
  uint16_t setDecipherEnvironment(const Bytes& data);   // 83 01 ref
  Bytes sign(const Bytes& hash);                     // answer with status
  Bytes decipher(const Bytes& cryptogram);           // answer with status

  // Puts a freshly made key pair into an object (the populated state). `bits`: 2048, 256, ...
  bool install(uint8_t reference, uint8_t security, uint8_t type, uint16_t bits);

  // The public key as GENERATE KEY PAIR answers it (RSA: the modulus; EC: 04 || X || Y), and as a
  // SubjectPublicKeyInfo (empty for an RSA key loaded without its public exponent).
  Bytes publicKey(uint8_t reference) const;
  Bytes publicKeyInfo(uint8_t reference) const;
  bool holdsKey(uint8_t reference) const;

 private:
  ChipKeyObject* object(uint8_t reference);
  const ChipKeyObject* object(uint8_t reference) const;

  std::map<uint8_t, std::unique_ptr<ChipKeyObject>> objects_;
  std::optional<uint8_t> signKey_;
  uint8_t signAlgorithm_ = 0;
  std::optional<uint8_t> decipherKey_;
};

}  // namespace velqor::chip
