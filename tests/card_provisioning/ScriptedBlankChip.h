#pragma once
// A scripted blank chip behind an in-process PC/SC service: it answers INITIALIZE UPDATE with the
// GlobalPlatform worked example (MAC key 40..4F, host challenge 00..07, card challenge 10..17),
// accepts exactly the EXTERNAL AUTHENTICATE of that example, answers the two serial queries, and
// 90 00 to every other command. A command can be answered differently by its leading bytes, so a
// test provokes each failure of the script without any chip logic.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "tests/support/Hex.h"
#include "tests/support/LogCapture.h"
#include "tests/transport_usb/FakePcsc.h"

namespace provisioning_test {

using Bytes = std::vector<uint8_t>;

using test_hex::fromHex;
using test_hex::toHex;

const char* const kExampleMacKey = "404142434445464748494A4B4C4D4E4F";
const char* const kHostChallenge = "0001020304050607";
const char* const kCardChallenge = "1011121314151617";
const char* const kCardCryptogram = "A330F60B35761CBF";
const char* const kExternalAuthenticate = "8482000010C28A6A8B99435E37EF7C4BFEA794D7D8";
const char* const kBlankReader = "VelqorKey Reader 00 00";
const char* const kChipSerial = "MCX0007";

// Distinct key bytes, so that any of them showing up in a trace is found.
inline P71ProvisionConfig testConfig(const std::string& factoryMac = kExampleMacKey,
                                     const std::string& productMac = "5C1E9A7D3B2F4E6A8D0C1B2A39485766") {
  P71ProvisionConfig config;
  const std::string fields[] = {
      factoryMac,
      "D1E2F30415263748596A7B8C9DAEBFC0",  // factory DEK
      "A7B6C5D4E3F2011F2E3D4C5B6A798897",  // encryption key
      productMac,
      "E4D3C2B1A09F8E7D6C5B4A3928170615",  // product DEK
      "102132435465768798A9BACBDCEDFE0F",  // PACE derivation data
      "3C8A1F5E7B2D9C4A6E0F8B1D3A5C7E9F1B3D5F7A9C2E4A6C8E0A2C4E6A8C0E2A",  // PACE private key
      "7A1B2C3D4E5F60718293A4B5C6D7E8F9011223344556677889900AABBCCDDEEF",  // public X
      "0F1E2D3C4B5A69788796A5B4C3D2E1F00112233445566778899AABBCCDDEEFF0",  // public Y
  };
  size_t offset = 0;
  for (const std::string& field : fields) {
    Bytes bytes = fromHex(field);
    std::copy(bytes.begin(), bytes.end(), config.keyMaterial + offset);
    offset += bytes.size();
  }
  std::snprintf(config.tokenName, sizeof config.tokenName, "%s", "VelqorKey");
  std::snprintf(config.model, sizeof config.model, "%s", "TR57KM-DSC");
  std::snprintf(config.version, sizeof config.version, "%s", "2.0.0");
  config.flag = 1;
  return config;
}

class ScriptedBlankChip {
 public:
  // Answers in place of the script for commands that begin with the given hex.
  std::map<std::string, Bytes> answers;
  uint8_t keyVersion = 0xFF;
  std::string cardCryptogram = kCardCryptogram;
  std::vector<Bytes> received;

  Bytes answer(const Bytes& apdu) {
    received.push_back(apdu);
    std::string command = toHex(apdu);
    for (const auto& [prefix, reply] : answers) {
      if (command.rfind(prefix, 0) == 0) return reply;
    }
    if (command.rfind("8050", 0) == 0) {
      Bytes reply = fromHex("00000000000000000000");
      reply.push_back(keyVersion);
      reply.push_back(0x03);
      reply.push_back(0x00);
      Bytes rest = fromHex(std::string(kCardChallenge) + cardCryptogram + "000001" + "9000");
      reply.insert(reply.end(), rest.begin(), rest.end());
      return reply;
    }
    if (command.rfind("8482", 0) == 0) return fromHex(command == kExternalAuthenticate ? "9000" : "6982");
    if (command.rfind("FFFF00A1", 0) == 0) {
      Bytes reply(kChipSerial, kChipSerial + 7);
      reply.push_back(0x90);
      reply.push_back(0x00);
      return reply;
    }
    if (command.rfind("FFFF00A2", 0) == 0) return fromHex("9000");
    if (command.rfind("00CA0114", 0) == 0) return fromHex("010203049000");
    return fromHex("9000");
  }
};

// The chip in a reader of an in-process PC/SC service, with a card interface on it whose host
// challenges are those of the worked example.
class ProvisioningBench {
 public:
  ProvisioningBench() {
    pcsc.readers.push_back(fakes::FakeReader{kBlankReader, [this](const Bytes& apdu) { return chip.answer(apdu); }});
    CardEnvironment environment = CardEnvironment::system();
    environment.sleep = [](uint32_t) {};
    environment.randomBytes = [](uint8_t* buffer, size_t length) {
      Bytes challenge = fromHex(kHostChallenge);
      for (size_t i = 0; i < length; ++i) buffer[i] = challenge[i % challenge.size()];
      return true;
    };
    card = std::make_unique<PKCS11CCIDDeviceInterface>(pcsc, environment);
  }

  ProvisionProgress recorder() {
    return [this](const std::string& line, const std::string& kind) { lines.push_back({line, kind}); };
  }
  P71ProvisionResult provision(const P71ProvisionConfig& config = testConfig()) {
    return card->provisionUnserialized(config, recorder());
  }
  bool saw(const std::string& line, const std::string& kind) const {
    for (const auto& entry : lines) {
      if (entry.first == line && entry.second == kind) return true;
    }
    return false;
  }
  // Commands received that begin with the hex (blanks in it are ignored).
  size_t receivedWith(const std::string& spacedPrefix) const {
    std::string prefix;
    for (char c : spacedPrefix) {
      if (c != ' ') prefix += c;
    }
    size_t count = 0;
    for (const Bytes& apdu : chip.received) count += toHex(apdu).rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  tests::LogCapture log;
  ScriptedBlankChip chip;
  fakes::FakePcsc pcsc;
  std::unique_ptr<PKCS11CCIDDeviceInterface> card;
  std::vector<std::pair<std::string, std::string>> lines;
};

}  // namespace provisioning_test
