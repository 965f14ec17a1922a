/*
 * Parses the comma-separated key=value text of one --chip option into a ChipOptions, starting from
 * fixed defaults. parseChipOptions splits the pairs and hands each to applyKey, which checks
 * ranges and writes into the chip config. Fault specs go through parseFault, which strips the
 * optional suffixes from the right before naming the kind. The first bad pair stops parsing with a
 * message in `error`.
 */
#include "tests/emulator/program/ChipOptions.h"

#include <cstdlib>
#include <sstream>

#include "tests/support/Hex.h"

namespace velqor::emulator::program {

namespace {

using velqor::chip::Bytes;

const char kDefaultDerivationText[] = "VELQOR-PACE-TEST";

// strtoul alone would accept a leading space, '+' or '-'. Requiring a hex digit first and nothing
// left after the pair rejects those. An empty text gives true with an empty `out`, which callers
// check through size.
bool parseHex(const std::string& text, Bytes& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

// Base 0 takes decimal, 0x hex and leading-zero octal, so "0xE6" is 230 and "010" is 8. Any
// trailing character fails.
bool parseNumber(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 0);
  return *end == '\0';
}

// "<kind>[:value][@instruction][*times]"
bool parseFault(std::string text, velqor::chip::ChipFault& fault, std::string& error) {
  long long number = 0;
  // The suffixes are cut in the order '*', '@', ':', so "sw:0x6A89@0xE6*2" gives times 2,
  // instruction 0xE6, value 0x6A89 and kind "sw".
  size_t star = text.find('*');
  if (star != std::string::npos) {
    std::string times = text.substr(star + 1);
    if (times == "always") {
      // -1 stands for "always"; a number must lie in 1 to 2^30 - 1.
      fault.remaining = -1;
    } else if (parseNumber(times, number) && number > 0 && number < (1LL << 30)) {
      fault.remaining = static_cast<int>(number);
    } else {
      error = "bad repeat count: " + times;
      return false;
    }
    text.erase(star);
  }
  size_t at = text.find('@');
  if (at != std::string::npos) {
    if (!parseNumber(text.substr(at + 1), number) || number < 0 || number > 0xFF) {
      error = "bad instruction: " + text.substr(at + 1);
      return false;
    }
    fault.instruction = static_cast<uint8_t>(number);
    text.erase(at);
  }
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    // Values may reach 3600000, enough for a removal of one hour in milliseconds or a 16-bit
    // status word.
    if (!parseNumber(text.substr(colon + 1), number) || number < 0 || number > 3600000) {
      error = "bad fault value: " + text.substr(colon + 1);
      return false;
    }
    fault.value = static_cast<int>(number);
    text.erase(colon);
  }
  // Whatever remains after the suffixes are cut must be a fault name exactly. Fields with no
  // suffix keep ChipFault's defaults.
  std::optional<velqor::chip::ChipFaultKind> kind = velqor::chip::chipFaultFromName(text);
  if (!kind) {
    error = "unknown chip fault: " + text;
    return false;
  }
  fault.kind = *kind;
  return true;
}

bool applyKey(ChipOptions& options, const std::string& key, const std::string& value, std::string& error) {
  auto bad = [&] {
    error = "bad value for " + key + ": " + value;
    return false;
  };
  velqor::chip::ChipConfig& chip = options.chip;
  if (key == "port") {
    long long number = 0;
    if (!parseNumber(value, number) || number < 1 || number > 65535) return bad();
    options.port = static_cast<uint16_t>(number);
  } else if (key == "serial") {
    if (value.empty()) return bad();
    // The text's characters become the serial bytes as they are; serial-hex is the route for bytes
    // that are not text.
    chip.chipSerial.assign(value.begin(), value.end());
  } else if (key == "serial-hex") {
    if (!parseHex(value, chip.chipSerial) || chip.chipSerial.empty()) return bad();
  } else if (key == "token") {
    chip.tokenSerial = value;
  } else if (key == "state") {
    std::optional<velqor::chip::ChipState> state = velqor::chip::chipStateFromName(value);
    if (!state) return bad();
    chip.state = *state;
  } else if (key == "derivation") {
    // Derivation data must be exactly 16 bytes, like the default.
    if (!parseHex(value, chip.derivationData) || chip.derivationData.size() != 16) return bad();
  } else if (key == "pacekey") {
    Bytes paceKey;
    if (!parseHex(value, paceKey) || paceKey.size() != 16) return bad();
    chip.paceKey = paceKey;
  } else if (key == "name") {
    if (value.size() > 64) return bad();
    chip.tokenName = value;
  } else if (key == "model") {
    if (value.size() > 16) return bad();
    chip.model = value;
  } else if (key == "firmware") {
    if (value.size() > 16) return bad();
    chip.firmwareVersion = value;
  } else if (key == "user") {
    chip.userPassword = value;
  } else if (key == "admin") {
    chip.adminPassword = value;
  } else if (key == "retries") {
    long long number = 0;
    if (!parseNumber(value, number) || number < 1 || number > 15) return bad();
    chip.pinRetryLimit = static_cast<int>(number);
  } else if (key == "scp-enc" || key == "scp-mac" || key == "scp-dek") {
    Bytes scpKey;
    if (!parseHex(value, scpKey) || scpKey.size() != 16) return bad();
    (key == "scp-enc" ? chip.scpEnc : key == "scp-mac" ? chip.scpMac : chip.scpDek) = scpKey;
  } else if (key == "kvn") {
    long long number = 0;
    if (!parseNumber(value, number) || number < 1 || number > 0xFF) return bad();
    chip.scpKeyVersion = static_cast<uint8_t>(number);
  } else if (key == "fault") {
    velqor::chip::ChipFault fault;
    // parseFault has already written its own message into `error`.
    if (!parseFault(value, fault, error)) return false;
    options.faults.push_back(fault);
  } else {
    error = "unknown chip key: " + key;
    return false;
  }
  return true;
}

}  // namespace

const std::vector<uint8_t> kDefaultChipDerivationData(kDefaultDerivationText, kDefaultDerivationText + 16);

// Only bytes strictly between space and DEL count as printable. An empty serial falls to the hex
// branch.
std::string ChipOptions::printableSerial() const {
  bool printable = !chip.chipSerial.empty();
  for (uint8_t byte : chip.chipSerial) printable = printable && byte > 0x20 && byte < 0x7F;
  if (printable) return std::string(chip.chipSerial.begin(), chip.chipSerial.end());
  return test_hex::toHex(chip.chipSerial);
}

std::optional<ChipOptions> parseChipOptions(const std::string& text, std::string& error) {
  ChipOptions options;
  // Defaults come first, so any key in the text overrides them. Repeated keys keep the last value,
  // except fault, which adds one more fault each time.
  options.chip.chipSerial = {'M', 'C', 'X', '0', '0', '0', '0', '0', '0', '0', '1'};
  options.chip.tokenSerial = "VK00000001";
  options.chip.derivationData = kDefaultChipDerivationData;
  std::istringstream in(text);
  std::string pair;
  while (std::getline(in, pair, ',')) {
    // Empty pieces from ",," or a trailing comma are skipped.
    if (pair.empty()) continue;
    // The split is at the first '=', so a value such as a password may itself contain '='.
    size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      error = "expected key=value in chip options: " + pair;
      return std::nullopt;
    }
    if (!applyKey(options, pair.substr(0, equals), pair.substr(equals + 1), error)) return std::nullopt;
  }
  return options;
}

}  // namespace velqor::emulator::program
