// The --chip option of the emulator program: one virtual chip in a vpcd reader slot.
//
//   --chip port=<vpcd port>,serial=MCX0001,token=VK0001,state=ready,derivation=<32 hex digits>,
//          name=<token name>,model=<model>,firmware=<version>,fault=<kind>[:value][@instruction][*times]
//
// serial-hex=<hex> gives a chip serial of any bytes; pacekey=<32 hex digits> gives the PACE password
// key directly instead of deriving it. user=<password> and admin=<password> set PINs 02 and 01 (else
// they hold provisioning's initial reference data), retries=<1-15> the chip's own retry limit
// (default 15). scp-enc=, scp-mac=, scp-dek= (32 hex digits each) and kvn=<key version> set the
// security domain's SCP03 key set (default: the GlobalPlatform test keys 40..4F as factory keys,
// version FF). state=populated adds an RSA-2048 and a P-256 key with certificates. Faults: dropchannel, wrongmac, nodo99, shortanswer,
// shortread, removal (value: milliseconds until reinsertion, 0 = stays out), reset, wrongtoken,
// chaining (value: part size), sw (value: the status word answered instead), wrongcryptogram
// (INITIALIZE UPDATE); times a number or "always".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/emulator/chip/VirtualChip.h"
#include "tests/testbed/TestbedReaders.h"

namespace velqor::emulator::program {

// The test bed's default derivation data ("VELQOR-PACE-TEST"), used when the options name none.
extern const std::vector<uint8_t> kDefaultChipDerivationData;

struct ChipOptions {
  uint16_t port = testbed::kChipReader.port;  // the chip reader's first slot
  velqor::chip::ChipConfig chip;
  std::vector<velqor::chip::ChipFault> faults;

  // The serial as the program prints it: the text when every byte is printable and not blank,
  // else its hexadecimal digits.
  std::string printableSerial() const;
};

std::optional<ChipOptions> parseChipOptions(const std::string& options, std::string& error);

}  // namespace velqor::emulator::program
