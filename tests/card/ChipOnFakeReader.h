#pragma once
// The card interface against the virtual chip in this process, through an in-process PC/SC
// service: the chip sits in "VelqorKey Reader 00 00", every APDU passes an optional interceptor
// (to answer in its place), the pauses are recorded instead of slept and the derivation setting is
// the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "tests/emulator/chip/VirtualChip.h"
#include "tests/support/Hex.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"
#include "tests/transport_usb/FakePcsc.h"

namespace card_test {

using velqor::chip::ChipConfig;
using velqor::chip::ChipFault;
using velqor::chip::ChipFaultKind;
using velqor::chip::ChipState;
using velqor::chip::VirtualChip;

// The derivation data of the tests: not the library's default.
inline const Bytes kTestDerivation = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                      0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
inline const char* const kSerial = "VK0000042";
inline const char* const kReader = "VelqorKey Reader 00 00";

using test_hex::fromHex;
using test_hex::toHex;

inline ChipConfig chipConfig(ChipState state = ChipState::Ready) {
  ChipConfig config;
  config.chipSerial = {'M', 'C', 'X', '0', '0', '0', '7'};
  config.tokenSerial = kSerial;
  config.state = state;
  config.derivationData = kTestDerivation;
  return config;
}

class ChipOnFakeReader {
 public:
  // Answers in the chip's place when it returns a value.
  using Interceptor = std::function<std::optional<Bytes>(const Bytes& apdu)>;

  explicit ChipOnFakeReader(ChipConfig config = chipConfig(), bool largeBlocks = true)
      : chip(std::move(config)) {
    environment_.set("XDG_DATA_HOME", dataFolder_.path());  // single-sign-on cache files stay here
    pcsc.readers.push_back(fakes::FakeReader{kReader, [this](const Bytes& apdu) {
                                               if (interceptor) {
                                                 if (std::optional<Bytes> own = interceptor(apdu)) return *own;
                                               }
                                               return chip.process(apdu);
                                             }});
    card = anotherCard(largeBlocks);
  }

  // A second card interface on the same reader and data folder, as another process would have.
  std::unique_ptr<PKCS11CCIDDeviceInterface> anotherCard(bool largeBlocks = true) {
    CardEnvironment environment = CardEnvironment::system();
    environment.sleep = [this](uint32_t milliseconds) { pauses.push_back(milliseconds); };
    environment.isWindows8OrLater = [largeBlocks] { return largeBlocks; };
    environment.derivationSetting = [this]() -> std::optional<Bytes> { return derivation; };
    environment.nowMs = [this] { return clockMs; };
    return std::make_unique<PKCS11CCIDDeviceInterface>(pcsc, environment);
  }

  // Lists the token, as the handler does before any operation.
  void list() { ASSERT_EQ(card->getConnectedDeviceList(), std::vector<std::string>{kSerial}); }

  // APDUs sent since the mark, with the given instruction byte (the second byte).
  std::vector<Bytes> sentWith(uint8_t ins, size_t from = 0) const {
    std::vector<Bytes> out;
    for (size_t i = from; i < pcsc.sent.size(); ++i) {
      if (pcsc.sent[i].size() > 1 && pcsc.sent[i][1] == ins) out.push_back(pcsc.sent[i]);
    }
    return out;
  }

  tests::LogCapture log;
  tests::TempFolder dataFolder_;
  tests::ScopedEnvironment environment_;
  VirtualChip chip;
  fakes::FakePcsc pcsc;
  Interceptor interceptor;
  std::optional<Bytes> derivation = kTestDerivation;
  std::vector<uint32_t> pauses;
  uint64_t clockMs = 1781000000000ULL;  // the card interface's clock, moved by the tests
  std::unique_ptr<PKCS11CCIDDeviceInterface> card;
};

}  // namespace card_test
