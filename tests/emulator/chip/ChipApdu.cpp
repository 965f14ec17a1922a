/*
 * Parses command APDUs into their header bytes, optional data and optional expected length, and
 * builds responses as data followed by a two-byte status word.
 */
#include "tests/emulator/chip/ChipApdu.h"

namespace velqor::chip {

std::optional<Command> parseCommand(const Bytes& apdu) {
  if (apdu.size() < 4) return std::nullopt;
  Command command;
  command.cla = apdu[0];
  command.ins = apdu[1];
  command.p1 = apdu[2];
  command.p2 = apdu[3];
  const size_t size = apdu.size();
  // A header alone is case 1: no data and no Le.
  if (size == 4) return command;
  if (size == 5) {
    // Short case 2: the fifth byte is Le.
    command.ne = apdu[4] == 0 ? 256 : apdu[4];
    return command;
  }
  // A nonzero fifth byte is a short Lc. The total must be 5 + Lc (case 3) or 6 + Lc (case 4, with
  // the last byte as Le); for example, Lc 3 with 9 bytes in total ends with Le.
  if (apdu[4] != 0) {
    const size_t lc = apdu[4];
    if (size != 5 + lc && size != 6 + lc) return std::nullopt;
    command.data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<long>(lc));
    if (size == 6 + lc) command.ne = apdu[size - 1] == 0 ? 256 : apdu[size - 1];
    return command;
  }
  // A zero fifth byte marks extended lengths in the two bytes after it.
  command.extended = true;
  if (size < 7) return std::nullopt;
  const size_t first = static_cast<size_t>(apdu[5]) << 8 | apdu[6];
  if (size == 7) {
    // Exactly 7 bytes is extended case 2, where Le 0000 stands for 65536.
    command.ne = first == 0 ? 65536 : first;
    return command;
  }
  // An extended Lc must be nonzero, and case 4 adds a trailing two-byte Le.
  if (first == 0 || (size != 7 + first && size != 9 + first)) return std::nullopt;
  command.data.assign(apdu.begin() + 7, apdu.begin() + 7 + static_cast<long>(first));
  if (size == 9 + first) {
    const size_t le = static_cast<size_t>(apdu[size - 2]) << 8 | apdu[size - 1];
    command.ne = le == 0 ? 65536 : le;
  }
  return command;
}

// The high byte goes first, so 0x6A82 appends 6A 82.
Bytes answer(const Bytes& data, uint16_t statusWord) {
  Bytes out = data;
  out.push_back(static_cast<uint8_t>(statusWord >> 8));
  out.push_back(static_cast<uint8_t>(statusWord));
  return out;
}

}  // namespace velqor::chip
